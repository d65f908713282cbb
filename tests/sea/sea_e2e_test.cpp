// krxsea and the native extraction module as a user runs them: an archive
// made by kx becomes a self-extracting program, which unpacks the same
// files as kx itself does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/dosfs.h"
#include "platform/scratch_dir.h"
#include "sea/layout.h"
#include "tests/shell/kx_process.h"

namespace krx::sea {
namespace {

namespace fs = std::filesystem;
namespace pf = krx::platform;
using test::KxResult;
using test::KxRun;

std::string DirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Where the header of a built program is, as the modules find it.
uint32_t HeaderOffset(const std::string& exe) {
  const SeaReadAt readAt = [&](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
    if (offset >= exe.size()) return 0;
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(exe.size() - offset));
    std::memcpy(buffer, exe.data() + offset, n);
    return n;
  };
  uint32_t at = 0;
  SeaHeader h;
  return FindSeaHeader(readAt, &at, &h) ? at : 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string Text(size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma\r\n", "delta ", "sea ", "volume "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += words[gen() % 6];
  s.resize(n);
  return s;
}

// What a tree holds, as a user compares it: bytes, time stamp and the DOS
// attributes of each file, and the directories.
struct Entry {
  std::string bytes;
  long mtime = 0;
  unsigned attributes = 0;
  bool directory = false;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

Tree ReadTree(const std::string& root) {
  pf::DosFlushDirectoryCache();
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    Entry x;
    const std::string rel = fs::relative(e.path(), root).string();
    x.directory = e.is_directory();
    struct stat st {};
    stat(e.path().c_str(), &st);
    unsigned attributes = 0;
    pf::DosGetAttributes(pf::HostToDosPath(e.path().string()), &attributes);
    x.attributes = attributes & (pf::DOS_ATTR_READ_ONLY | pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_SYSTEM);
    if (!x.directory) {
      x.bytes = test::ReadFile(e.path().string());
      x.mtime = static_cast<long>(st.st_mtime);
    }
    t[rel] = x;
  }
  return t;
}

class Sea : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::MakeScratchDir("sea-e2e");
    ASSERT_FALSE(root_.empty());
    work_ = root_ + "/work";
    temp_ = root_ + "/tmp";
    fs::create_directories(work_);
    fs::create_directories(temp_);
    // The builder's temporary directory comes from the settings file it
    // finds first: the one in the current directory.
    test::WriteFile(work_ + "/TROVEK.INI",
                    "[VARIOUS]\r\n   TEMPORARY-FILES = " + test::DosPath(temp_) + "\r\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  KxResult Run(const std::string& program, std::vector<std::string> args,
               const std::string& cwd = "", const std::string& input = "") {
    KxRun run;
    run.program = program;
    run.args = std::move(args);
    run.cwd = cwd.empty() ? work_ : cwd;
    run.input = input;
    run.env["PATH"] = DirOf(KRX_KX_PATH) + ":" + DirOf(KRX_KRXSEA_PATH) + ":/usr/bin:/bin";
    run.env["KRX_NOINI"] = "ON";
    return test::RunKx(run);
  }
  // Hidden and system files are taken without a question.
  KxResult Kx(std::vector<std::string> args, const std::string& cwd = "") {
    return Run(KRX_KX_PATH, std::move(args), cwd, "3\n");
  }
  KxResult Krxsea(std::vector<std::string> args) { return Run(KRX_KRXSEA_PATH, std::move(args)); }
  // Runs the built program in a directory of the work folder.
  KxResult RunExe(const std::string& exe, std::vector<std::string> args, const std::string& dir,
                  const std::string& input = "") {
    fs::create_directories(P(dir));
    return Run(P(exe), std::move(args), P(dir), input);
  }
  std::string P(const std::string& rel) const { return work_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    test::WriteFile(P(rel), bytes);
  }
  void SetTime(const std::string& rel, long when) {
    struct utimbuf t {when, when};
    ASSERT_EQ(utime(P(rel).c_str(), &t), 0);
  }
  bool TempIsEmpty() const { return fs::is_empty(temp_); }

  // A real tree: nested directories, some hundred files, empty files, one
  // over 1 MB, names that need 8.3 aliases, hidden and read-only files, old
  // dates.
  void MakeTree() {
    for (int d = 0; d < 4; ++d) {
      for (int f = 0; f < 30; ++f) {
        const std::string dir = d == 0 ? "src" : "src/Level " + std::to_string(d) + "/deeper";
        const char* ext[] = {".txt", ".C", ".dat", ""};
        Put(dir + "/file" + std::to_string(f) + ext[f % 4], Text(40 + 97 * f, f + 10 * d));
      }
    }
    Put("src/EMPTY.TXT", "");
    Put("src/Level 1/empty too", "");
    Put("src/BIG.BIN", RandomBytes(1200000, 7));
    Put("src/Release Notes (final).txt", "long name\r\n");
    Put("src/readme.md", "lower case\n");
    Put("src/HIDDEN.SYS", "hidden");
    Put("src/LOCKED.TXT", "read-only");
    SetTime("src/LOCKED.TXT", 504930600);  // 1986-01-01 02:30 UTC
    SetTime("src/file1.C", 315540000);     // 1980-01-01 02:00 UTC
    pf::DosFlushDirectoryCache();
    ASSERT_EQ(pf::DosSetAttributes(pf::HostToDosPath(P("src/HIDDEN.SYS")),
                                   pf::DOS_ATTR_HIDDEN | pf::DOS_ATTR_ARCHIVE),
              0);
    chmod(P("src/LOCKED.TXT").c_str(), 0444);
  }
  // kx AS T 'src\*.*', then krxsea with the native module.
  void Build(std::vector<std::string> extra = {}) {
    const KxResult add = Kx({"A", "-S", "T", "src\\*.*"});
    ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
    std::vector<std::string> args = {"-sHOST"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("T");
    const KxResult sea = Krxsea(args);
    ASSERT_EQ(sea.exitCode, 0) << sea.out << sea.err;
    EXPECT_NE(sea.out.find("Everything went OK."), std::string::npos) << sea.out;
    EXPECT_TRUE(TempIsEmpty());
  }

  std::string root_, work_, temp_;
};

TEST_F(Sea, TheNativeModuleIsAProgramWithoutAHeaderOfItsOwn) {
  const std::string module = test::ReadFile(DirOf(KRX_KRXSEA_PATH) + "/HOST.SEA");
  ASSERT_GT(module.size(), SEA_SEARCH_START);
  EXPECT_EQ(HeaderOffset(module), 0u);
}

TEST_F(Sea, ExtractsTheSameFilesNamesDatesAndAttributesAsKx) {
  MakeTree();
  Build();
  struct stat st {};
  ASSERT_EQ(stat(P("T.EXE").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the archive runs as a program";

  const KxResult x = RunExe("T.EXE", {"."}, "native");
  ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
  EXPECT_NE(x.out.find("files in this archive"), std::string::npos);
  EXPECT_NE(x.out.find("Everything went OK"), std::string::npos);
  fs::create_directories(P("bykx"));
  const KxResult k = Kx({"X", "-S", "-F", "../T"}, P("bykx"));
  ASSERT_EQ(k.exitCode, 0) << k.out << k.err;

  const Tree native = ReadTree(P("native")), bykx = ReadTree(P("bykx"));
  EXPECT_GT(native.size(), 120u);
  EXPECT_TRUE(native.count("Release Notes (final).txt"));
  EXPECT_TRUE(native.count("Level 2/deeper/file5.C"));
  EXPECT_EQ(native.at("HIDDEN.SYS").attributes, pf::DOS_ATTR_HIDDEN);
  EXPECT_EQ(native.at("LOCKED.TXT").attributes, pf::DOS_ATTR_READ_ONLY);
  EXPECT_EQ(native.at("BIG.BIN").bytes.size(), 1200000u);
  EXPECT_EQ(native.at("LOCKED.TXT").mtime, 504930600);
  for (const auto& [name, e] : bykx) {
    ASSERT_TRUE(native.count(name)) << name;
    EXPECT_TRUE(native.at(name) == e) << name;
  }
  EXPECT_EQ(native.size(), bykx.size());
}

TEST_F(Sea, VolumesHaveTheirSizesAndJoinUp) {
  Put("src/A.BIN", RandomBytes(150000, 3));
  Put("src/b.txt", Text(9000, 4));
  // The native module is larger than a floppy: a first size below it ends
  // the first volume behind the header.
  const uint32_t moduleKb =
      static_cast<uint32_t>(fs::file_size(DirOf(KRX_KRXSEA_PATH) + "/HOST.SEA") / 1024) + 40;
  struct Case {
    std::string option;
    std::vector<uint32_t> sizes;  // of all volumes but the last; 0: not checked
  } cases[] = {{"-v32", {0, 32768}},
               {"-v" + std::to_string(moduleKb) + ",32", {moduleKb * 1024, 32768}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Build({c.option});
    std::vector<std::string> volumes = {"T.EXE"};
    for (int n = 1; fs::exists(P(SeaVolumeName("T.EXE", n))); ++n) volumes.push_back(SeaVolumeName("T.EXE", n));
    ASSERT_GE(volumes.size(), 4u);
    for (size_t i = 0; i + 1 < volumes.size(); ++i) {
      const uint32_t want = c.sizes[std::min(i, c.sizes.size() - 1)];
      if (want) {
        EXPECT_EQ(fs::file_size(P(volumes[i])), want) << volumes[i];
      }
    }
    const std::string out = "vol" + c.option;
    const KxResult x = RunExe("T.EXE", {"."}, out);
    ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
    EXPECT_EQ(test::ReadFile(P(out + "/A.BIN")), test::ReadFile(P("src/A.BIN")));
    EXPECT_EQ(test::ReadFile(P(out + "/b.txt")), test::ReadFile(P("src/b.txt")));
    for (const std::string& v : volumes) fs::remove(P(v));
  }
  // A missing volume asks for the next disk; Q quits.
  Build({"-v32"});
  fs::remove(P("T.002"));
  const KxResult q = RunExe("T.EXE", {"."}, "missing", "q\n");
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_NE(q.out.find("Insert next disk and press [Enter"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("Quit..."), std::string::npos);
}

TEST_F(Sea, TheBannerIsStoredWithLineFeedsAndShownFirst) {
  Put("src/a.txt", "a");
  Put("BANNER.TXT", "Welcome to\r\nthe \x1b archive\r\n\x1a after the end");
  Build({"-bBANNER.TXT"});
  const std::string exe = test::ReadFile(P("T.EXE"));
  const std::string stored = "Welcome to\nthe   archive\n";
  const size_t header = HeaderOffset(exe);
  ASSERT_NE(header, 0u);
  EXPECT_EQ(exe.substr(header - stored.size(), stored.size()), stored);
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  ASSERT_EQ(x.exitCode, 0);
  EXPECT_LT(x.out.find("Welcome to"), x.out.find("There are 1 files in this archive"));
}

TEST_F(Sea, AStartFileInTheRootRunsAfterExtractionAndGoes) {
  Put("src/a.txt", "a");
  Put("src/SEASTART.BAT", "@echo started in %1 > STARTED.TXT\r\n");
  Put("src/sub/SEASTART.BAT", "echo never > NEVER.TXT\r\n");
  Build();
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
  EXPECT_TRUE(fs::exists(P("out/STARTED.TXT")));
  EXPECT_FALSE(fs::exists(P("out/SEASTART.BAT")));
  EXPECT_TRUE(fs::exists(P("out/sub/SEASTART.BAT")));
  EXPECT_FALSE(fs::exists(P("out/NEVER.TXT")));

  // In a subdirectory alone it sets no start flag.
  fs::remove(P("src/SEASTART.BAT"));
  fs::remove(P("T.KRX"));
  Build();
  const KxResult y = RunExe("T.EXE", {"."}, "out2");
  ASSERT_EQ(y.exitCode, 0);
  EXPECT_FALSE(fs::exists(P("out2/NEVER.TXT")));
  EXPECT_TRUE(fs::exists(P("out2/sub/SEASTART.BAT")));
}

TEST_F(Sea, ExistingFilesOverwriteModes) {
  Put("src/one.txt", "new one");
  Put("src/two.txt", "new two");
  Build();
  struct Case {
    std::vector<std::string> args;
    std::string keys;
    std::string one, two;
    int prompts;
  } cases[] = {
      {{"."}, "a\n", "new one", "new two", 1},   // Always: no second question
      {{"."}, "e\n", "old one", "old two", 1},   // nEver
      {{"."}, "y\nn\n", "new one", "old two", 2},
      {{"-o", "."}, "", "new one", "new two", 0},
      {{".", "-o"}, "", "new one", "new two", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "out" + std::to_string(n++);
    SCOPED_TRACE(dir);
    Put(dir + "/one.txt", "old one");
    Put(dir + "/two.txt", "old two");
    const KxResult x = RunExe("T.EXE", c.args, dir, c.keys);
    ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
    EXPECT_EQ(test::ReadFile(P(dir + "/one.txt")), c.one);
    EXPECT_EQ(test::ReadFile(P(dir + "/two.txt")), c.two);
    size_t prompts = 0;
    for (size_t at = x.out.find("Overwrite '"); at != std::string::npos; at = x.out.find("Overwrite '", at + 1))
      ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << x.out;
  }
  // Q at the question quits.
  Put("outq/one.txt", "old one");
  const KxResult q = RunExe("T.EXE", {"."}, "outq", "q\n");
  EXPECT_EQ(q.exitCode, 1);
  EXPECT_EQ(test::ReadFile(P("outq/one.txt")), "old one");
}

TEST_F(Sea, UsageAndMenuKeys) {
  Put("src/a.txt", "a");
  Build();
  const KxResult usage = RunExe("T.EXE", {"-?"}, "u");
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_NE(usage.out.find(" [-o] destination-directory"), std::string::npos) << usage.out;
  EXPECT_FALSE(fs::exists(P("u/a.txt")));
  const KxResult esc = RunExe("T.EXE", {}, "m1", "\x1b\n");
  EXPECT_EQ(esc.exitCode, 1);
  EXPECT_NE(esc.out.find("Quit..."), std::string::npos);
  const KxResult enter = RunExe("T.EXE", {}, "m2", "\n");
  EXPECT_EQ(enter.exitCode, 0);
  EXPECT_TRUE(fs::exists(P("m2/a.txt")));
  // Space asks for a directory: the directories are made.
  const KxResult space = RunExe("T.EXE", {}, "m3", " \nd\ne\ne\np\n\\\ns\nu\nb\n\n");
  EXPECT_EQ(space.exitCode, 0) << space.out << space.err;
  EXPECT_TRUE(fs::exists(P("m3/DEEP/SUB/a.txt"))) << space.out;
}

TEST_F(Sea, ADamagedPayloadIsReportedNotExtracted) {
  Put("src/a.bin", RandomBytes(60000, 11));
  Build();
  std::string exe = test::ReadFile(P("T.EXE"));
  const size_t header = HeaderOffset(exe);
  ASSERT_NE(header, 0u);
  const size_t at = header + SEA_HEADER_SIZE + (exe.size() - header) / 2;
  exe[at] = static_cast<char>(exe[at] ^ 0x10);
  test::WriteFile(P("T.EXE"), exe);
  const KxResult x = RunExe("T.EXE", {"."}, "out");
  EXPECT_EQ(x.exitCode, 13) << x.out << x.err;
  EXPECT_NE(x.err.find("FATAL ERROR: Self extracting archive is damaged"), std::string::npos) << x.err;
  EXPECT_EQ(x.out.find("Everything went OK"), std::string::npos);
}

TEST_F(Sea, BuilderRefusalsLeaveNothingBehind) {
  Put("src/a.txt", "a");
  ASSERT_EQ(Kx({"A", "-S", "T", "src\\*.*"}).exitCode, 0);
  Put("BIG.BAN", std::string(5000, 'b'));
  test::WriteFile(P("BAD.KRX"), "KRX\x1a this is no archive at all");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // on standard output, or (FATAL) on standard error
  } cases[] = {
      {{}, 0, "Usage: KRXSEA [options] [archive]"},
      {{"-sHOST", "NONE"}, 1, "FATAL ERROR: cannot open NONE.KRX"},
      {{"-sNOWHERE", "T"}, 1, "FATAL ERROR: Cannot find NOWHERE.SEA"},
      {{"-sHOST", "-bBIG.BAN", "T"}, 1, "FATAL ERROR: banner cannot be larger than 4000 bytes"},
      {{"-sHOST", "-bNOBANNER", "T"}, 1, "FATAL ERROR: cannot open NOBANNER"},
      {{"-sHOST", "-v0", "T"}, 0, "Usage: KRXSEA [options] [archive]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back() + " " + c.args.front());
    const KxResult r = Krxsea(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::string& where = c.text.starts_with("FATAL") ? r.err : r.out;
    EXPECT_NE(where.find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(TempIsEmpty());
    EXPECT_FALSE(fs::exists(P("T.EXE")));
    EXPECT_FALSE(fs::exists(P("K$$DUMP")));
  }
  // kx cannot read the archive: its failure ends the run, not success.
  const KxResult bad = Krxsea({"-sHOST", "BAD"});
  EXPECT_NE(bad.exitCode, 0) << bad.out << bad.err;
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_FALSE(fs::exists(P("BAD.EXE")));
  EXPECT_FALSE(fs::exists(P("K$$DUMP")));
}

}  // namespace
}  // namespace krx::sea
