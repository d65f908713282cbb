// Crafted archives whose stored names the disk must not get: two entries on
// one name in one directory, control bytes in names. Every command that
// reads the archive stops with "file is damaged" naming the entry (control
// bytes shown as \xHH), writes nothing, and the repair copy of T keeps every
// member under a name of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_fixture.h"
#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;
using archive::Bytes;
using archive::CdirEntry;

std::string Ini(const std::string& dir) {
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n[KRX-GENERAL-OPTIONS]\n   OPERATION = BASIC\n"
         "   RELIABILITY = DETECT\n   SMART-SKIPPING = OFF\n   OUTPUT-INFORMATION = NORMAL\n"
         "   SHOW-BANNERS = OFF\n";
}

CdirEntry File(std::string_view name83, std::string_view longName = {}) {
  CdirEntry e;
  e.kind = archive::RECORD_FILE;
  e.file.entry.name = archive::TextToName11(name83);
  e.file.entry.time = 0x2A210000;
  e.file.entry.attributes = archive::ATTR_ARCHIVE;
  if (!longName.empty()) e.tags.push_back(archive::LongNameTag(longName));
  return e;
}

CdirEntry Dir(uint32_t index, std::string_view name83) {
  CdirEntry e;
  e.kind = archive::RECORD_DIR;
  e.dir.entry.name = archive::TextToName11(name83);
  e.dir.entry.time = 0x2A210000;
  e.dir.dirIndex = index;
  return e;
}

CdirEntry In(uint32_t parent, CdirEntry e) {
  e.file.entry.parentIndex = parent;
  return e;
}

struct Case {
  const char* what;
  std::vector<CdirEntry> entries;
  std::string busy;     // the entry as the damage report names it
  std::string rawName;  // bytes that must never be shown or written as they are
};

std::vector<Case> Cases() {
  CdirEntry ctl = File("AB.TXT");
  ctl.file.entry.name[1] = 0x1B;  // A, ESC
  return {
      {"same 8.3 name twice", {File("A.TXT"), File("B.TXT"), File("A.TXT")}, "file A.TXT", ""},
      {"same directory name twice", {Dir(1, "D"), Dir(2, "D"), In(1, File("A.TXT")), In(2, File("A.TXT"))},
       "directory D", ""},
      // The first as adding stores x.txt alone in its directory.
      {"long name equal to another's", {File("X.TXT", "x.txt"), File("X~2.TXT", "x.txt")}, "file X~2.TXT (x.txt)",
       ""},
      {"long name with a newline", {File("A~1.TXT", "a\nb.txt")}, "long name of A~1.TXT (a\\x0Ab.txt)", "a\nb"},
      {"long name with an escape sequence", {File("A~1.TXT", "\x1B[31mred.txt")},
       "long name of A~1.TXT (\\x1B[31mred.txt)", "\x1B[31m"},
      {"long name with DEL", {File("A~1.TXT", "a\x7F.txt")}, "long name of A~1.TXT (a\\x7F.txt)", "a\x7F"},
      {"8.3 name with a control byte", {ctl}, "file A\\x1B.TXT", "A\x1B."},
  };
}

class KxStoredNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeScratchDir("kxnames");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  KxResult Kx(std::vector<std::string> args, std::string input = "") {
    return RunKxIn(dir_, std::move(args), std::move(input));
  }
  void Fresh(const Case& c) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
    archive::RawArchive raw;
    raw.listing.entries = c.entries;
    for (size_t i = 0; i < c.entries.size(); ++i) raw.contents.push_back(Bytes(100, static_cast<uint8_t>('a' + i)));
    archive::WriteBytes(dir_ + "/ARCH.KRX", archive::BuildArchiveBytes(raw));
    WriteFile(dir_ + "/NEW.TXT", "new");
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// Each command on each case: exit 200 after error 90 naming the entry; the
// archive unchanged, no file written beside it, the raw name never shown.
TEST_F(KxStoredNames, EveryCommandThatReadsEntriesStopsAndWritesNothing) {
  const std::vector<std::string> before = {"ARCH.KRX", "KRXERROR.LOG", "NEW.TXT", "TROVEK.INI"};
  for (const Case& c : Cases()) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"L", "ARCH"}, {"V", "ARCH"}, {"E", "ARCH"}, {"X", "ARCH"}, {"E", "ARCH", "#OUT\\"},
             {"A", "ARCH", "NEW.TXT"}, {"AI", "ARCH", "NEW.TXT"}, {"D", "ARCH", "B.TXT"}}) {
      SCOPED_TRACE(std::string(c.what) + ": " + args[0]);
      Fresh(c);
      const std::string archiveBefore = ReadFile(dir_ + "/ARCH.KRX");
      const KxResult r = Kx(args);
      const std::string shown = r.out + r.err;
      EXPECT_EQ(r.exitCode, 200) << shown;
      EXPECT_NE(shown.find("ERROR 90: file is damaged (busy with " + c.busy + ")"), std::string::npos) << shown;
      EXPECT_NE(shown.find("you should repair this archive with 'KX T'"), std::string::npos) << shown;
      if (!c.rawName.empty()) {
        EXPECT_EQ(shown.find(c.rawName), std::string::npos) << shown;
        EXPECT_EQ(ReadFile(dir_ + "/KRXERROR.LOG").find(c.rawName), std::string::npos);
      }
      EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), archiveBefore);
      EXPECT_EQ(Names(), before);
    }
  }
}

// T reports the same damage and makes a repair copy that reads clean and
// holds every member, each under a name of its own.
TEST_F(KxStoredNames, RepairCopyKeepsEveryMember) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    Fresh(c);
    const std::string archiveBefore = ReadFile(dir_ + "/ARCH.KRX");
    const KxResult t = Kx({"T", "ARCH"}, "Y\n");
    const std::string shown = t.out + t.err;
    EXPECT_NE(t.exitCode, 0) << shown;
    EXPECT_NE(shown.find("ERROR 90: file is damaged (busy with " + c.busy + ")"), std::string::npos) << shown;
    if (!c.rawName.empty()) {
      EXPECT_EQ(shown.find(c.rawName), std::string::npos) << shown;
    }
    EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), archiveBefore);
    ASSERT_TRUE(fs::exists(dir_ + "/FIX_0001.KRX")) << shown;

    // The copy reads clean and holds every member (versions included).
    const KxResult test = Kx({"T", "FIX_0001"});
    EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
    const KxResult v = Kx({"V", "FIX_0001"});
    const size_t listed = v.out.find("files in archive");
    ASSERT_NE(listed, std::string::npos) << v.out;
    const size_t count = v.out.find_first_of("0123456789", listed);
    EXPECT_EQ(std::stol(v.out.substr(count)),
              std::count_if(c.entries.begin(), c.entries.end(),
                            [](const CdirEntry& e) { return e.kind == archive::RECORD_FILE; }))
        << v.out;
    // Its current versions extract, under names without control bytes.
    fs::create_directory(dir_ + "/OUT");
    const KxResult x = Kx({"X", "-S", "FIX_0001", "#OUT\\"}, "3\n");
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/OUT")) {
      const std::string name = e.path().filename();
      EXPECT_EQ(std::count_if(name.begin(), name.end(), [](char ch) { return ch < 0x20 || ch == 0x7F; }), 0)
          << name;
    }
  }
}

// Host files whose names hold control bytes: their data is stored under the
// 8.3 alias the host shows, their long name is not (a warning names it,
// escaped), so the archive stays readable and extracts them under the alias.
TEST_F(KxStoredNames, HostLongNamesWithControlBytesAreNotStored) {
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
  fs::create_directory(dir_ + "/SRC");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a\x1B[31m.txt", "escape"}, {"b\nc.txt", "newline"}, {"d\x7F.txt", "delete"}, {"plain.txt", "plain"}};
  for (const auto& [name, data] : files) WriteFile(dir_ + "/SRC/" + name, data);
  const KxResult a = Kx({"A", "ARCH", "SRC\\*.*"});
  const std::string shown = a.out + a.err;
  EXPECT_EQ(a.exitCode, 30) << shown;
  for (const char* escaped : {"a\\x1B[31m.txt", "b\\x0Ac.txt", "d\\x7F.txt"})
    EXPECT_NE(shown.find(std::string("WARNING 30: long name ") + escaped + " not stored (control characters)"),
              std::string::npos)
        << shown;
  for (const char* raw : {"\x1B[31m", "b\nc", "d\x7F"}) EXPECT_EQ(shown.find(raw), std::string::npos) << shown;

  const KxResult v = Kx({"V", "ARCH"});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  fs::create_directory(dir_ + "/OUT");
  const KxResult x = Kx({"X", "ARCH", "#OUT\\"});
  EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(dir_ + "/OUT")) {
    names.push_back(e.path().filename());
    contents.push_back(ReadFile(e.path()));
  }
  for (const std::string& name : names)
    EXPECT_EQ(std::count_if(name.begin(), name.end(), [](char ch) { return ch < 0x20 || ch == 0x7F; }), 0) << name;
  EXPECT_NE(std::find(names.begin(), names.end(), "plain.txt"), names.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"delete", "escape", "newline", "plain"}));
}

// Host names that differ only in case are distinct entries: extracted in
// any order (medium files go first), each lands in its own file, also when
// they are extracted again over themselves.
TEST_F(KxStoredNames, NamesDifferingInCaseExtractBesideEachOther) {
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
  fs::create_directory(dir_ + "/SRC");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"README.TXT", "upper"}, {"readme.txt", std::string(3000, 'l')}, {"ReadMe.txt", std::string(4000, 'm')}};
  for (const auto& [name, data] : files) WriteFile(dir_ + "/SRC/" + name, data);
  const KxResult a = Kx({"A", "ARCH", "SRC\\*.*"});
  ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  fs::create_directory(dir_ + "/OUT");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const KxResult x = Kx({"E", "-F", "ARCH", "#OUT\\"});
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/OUT")) {
      (void)e;
      ++count;
    }
    EXPECT_EQ(count, files.size());
    for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(dir_ + "/OUT/" + name), data) << name;
  }
}

}  // namespace
}  // namespace krx::test
