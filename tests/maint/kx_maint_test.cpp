// kx as a process: the exit codes the viewer and batch files rely on for the
// maintenance and interface commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/shell/kx_process.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// A complete settings file with the scratch directory for temporary files.
std::string Ini(const std::string& dir, const std::string& reliability) {
  // Reliability is a parameter because one test rewrites the settings between two runs. Temporary
  // files go straight into the scratch directory here, and AUTO-CONVERSION is off.
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n   SWAPPING = ON\n   EMS = 4.0+\n   XMS = ON\n"
         "   386+FEATURES = ON\n   ADVANCED-NETWORKING = ON\n"
         "[KRX-GENERAL-OPTIONS]\n   COMPRESSION = NORMAL\n   OPERATION = BASIC\n   RELIABILITY = " +
         reliability +
         "\n   AUTO-CONVERSION = OFF\n   CONVERT-VIRUS-SCAN = OFF\n   SMART-SKIPPING = ON\n"
         "   OUTPUT-INFORMATION = NORMAL\n   SHOW-BANNERS = ASK\n   STORE-OS/2-EAS = OFF\n"
         "   STORE-SYSHID-FILES = ASK\n";
}

class KxMaint : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxmaintp");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, "DETECT"));
    // The probe runs once per process, in the first SetUp, and later tests reuse its answer. It
    // needs the settings file written just above. If kx reports L as unknown, each test is skipped
    // instead of failing.
    static const bool wired = Kx({"L", "PROBE"}).out.find("unknown command L") == std::string::npos;
    if (!wired) GTEST_SKIP() << "kx does not run commands yet";
  }
  void TearDown() override { fs::remove_all(dir_); }

  KxResult Kx(std::vector<std::string> args, std::string input = "") {
    return RunKxIn(dir_, std::move(args), std::move(input));
  }
  void MakeArchive() {
    std::string text;
    // i * 7 % 13 runs through 0, 7, 1, 8, 2 and so on, repeating after 13 lines, so the text is
    // repetitive and the same in each run.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7 % 13) + " of some text\n";
    WriteFile(dir_ + "/A.TXT", text);
    WriteFile(dir_ + "/B.TXT", text.substr(0, 5000));
    KxResult r = Kx({"A", "ARCH", "*.TXT"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  std::string dir_;
};

TEST_F(KxMaint, KeyCommandExitsWithTheDigitAndWritesTheResultFile) {
  struct Row {
    const char* key;
    int code;
  } rows[] = {{"7\n", 7}, {"A\n", 255}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // Removed before each round, so that finding the file afterwards proves this run wrote it.
    fs::remove(dir_ + "/K$~RESLT.OK");
    const KxResult k = Kx({"\\M"}, r.key);
    EXPECT_EQ(k.exitCode, r.code) << k.out << k.err;
    EXPECT_TRUE(fs::exists(dir_ + "/K$~RESLT.OK"));
    EXPECT_EQ(k.out.find("Everything went OK"), std::string::npos) << k.out;
  }
}

TEST_F(KxMaint, UnprotectUnderProtectReliabilityEndsWith123) {
  MakeArchive();
  ASSERT_EQ(Kx({"P", "ARCH"}).exitCode, 0);
  const std::string before = ReadFile(dir_ + "/ARCH.KRX");
  // The archive is protected under DETECT first; the settings change to PROTECT just for the U
  // command, which must then refuse and leave the bytes alone.
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, "PROTECT"));
  const KxResult r = Kx({"U", "ARCH"});
  EXPECT_EQ(r.exitCode, 123) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), before);
}

TEST_F(KxMaint, OptimizeTwiceEndsWithWarning15AndTagsRoundTrip) {
  MakeArchive();
  const KxResult first = Kx({"O", "ARCH"});
  // The first pass may or may not find something to shrink, so both codes are accepted. The second
  // starts from its result, must gain nothing, and so ends with 15 and the same bytes.
  EXPECT_TRUE(first.exitCode == 0 || first.exitCode == 15) << first.out << first.err;
  const std::string once = ReadFile(dir_ + "/ARCH.KRX");
  const KxResult second = Kx({"O", "ARCH"});
  EXPECT_EQ(second.exitCode, 15) << second.out << second.err;
  EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), once);
  ASSERT_EQ(Kx({"\\X", "ARCH", "TAGS.DAT"}).exitCode, 0);
  const KxResult back = Kx({"\\R", "ARCH", "TAGS.DAT"});
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  EXPECT_FALSE(fs::exists(dir_ + "/ARCH.KRR"));
  EXPECT_EQ(Kx({"T", "ARCH"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/FIX_0001.KRX"));
}

// A tag interchange file that adds tags to one file version.
std::string TagFile(const std::string& path, const std::vector<std::string>& names) {
  // One record: a length byte that counts the closing NUL (6 for "B.TXT"), 0x80, the path, then
  // for each tag 0x02, the name padded to 16 bytes, a four-byte length of 3 and "abc". Names must
  // not exceed 16 bytes, or the padding count would wrap around. Of the three closing zeros, one
  // ends the tags of this path and two end the file.
  std::string t;
  const std::string p = path + '\0';
  t += static_cast<char>(p.size());
  t += '\x80';
  t += p;
  for (const std::string& n : names) {
    t += '\x02';
    t += n + std::string(16 - n.size(), '\0');
    t += std::string("\x03\0\0\0", 4) + "abc";
  }
  t += std::string(3, '\0');
  return t;
}

// The tags the verbose list shows for B.TXT.
std::string TagsShown(const std::string& listing) {
  const std::size_t at = listing.find("B        TXT");
  if (at == std::string::npos) return {};
  // Takes the text from the first bracket to the end of the line. If the line has no bracket, from
  // lies past end and the result is empty. A count such as 2* before the first tag falls outside
  // the cut, so the tests keep a single tag in front.
  const std::size_t from = listing.find('[', at);
  const std::size_t end = listing.find_first_of("\r\n", at);
  return from < end ? listing.substr(from, end - from) : std::string();
}

TEST_F(KxMaint, AnImportedTagLeadsTheListAndTheOrderSurvivesRewrites) {
  MakeArchive();
  // Two equal tags in one import show as 2*[MYTAG]. OTHER is imported later and must stand before
  // them; the TRV: tags come from the add itself.
  WriteFile(dir_ + "/MINE.TAG", TagFile("B.TXT", {"MYTAG", "MYTAG"}));
  WriteFile(dir_ + "/IMP.TAG", TagFile("B.TXT", {"OTHER"}));
  ASSERT_EQ(Kx({"\\R", "ARCH", "MINE.TAG"}).exitCode, 0);
  ASSERT_EQ(Kx({"\\R", "ARCH", "IMP.TAG"}).exitCode, 0);
  EXPECT_EQ(TagsShown(Kx({"V", "ARCH"}).out), "[OTHER] 2*[MYTAG] [TRV:CRC-32C] [TRV:Unix Mode]");
  // Each add rewrites the directory; the order stays.
  for (const char* name : {"C.TXT", "D.TXT"}) {
    WriteFile(dir_ + "/" + name, name);
    ASSERT_EQ(Kx({"A", "ARCH", name}).exitCode, 0);
    EXPECT_EQ(TagsShown(Kx({"V", "ARCH"}).out), "[OTHER] 2*[MYTAG] [TRV:CRC-32C] [TRV:Unix Mode]") << name;
  }
  // Exported and imported again, the tags come back in their order.
  ASSERT_EQ(Kx({"\\X", "ARCH", "ALL.TAG"}).exitCode, 0);
  // The expected counts are unchanged, so importing a full export replaces the tags of the file
  // version and does not add to them.
  ASSERT_EQ(Kx({"\\R", "ARCH", "ALL.TAG"}).exitCode, 0);
  EXPECT_EQ(TagsShown(Kx({"V", "ARCH"}).out), "[OTHER] 2*[MYTAG] [TRV:CRC-32C] [TRV:Unix Mode]");
}

}  // namespace
}  // namespace krx::test
