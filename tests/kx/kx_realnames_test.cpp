// Entries picked, listed and extracted by their real (host) names: a tree of
// case twins, a name with blanks, a Unicode name and a deep long path goes
// into an archive, and each row of the tables names files as a shell user
// does and checks what is selected, listed and written. The 8.3 listing
// setting gives the listing bytes of the build before real names were shown
// (pinned in fixtures/).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_fixture.h"
#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

std::string Ini(const std::string& dir, const std::string& extra = "") {
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n[KRX-GENERAL-OPTIONS]\n   OPERATION = BASIC\n"
         "   RELIABILITY = DETECT\n   SMART-SKIPPING = ON\n   OUTPUT-INFORMATION = NORMAL\n"
         "   SHOW-BANNERS = OFF\n" +
         extra;
}

const std::string DEEP = "deep/very-long-directory-name/another/level/file-with-a-long-name.jpeg";

// The tree: relative path -> contents. The case twins have one size each
// pair and one time stamp, so only their names tell them apart.
const std::map<std::string, std::string>& Tree() {
  static const std::map<std::string, std::string> tree = {
      {"readme.TXT", "lower\n"},
      {"ReadMe.txt", "mixed\n"},
      {"Makefile", "Make\n"},
      {"makefile", "make\n"},
      {"a name with spaces.txt", "blanks\n"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "unicode\n"},
      {"docs/guide.jpeg", "guide\n"},
      {"docs/notes.txt", "notes\n"},
      {DEEP, "deep\n"},
  };
  return tree;
}

class KxRealNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::MakeScratchDir("kxrealnames");
    ASSERT_FALSE(dir_.empty());
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  KxResult Kx(std::vector<std::string> args, std::string input = "") {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.input = std::move(input);
    return RunKx(run);
  }

  // The tree under TREE/ and its archive ARCH.KRX.
  void MakeArchive() {
    for (const auto& [path, data] : Tree()) {
      const fs::path p = fs::path(dir_) / "TREE" / path;
      fs::create_directories(p.parent_path());
      WriteFile(p.string(), data);
      utimbuf t{1577872800, 1577872800};  // 2020-01-01 10:00 UTC
      ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    const KxResult a = Kx({"A", "-S", "ARCH", "TREE\\*.*"});
    ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
  }

  // Files below dir, as relative paths, with their contents.
  std::map<std::string, std::string> FilesIn(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
  }

  std::map<std::string, std::string> TreeFiles(const std::set<std::string>& names) {
    std::map<std::string, std::string> out;
    for (const std::string& n : names) out[n] = Tree().at(n);
    return out;
  }

  std::string dir_;
};

struct SelectRow {
  std::vector<std::string> options;  // before the archive name
  std::vector<std::string> specs;    // after it
  std::set<std::string> selected;    // tree paths
  std::string from = {};             // the directory X extracts them below
};

const std::vector<SelectRow>& SelectRows() {
  static const std::vector<SelectRow> rows = {
      // A real name typed exactly takes that entry alone.
      {{}, {"readme.TXT"}, {"readme.TXT"}},
      {{}, {"ReadMe.txt"}, {"ReadMe.txt"}},
      {{}, {"makefile"}, {"makefile"}},
      {{}, {"Makefile"}, {"Makefile"}},
      {{}, {"a name with spaces.txt"}, {"a name with spaces.txt"}},
      {{}, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}},
      {{}, {DEEP}, {DEEP}, "deep/very-long-directory-name/another/level/"},
      {{}, {"deep\\very-long-directory-name\\another\\level\\file-with-a-long-name.jpeg"}, {DEEP},
       "deep/very-long-directory-name/another/level/"},
      // No real name is exactly this: the DOS rules (case ignored).
      {{}, {"README.TXT"}, {"readme.TXT", "ReadMe.txt"}},
      {{}, {"MAKEFILE"}, {"Makefile", "makefile"}},
      // Wildcards match real names as host names do.
      {{"-S"}, {"*.jpeg"}, {"docs/guide.jpeg", DEEP}},
      {{}, {"docs/*"}, {"docs/guide.jpeg", "docs/notes.txt"}, "docs/"},
      {{}, {"docs\\*"}, {"docs/guide.jpeg", "docs/notes.txt"}, "docs/"},
      {{}, {"DOCS\\*.TXT"}, {"docs/notes.txt"}, "docs/"},
      // ... besides the 8.3 patterns ("*spaces*": any name without extension).
      {{}, {"*spaces*"}, {"a name with spaces.txt", "Makefile", "makefile"}},
      // Exclusions take real names the same way.
      {{}, {"*.*", "!makefile", "!readme.TXT"}, {"ReadMe.txt", "Makefile", "a name with spaces.txt",
                                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}},
  };
  return rows;
}

// Extraction and the list file select the same entries for each row.
TEST_F(KxRealNames, SpecificationsSelectByRealName) {
  MakeArchive();
  for (const SelectRow& row : SelectRows()) {
    std::string what;
    for (const std::string& s : row.specs) what += s + " ";
    SCOPED_TRACE(what);
    fs::remove_all(dir_ + "/OUT");
    fs::create_directory(dir_ + "/OUT");
    std::vector<std::string> args = {"X", "-F"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("ARCH");
    args.insert(args.end(), row.specs.begin(), row.specs.end());
    args.push_back("#OUT\\");
    const KxResult x = Kx(args);
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    std::map<std::string, std::string> want;
    for (const auto& [path, data] : TreeFiles(row.selected)) want[path.substr(row.from.size())] = data;
    EXPECT_EQ(FilesIn(dir_ + "/OUT"), want) << x.out << x.err;

    // The list file: one real name per selected entry.
    args = {"$GLF", "LIST.TXT"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("ARCH");
    args.insert(args.end(), row.specs.begin(), row.specs.end());
    const KxResult l = Kx(args);
    EXPECT_EQ(l.exitCode, 0) << l.out << l.err;
    std::multiset<std::string> listed, expected;
    const std::string text = ReadFile(dir_ + "/LIST.TXT");
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      listed.insert(text.substr(at, end - at));
    for (const std::string& p : row.selected) expected.insert(fs::path(p).filename().string());
    EXPECT_EQ(listed, expected) << text;
  }
}

// D picks by real name too: deleting one twin keeps the other.
TEST_F(KxRealNames, DeleteTakesTheTypedTwin) {
  MakeArchive();
  const KxResult d = Kx({"D", "ARCH", "readme.TXT"});
  EXPECT_EQ(d.exitCode, 0) << d.out << d.err;
  EXPECT_NE(d.out.find("Deleting readme.TXT"), std::string::npos) << d.out;
  fs::create_directory(dir_ + "/OUT");
  const KxResult x = Kx({"X", "-F", "ARCH", "*.txt", "#OUT\\"});
  EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
  EXPECT_EQ(FilesIn(dir_ + "/OUT"),
            TreeFiles({"ReadMe.txt", "a name with spaces.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}));
}

// Case twins of one size and time: extracting everything writes each under
// its own name, into an empty directory and again over the files (smart
// skipping then finds each twin's own file), also after one twin changed.
TEST_F(KxRealNames, CaseTwinsEachGetTheirOwnFile) {
  MakeArchive();
  fs::create_directory(dir_ + "/OUT");
  const std::map<std::string, std::string> all = FilesIn(dir_ + "/TREE");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // Same length and time, other bytes: smart skipping keeps it. Other
      // length, same time: written again.
      utimbuf t{1577872800, 1577872800};
      WriteFile(dir_ + "/OUT/readme.TXT", "LOWER\n");
      ASSERT_EQ(utime((dir_ + "/OUT/readme.TXT").c_str(), &t), 0);
      WriteFile(dir_ + "/OUT/ReadMe.txt", "longer and other\n");
      ASSERT_EQ(utime((dir_ + "/OUT/ReadMe.txt").c_str(), &t), 0);
      WriteFile(dir_ + "/OUT/makefile", "changed\n");
    }
    const KxResult x = Kx({"X", "-S", "-F", "ARCH", "#OUT\\"});
    EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
    std::map<std::string, std::string> want = all;
    if (round == 2) want["readme.TXT"] = "LOWER\n";  // smart skipping compares time and length only
    EXPECT_EQ(FilesIn(dir_ + "/OUT"), want) << x.out << x.err;
    if (round == 0) {  // messages show the real path
      EXPECT_NE(x.out.find("Decompressing OUT\\deep\\very-long-directory-name\\another\\level\\"
                           "file-with-a-long-name.jpeg OK"),
                std::string::npos)
          << x.out;
    }
    if (round > 0) {
      EXPECT_NE(x.out.find("Smart skipping OUT\\readme.TXT OK"), std::string::npos) << x.out;
      EXPECT_NE(x.out.find(round == 1 ? "Smart skipping OUT\\ReadMe.txt OK" : "Decompressing OUT\\ReadMe.txt OK"),
                std::string::npos)
          << x.out;
    }
  }
}

// Listings, prompts and messages show real names; a name wider than its
// column gets a line of its own.
TEST_F(KxRealNames, ListingsAndPromptsShowRealNames) {
  MakeArchive();
  const KxResult l = Kx({"L", "ARCH"});
  EXPECT_EQ(l.exitCode, 0) << l.out;
  EXPECT_NE(l.out.find("[docs]          Makefile        ReadMe.txt     \n"
                       "a name with spaces.txt\n"
                       "makefile        readme.TXT      \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt     \n"),
            std::string::npos)
      << l.out;
  const KxResult v = Kx({"V", "-S", "ARCH", "*.jpeg"});
  EXPECT_EQ(v.exitCode, 0) << v.out;
  EXPECT_NE(v.out.find("--> Directory of \\deep\\very-long-directory-name\\another\\level\\\n"), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("file-with-a-long-name.jpeg\n                        5  JAN-01-2020"), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("guide.jpeg              6  JAN-01-2020"), std::string::npos) << v.out;

  fs::create_directory(dir_ + "/OUT");
  ASSERT_EQ(Kx({"X", "-F", "ARCH", "#OUT\\"}).exitCode, 0);
  const KxResult x = Kx({"X", "!SMSKIP=OF", "ARCH", "makefile", "#OUT\\"}, "N\n");
  EXPECT_NE((x.out + x.err).find("Overwrite file OUT\\makefile ?"), std::string::npos) << x.out << x.err;
  const KxResult e = Kx({"E", "!QUERY", "ARCH", "a name with spaces.txt"}, "N\n");
  EXPECT_NE((e.out + e.err).find("Extract file a name with spaces.txt ?"), std::string::npos) << e.out << e.err;
}

// ---- the 8.3 listing, byte for byte ----

using archive::CdirEntry;

CdirEntry Tagged(CdirEntry e, std::string_view longName) {
  e.tags.push_back(archive::LongNameTag(longName));
  return e;
}

CdirEntry File(uint32_t parent, std::string_view name83, std::string_view longName = {}) {
  CdirEntry e;
  e.kind = archive::RECORD_FILE;
  e.file.entry.name = archive::TextToName11(name83);
  e.file.entry.time = 0x50210000;
  e.file.entry.attributes = archive::ATTR_ARCHIVE;
  e.file.entry.parentIndex = parent;
  return longName.empty() ? e : Tagged(e, longName);
}

CdirEntry Dir(uint32_t parent, uint32_t index, std::string_view name83, std::string_view longName) {
  CdirEntry e;
  e.kind = archive::RECORD_DIR;
  e.dir.entry.name = archive::TextToName11(name83);
  e.dir.entry.time = 0x50210000;
  e.dir.entry.parentIndex = parent;
  e.dir.dirIndex = index;
  return Tagged(e, longName);
}

// The listings of a crafted archive (the tree above plus a plain 8.3 name)
// with SHOW-LONG-NAMES = OFF, from "Listing files" on, equal the fixture
// files that the build before real names were shown wrote (run this test
// with KRX_REFERENCE_KX=<that kx> and KRX_WRITE_FIXTURES=1 to write them).
TEST_F(KxRealNames, ShortNameSettingGivesTheEarlierListingBytes) {
  archive::RawArchive raw;
  raw.listing.entries = {
      File(0, "README.TXT", "readme.TXT"),
      File(0, "REA~MI4X.TXT", "ReadMe.txt"),
      File(0, "MAKEFILE", "Makefile"),
      File(0, "MAK~940H", "makefile"),
      File(0, "ANA~WMMA.TXT", "a name with spaces.txt"),
      File(0, "___~TDZL.TXT", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"),
      File(0, "PLAIN.TXT"),
      Dir(0, 1, "DEEP", "deep"),
      Dir(1, 2, "VER~1LAC", "very-long-directory-name"),
      File(2, "FIL~JJTR.JPE", "file-with-a-long-name.jpeg"),
  };
  for (size_t i = 0; i < raw.listing.entries.size(); ++i)
    if (raw.listing.entries[i].kind == archive::RECORD_FILE)
      raw.contents.push_back(archive::Bytes(10 + i * 7, static_cast<uint8_t>('a' + i)));
  archive::WriteBytes(dir_ + "/ARCH.KRX", archive::BuildArchiveBytes(raw));

  const char* reference = std::getenv("KRX_REFERENCE_KX");
  const bool writing = reference != nullptr && std::getenv("KRX_WRITE_FIXTURES") != nullptr;
  // The reference build knows no such key and ignores it.
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, "   SHOW-LONG-NAMES = OFF\n"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"short_l.txt", {"L", "ARCH"}},        {"short_ls.txt", {"L", "-S", "ARCH"}},
      {"short_v.txt", {"V", "ARCH"}},        {"short_vs.txt", {"V", "-S", "ARCH"}},
      {"short_glf.txt", {"$GLF", "LIST.TXT", "-S", "ARCH"}},
  };
  for (const auto& [fixture, args] : runs) {
    SCOPED_TRACE(fixture);
    KxRun run;
    run.cwd = dir_;
    run.args = args;
    if (reference != nullptr) run.program = reference;
    const KxResult r = RunKx(run);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string got = args[0] == "$GLF" ? ReadFile(dir_ + "/LIST.TXT") : r.out;
    if (args[0] != "$GLF") {
      const size_t from = got.find("Listing files");
      ASSERT_NE(from, std::string::npos) << got;
      got = got.substr(from);
    }
    const std::string path = std::string(KRX_FIXTURE_DIR) + "/" + fixture;
    if (writing) {
      WriteFile(path, got);
      continue;
    }
    EXPECT_EQ(got, ReadFile(path));
  }
  // The same archive with real names shown lists them instead.
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_));
  const KxResult l = Kx({"L", "ARCH"});
  EXPECT_NE(l.out.find("readme.TXT"), std::string::npos) << l.out;
  if (reference == nullptr) {
    // The named option does the same for one command.
    const KxResult o = Kx({"L", "!SHOWLN=OF", "ARCH"});
    const size_t from = o.out.find("Listing files");
    ASSERT_NE(from, std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.out.substr(from), ReadFile(std::string(KRX_FIXTURE_DIR) + "/short_l.txt"));
  }
}

}  // namespace
}  // namespace krx::test
