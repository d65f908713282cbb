/*
 * Drives the menu from queued keys on a test console and checks Config, the drawn text and the two
 * settings files. Keys must be queued before ConfigurationMenu or EditLine is called, and each
 * menu sequence ends in Escape, the one key that leaves the menu. The fixture loads default
 * settings and keeps the file contents from that moment, so a test can tell whether leaving the
 * menu wrote anything.
 */
#include "shell/configmenu.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "shell/configio.h"
#include "shell/scratch_test.h"
#include "base/screen.h"

namespace krx::shell {
namespace {

constexpr int ESC = 27;

class Menu : public ScratchDir {
 protected:
  // The base set-up comes first because it creates the directory that WriteProgram needs. With no
  // INI present, ReadConfiguration writes both files, and only then are their contents kept for
  // comparison.
  void SetUp() override {
    ScratchDir::SetUp();
    platform::ConTestAttach(80, 25);
    ResetScreenState();
    ConfigRecord r;
    SetConfigDefaults(r);
    WriteProgram(r);
    ReadConfiguration();
    ini_ = Read("TROVEK.INI");
    program_ = Read("KX");
  }
  // Keys in the order they are typed (the key store serves the last first).
  void Type(std::initializer_list<int> keys) {
    std::vector<int> k(keys);
    for (auto it = k.rbegin(); it != k.rend(); ++it) StuffKey(*it);
  }
  void Type(const std::string& text) {
    // The cast keeps characters above 127 from turning into negative key codes where char is
    // signed.
    for (auto it = text.rbegin(); it != text.rend(); ++it) StuffKey(static_cast<unsigned char>(*it));
  }
  // Type takes one whole sequence: a later call would be served first.
  bool Rewritten() { return Read("KX") != program_ || Read("TROVEK.INI") != ini_; }

  std::string ini_;
  std::string program_;
};

TEST_F(Menu, EscapeAtOnceWritesNothing) {
  // With the INI gone, any write on leaving would create it again, even one with unchanged values.
  std::filesystem::remove(dir_ + "/TROVEK.INI");
  Type({ESC});
  ConfigurationMenu();
  EXPECT_FALSE(Exists("TROVEK.INI"));
  EXPECT_EQ(Read("KX"), program_);
}

TEST_F(Menu, FourTimesAStillCountsAsAChange) {
  std::filesystem::remove(dir_ + "/TROVEK.INI");
  Type({'A', 'A', 'A', 'A', ESC});
  ConfigurationMenu();
  EXPECT_EQ(Config.compression, COMPRESSION_NORMAL);
  EXPECT_EQ(Read("TROVEK.INI"), ini_) << "rewritten with the same values";
}

TEST_F(Menu, QuickSetupThenUndoRestoresEverything) {
  const ConfigRecord entry = Config;
  for (int setup : {'1', '2', '3', '4'}) {
    SCOPED_TRACE(static_cast<char>(setup));
    Config = entry;
    // M and G change two settings before the quick setup, so undo must reach back to the menu's
    // entry and not merely to the state before the setup.
    Type({'M', 'G', setup, '5', ESC});
    ConfigurationMenu();
    EXPECT_EQ(Config, entry);
  }
}

TEST_F(Menu, QuickSetups) {
  Type({'2', ESC});
  ConfigurationMenu();
  EXPECT_EQ(Config.compression, COMPRESSION_FAST);
  EXPECT_EQ(Config.outputInformation, OUTPUT_MINIMAL);
  EXPECT_EQ(Config.advancedNetworking, NETWORK_AUTO);
  EXPECT_EQ(ProgramRecord(), Config) << "written on leaving";
  // Continues from the result of setup 2, which is why the network setting starts at AUTO-SKIP and
  // the method at FAST.
  Type({'4', ESC});
  ConfigurationMenu();
  EXPECT_EQ(Config.advancedNetworking, NETWORK_ON) << "AUTO becomes ON";
  EXPECT_EQ(Config.reliability, RELIABILITY_ENSURE);
  EXPECT_EQ(Config.compression, COMPRESSION_FAST) << "max safe keeps the method";
  Type({'M', '4', ESC});  // COLOR -> MONO, then the BIOS variant
  // The keys above are only queued so far, so this still sets the starting mode: M takes 1 to 2,
  // then setup 4 takes 2 to 4.
  Config.video = VIDEO_COLOR;
  ConfigurationMenu();
  EXPECT_EQ(Config.video, VIDEO_MONO_BIOS);
}

TEST_F(Menu, KeyCycles) {
  struct Case {
    int key;
    std::uint8_t ConfigRecord::*field;
    std::vector<std::uint8_t> cycle;
  } cases[] = {
      {'A', &ConfigRecord::compression, {1, 2, 3, 0, 1}},
      {'C', &ConfigRecord::reliability, {0, 1, 2, 3, 0}},
      {'G', &ConfigRecord::outputInformation, {2, 4, 1, 2}},
      {'H', &ConfigRecord::showBanners, {0, 1, 2, 0}},
      {'J', &ConfigRecord::storeSyshidFiles, {2, 1, 0, 2}},
      {'M', &ConfigRecord::video, {1, 2, 3, 4, 1}},
      {'O', &ConfigRecord::ems, {1, 2, 0, 1}},
      {'R', &ConfigRecord::advancedNetworking, {1, 2, 0, 1}},
      {'B', &ConfigRecord::operation, {0, 1, 0}},
      {'Q', &ConfigRecord::features386, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.key));
    // The first entry must be the default value. Each cycle ends where it began, so one case
    // leaves the settings as the next expects them.
    ASSERT_EQ(Config.*c.field, c.cycle[0]);
    for (std::size_t i = 1; i < c.cycle.size(); ++i) {
      Type({c.key, ESC});
      ConfigurationMenu();
      EXPECT_EQ(Config.*c.field, c.cycle[i]) << "step " << i;
    }
  }
}

TEST_F(Menu, WrongKeyChangesNothing) {
  Type({'Z', '9', ESC});
  ConfigurationMenu();
  EXPECT_FALSE(Rewritten());
}

TEST_F(Menu, LogFileAndLocationAreEdited) {
  // The first Escape empties the input line, 13 accepts the "*", and the last Escape leaves the
  // menu.
  Type({'U', ESC, '*', 13, ESC});
  ConfigurationMenu();
  EXPECT_TRUE(LogFileInactive(Config));
  EXPECT_NE(ConfigurationMenuText().find("\x05" "NOT ACTIVE"), std::string::npos);

  // S starts from the location with a '\' added; Backspace, then new text.
  Type("S" + std::string(Config.tempPath.size() + 1, '\b') + "d:work\\\r\x1b");
  // The backspaces number one more than the path's length, for the added backslash; the carriage
  // return then ends the input and \x1b leaves the menu.
  ConfigurationMenu();
  EXPECT_EQ(Config.tempPath, "D:\\WORK");
  EXPECT_NE(ConfigurationMenuText().find("[\x05" "D:\\WORK\\\x07" "]"), std::string::npos);
}

TEST(EditLineInput, HoldsAtMost79Characters) {
  platform::ConTestAttach(80, 25);
  ResetScreenState();
  // The store serves the last key first: Enter goes in first.
  StuffKey(13);
  for (int i = 0; i < 5; ++i) StuffKey('Z');
  // Stuffed last, so served first: 79 fill the line and the eightieth replaces the last one. The
  // five Z then replace that same position in turn, leaving 78 A and one Z.
  for (int i = 0; i < 80; ++i) StuffKey('A');
  std::string buffer;
  EditLine("P: ", buffer);
  EXPECT_EQ(buffer.size(), 79u);
  EXPECT_EQ(buffer.back(), 'Z') << "a full line takes the key as its last character";
  EXPECT_EQ(buffer.substr(0, 78), std::string(78, 'A'));
}

}  // namespace
}  // namespace krx::shell
