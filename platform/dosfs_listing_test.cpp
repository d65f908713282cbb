#include "platform/dosfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fault.h"
#include "platform/longname.h"
#include "platform/scratch_fixture.h"
#include "platform/spawn.h"

namespace krx::platform {
namespace {

// Each test works in a fresh scratch directory that is also the current one.
class DosFsTest : public ScratchDirTest {
 protected:
  DosFsTest() : ScratchDirTest("dosfs") {}
  void SetUp() override {
    ClearFaults();
    ScratchDirTest::SetUp();
  }
  void TearDown() override {
    SetCriticalErrorHandler(nullptr);
    ClearFaults();
    ScratchDirTest::TearDown();
  }

  std::string Host(const std::string& rel) const { return scratch_ + "/" + rel; }

  void WriteHost(const std::string& rel, const std::string& text = "x") {
    std::ofstream(Host(rel), std::ios::binary) << text;
  }
  void MakeHostDir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0755), 0); }
  bool HostExists(const std::string& rel) const {
    struct stat st;
    return lstat(Host(rel).c_str(), &st) == 0;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names (as DOS shows them) that a search finds, in order.
  std::vector<std::string> Find(const std::string& pattern, unsigned mask) {
    std::vector<std::string> names;
    DosFindData data;
    for (int err = DosFindFirst(pattern, mask, &data); err == DOSERR_NONE; err = DosFindNext(&data))
      names.push_back(data.name);
    return names;
  }

};

using Names = std::vector<std::string>;

TEST_F(DosFsTest, PathMapping) {
  MakeHostDir("sub");
  WriteHost("sub/File.txt");
  WriteHost("README.TXT");
  WriteHost("readme.txt");
  WriteHost("Mixed.Txt");
  struct Case {
    const char* dos;
    int error;
    std::string host;  // relative to the scratch directory unless absolute
  } cases[] = {
      {"SUB\\FILE.TXT", DOSERR_NONE, "sub/File.txt"},
      {"sub/file.txt", DOSERR_NONE, "sub/File.txt"},
      {"SUB/..\\SUB\\.\\FILE.TXT", DOSERR_NONE, "sub/File.txt"},
      {"SUB\\NEW.TXT", DOSERR_NONE, "sub/NEW.TXT"},     // missing: kept as given
      {"SUB\\new.Txt", DOSERR_NONE, "sub/new.Txt"},
      {"readme.txt", DOSERR_NONE, "readme.txt"},        // exact case wins
      {"README.TXT", DOSERR_NONE, "README.TXT"},
      {"Readme.Txt", DOSERR_NONE, "README.TXT"},        // the 8.3 name's owner
      {"MIXED.TXT", DOSERR_NONE, "Mixed.Txt"},
      {"NODIR\\X.TXT", DOSERR_PATH_NOT_FOUND, ""},
      {"SUB\\FILE.TXT\\X", DOSERR_PATH_NOT_FOUND, ""},
      {"D:\\X", DOSERR_INVALID_DRIVE, ""},
      {"a:x", DOSERR_INVALID_DRIVE, ""},
      {"C:\\", DOSERR_NONE, "/"},
      {"c:/tmp", DOSERR_NONE, "/tmp"},
      {"C:\\TMP\\..\\..", DOSERR_NONE, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    std::string host;
    ASSERT_EQ(DosToHostPath(c.dos, &host), c.error);
    if (c.error != DOSERR_NONE) continue;
    EXPECT_EQ(host, c.host[0] == '/' ? c.host : Host(c.host));
  }
  std::string host;
  ASSERT_EQ(DosToHostPath("C:" + scratch_ + "/sub/file.txt", &host), DOSERR_NONE);
  EXPECT_EQ(host, Host("sub/File.txt"));
}

TEST_F(DosFsTest, DrivesAndCurrentDirectory) {
  MakeHostDir("sub");
  EXPECT_EQ(DosGetCurrentDrive(), 2);
  EXPECT_EQ(DosSetCurrentDrive(2), DOSERR_NONE);
  EXPECT_EQ(DosSetCurrentDrive(3), DOSERR_INVALID_DRIVE);
  ASSERT_EQ(DosChangeDirectory("SUB"), DOSERR_NONE);
  std::string dir;
  ASSERT_EQ(DosGetCurrentDirectory(DOS_DRIVE_DEFAULT, &dir), DOSERR_NONE);
  EXPECT_EQ("C:\\" + dir, HostToDosPath(Host("sub")));
  EXPECT_EQ(dir.substr(dir.size() - 4), "\\SUB");
  EXPECT_EQ(DosGetCurrentDirectory(4, &dir), DOSERR_INVALID_DRIVE);
  // The DOS form (with aliases for long names) leads back to the same place.
  ASSERT_EQ(DosChangeDirectory("C:\\"), DOSERR_NONE);
  ASSERT_EQ(DosChangeDirectory("C:\\" + dir), DOSERR_NONE);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), Host("sub"));
  EXPECT_EQ(DosChangeDirectory("NOPE"), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DosChangeDirectory("E:\\"), DOSERR_INVALID_DRIVE);
  EXPECT_EQ(HostToDosPath("/"), "C:\\");
  EXPECT_EQ(HostToDosPath("rel/x.txt"), "REL\\X.TXT");
  std::string full;
  ASSERT_EQ(DosFullPath("..\\SUB\\NEW.TXT", &full), DOSERR_NONE);
  EXPECT_EQ(full, HostToDosPath(Host("sub")) + "\\NEW.TXT");
}

TEST_F(DosFsTest, AliasCandidates) {
  struct Case {
    const char* host;
    const char* pattern;  // regular expression the alias must match
  } cases[] = {
      {"README.TXT", "README\\.TXT"},
      {"A", "A"},
      {"readme.txt", "REA~[0-9A-Z]{4}\\.TXT"},  // mixed case counts as long
      {"report-final.txt", "REP~[0-9A-Z]{4}\\.TXT"},
      {"archive.tar.gz", "ARC~[0-9A-Z]{4}\\.GZ"},
      {".bashrc", "BAS~[0-9A-Z]{4}"},
      {"a b+c.jpeg", "AB_~[0-9A-Z]{4}\\.JPE"},
      {"TOOLONGNAME.TXT", "TOO~[0-9A-Z]{4}\\.TXT"},
      {"NAME.LONG", "NAM~[0-9A-Z]{4}\\.LON"},
      {"\xc3\xa9t\xc3\xa9.txt", "_T_~[0-9A-Z]{4}\\.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string alias = AliasCandidate(c.host);
    EXPECT_TRUE(std::regex_match(alias, std::regex(c.pattern))) << alias;
    EXPECT_EQ(alias, AliasCandidate(c.host));
    EXPECT_TRUE(IsValidShortName(alias));
  }
  EXPECT_NE(AliasCandidate("report-final.txt", 0), AliasCandidate("report-final.txt", 1));
  for (const char* bad : {"", ".", "..", "ABC.", ".ABC", "A.B.C", "ABCDEFGHI", "A.ABCD", "a.txt",
                          "A B", "A+B", "A;B", "A*"})
    EXPECT_FALSE(IsValidShortName(bad)) << bad;
  for (const char* good : {"A", "ABCDEFGH.TXT", "K$$ABCDE.TMP", "X~1.!#", "{}()@^_`.-'%"})
    EXPECT_TRUE(IsValidShortName(good)) << good;
}

TEST_F(DosFsTest, AliasesInDirectories) {
  WriteHost("readme.txt");
  WriteHost("long name file.txt");
  EXPECT_EQ(Find("*.*", 0), (Names{AliasCandidate("long name file.txt"), "README.TXT"}));
  EXPECT_TRUE(HasDistinctLongName("README.TXT"));
  EXPECT_EQ(GetLongName("README.TXT").value_or(""), "readme.txt");

  // The upper-case owner of the 8.3 name keeps it; the variant moves aside.
  WriteHost("README.TXT");
  std::string variant = AliasCandidate("readme.txt");
  Names names = Find("*.*", 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{AliasCandidate("long name file.txt"), "README.TXT", variant}));
  EXPECT_FALSE(HasDistinctLongName("README.TXT"));
  EXPECT_EQ(GetLongName(variant).value_or(""), "readme.txt");

  // A long name's alias does not move when other files come and go.
  std::string before = GetShortName("long name file.txt").value_or("");
  for (int i = 0; i < 30; ++i) WriteHost("long name file " + std::to_string(i) + ".txt");
  EXPECT_EQ(GetShortName("long name file.txt").value_or(""), before);
  for (int i = 0; i < 30; i += 2) ASSERT_EQ(unlink(Host("long name file " + std::to_string(i) + ".txt").c_str()), 0);
  DosFlushDirectoryCache();
  EXPECT_EQ(GetShortName("long name file.txt").value_or(""), before);
  EXPECT_EQ(Find("*.*", 0).size(), 3u + 15u);
  std::set<std::string> unique;
  for (const auto& n : Find("*.*", 0)) EXPECT_TRUE(unique.insert(n).second) << n;
}

// Two host names whose first alias candidates are the same, first < second.
std::pair<std::string, std::string> CollidingNames() {
  std::map<std::string, std::string> seen;
  for (int i = 0;; ++i) {
    std::string name = "collide " + std::to_string(i) + ".txt";
    auto [it, fresh] = seen.emplace(AliasCandidate(name), name);
    if (!fresh) return std::minmax(it->second, name);
  }
}

TEST_F(DosFsTest, OlderEntriesKeepTheirAliases) {
  // Case variants: the older one keeps the plain name.
  WriteHost("readme.txt");
  EXPECT_EQ(Find("*.*", 0), (Names{"README.TXT"}));
  DelayMilliseconds(10);
  WriteHost("X.TXT");
  // A DOS name finds the existing variant; only a long-name rename makes a
  // second one.
  ASSERT_EQ(RenameLong("X.TXT", "ReadMe.txt"), DOSERR_NONE);
  ASSERT_TRUE(HostExists("ReadMe.txt") && HostExists("readme.txt"));
  DosHandle h;
  Names incremental = Find("*.*", 0);
  EXPECT_EQ(GetLongName("README.TXT").value_or(""), "readme.txt");
  DosFlushDirectoryCache();
  EXPECT_EQ(Find("*.*", 0), incremental);
  // When the holder goes, the variant gets the plain name.
  ASSERT_EQ(DosDelete("README.TXT"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("readme.txt"));
  EXPECT_EQ(Find("*.*", 0), (Names{"README.TXT"}));
  EXPECT_EQ(GetLongName("README.TXT").value_or(""), "ReadMe.txt");

  // Hash collisions: the newcomer takes the next candidate, also when the
  // directory is read afresh; when the holder goes, the alias returns.
  auto [first, second] = CollidingNames();
  SCOPED_TRACE(first + " / " + second);
  WriteHost(second);
  EXPECT_EQ(GetShortName(second).value_or(""), AliasCandidate(second));
  DelayMilliseconds(10);
  ASSERT_EQ(DosCreate("C:" + scratch_ + "/" + first, 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(GetShortName(second).value_or(""), AliasCandidate(second));
  EXPECT_EQ(GetShortName(first).value_or(""), AliasCandidate(first, 1));
  DosFlushDirectoryCache();
  EXPECT_EQ(GetShortName(second).value_or(""), AliasCandidate(second));
  EXPECT_EQ(GetShortName(first).value_or(""), AliasCandidate(first, 1));
  ASSERT_EQ(DosDelete(AliasCandidate(second)), DOSERR_NONE);
  EXPECT_EQ(GetShortName(first).value_or(""), AliasCandidate(first));
}

// Whatever our own calls do to a directory, the kept listing shows what a
// fresh read of the directory shows.
TEST_F(DosFsTest, KeptListingMatchesAFreshRead) {
  auto [first, second] = CollidingNames();
  const std::vector<std::string> pool = {first, second, "readme.txt", "README.TXT", "ReadMe.txt",
                                         "a long name.txt", "A LONG NAME.TXT", "SHORT.TXT",
                                         "short.txt", "archive.tar.gz"};
  unsigned seed = static_cast<unsigned>(time(nullptr));
  std::printf("seed %u\n", seed);
  srand(seed);
  for (int step = 0; step < 250; ++step) {
    const std::string& name = pool[static_cast<size_t>(rand()) % pool.size()];
    std::string path = "C:" + scratch_ + "/" + name;
    bool there = HostExists(name);
    DosHandle h;
    switch (rand() % 3) {
      case 0:
        if (!there && DosCreateNew(path, 0, &h) == DOSERR_NONE) DosClose(h);
        break;
      case 1: {
        DosEntryInfo info;
        if (there && DosLookup(path, &info) == DOSERR_NONE && info.hostName == name)
          DosDelete(info.shortName);
        break;
      }
      default: {
        // Renames to exact host names, so case variants come and go too.
        const std::string& to = pool[static_cast<size_t>(rand()) % pool.size()];
        DosEntryInfo info;
        if (there && !HostExists(to) && DosLookup(path, &info) == DOSERR_NONE &&
            info.hostName == name)
          RenameLong(info.shortName, to);
      }
    }
    Names kept = Find("*.*", 0);
    DosFlushDirectoryCache();
    Names fresh = Find("*.*", 0);
    ASSERT_EQ(kept, fresh) << "step " << step << " seed " << seed;
    std::set<std::string> unique(fresh.begin(), fresh.end());
    ASSERT_EQ(unique.size(), fresh.size());
  }
}

TEST_F(DosFsTest, LongNameAsSpecification) {
  WriteHost("report-final.txt", "hello");
  // A name without wildcards that names a long host name finds that file.
  EXPECT_EQ(Find("report-final.txt", 0), (Names{AliasCandidate("report-final.txt")}));
  EXPECT_EQ(Find("REPORT-FINAL.TXT", 0), (Names{AliasCandidate("report-final.txt")}));
  // Long patterns with wildcards match host names.
  EXPECT_EQ(Find("report-*.txt", 0), (Names{AliasCandidate("report-final.txt")}));
  DosHandle h;
  ASSERT_EQ(DosOpen(AliasCandidate("report-final.txt"), DOS_ACCESS_READ, &h), DOSERR_NONE);
  char buf[16];
  uint32_t got = 0;
  ASSERT_EQ(DosRead(h, buf, sizeof buf, &got), DOSERR_NONE);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
}

TEST_F(DosFsTest, FindMasksAndPatterns) {
  WriteHost("PLAIN.TXT");
  WriteHost("NOEXT");
  WriteHost("RO.TXT");
  WriteHost("HID.TXT");
  WriteHost("SYS.TXT");
  MakeHostDir("DIR");
  ASSERT_EQ(DosSetAttributes("RO.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosSetAttributes("HID.TXT", DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosSetAttributes("SYS.TXT", DOS_ATTR_SYSTEM | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  struct Case {
    const char* pattern;
    unsigned mask;
    Names names;
  } cases[] = {
      {"*.*", 0, {"NOEXT", "PLAIN.TXT", "RO.TXT"}},
      {"*.*", DOS_ATTR_HIDDEN, {"HID.TXT", "NOEXT", "PLAIN.TXT", "RO.TXT"}},
      {"*.*", DOS_ATTR_SYSTEM, {"NOEXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      // "." and ".." come first in a subdirectory.
      {"*.*", DOS_ATTR_DIRECTORY, {".", "..", "DIR", "NOEXT", "PLAIN.TXT", "RO.TXT"}},
      {"*.*", 0x37, {".", "..", "DIR", "HID.TXT", "NOEXT", "PLAIN.TXT", "RO.TXT", "SYS.TXT"}},
      {"*", 0x37, {".", "..", "DIR", "NOEXT"}},  // only names without an extension
      {"?O*.T?T", 0, {"RO.TXT"}},
      {"P*.*", 0, {"PLAIN.TXT"}},
      {"*.TXT", 0, {"PLAIN.TXT", "RO.TXT"}},
      {"plain.txt", 0, {"PLAIN.TXT"}},
      {"HID.TXT", 0, {}},                     // hidden needs its bit
      {"DIR\\*.*", DOS_ATTR_DIRECTORY, {".", ".."}},
      {"DIR\\*.*", 0, {}},
      {"*.*", DOS_ATTR_LABEL, {}},            // labels only in the root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " mask " + std::to_string(c.mask));
    EXPECT_EQ(Find(c.pattern, c.mask), c.names);
  }
  Names root = Find("C:\\*.*", DOS_ATTR_DIRECTORY);  // the root has no "." entries
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.front(), ".");
  DosFindData data;
  EXPECT_EQ(DosFindFirst("*.BAK", 0x37, &data), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DosFindFirst("NODIR\\*.*", 0x37, &data), DOSERR_PATH_NOT_FOUND);
  ASSERT_EQ(DosFindFirst("RO.TXT", 0, &data), DOSERR_NONE);
  EXPECT_EQ(data.attributes, DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE);
  EXPECT_EQ(data.size, 1u);
  EXPECT_EQ(DosFindNext(&data), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DosFindNext(&data), DOSERR_NO_MORE_FILES);
}

TEST_F(DosFsTest, VolumeLabelFromStateFile) {
  ASSERT_EQ(setenv("XDG_STATE_HOME", scratch_.c_str(), 1), 0);
  std::string label = "x";
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "");
  ASSERT_EQ(DosSetVolumeLabel(0, "BACKUP 1996   "), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(DOS_DRIVE_C, &label), DOSERR_NONE);
  EXPECT_EQ(label, "BACKUP 1996");
  EXPECT_TRUE(HostExists("karvex/volume-labels"));
  EXPECT_EQ(Find("C:\\*.*", DOS_ATTR_LABEL), (Names{"BACKUP 1996"}));
  EXPECT_EQ(DosSetVolumeLabel(0, "A_VERY_LONG_LABEL"), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "A_VERY_LONG");
  EXPECT_EQ(DosSetVolumeLabel(0, ""), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "");
  EXPECT_EQ(DosGetVolumeLabel(1, &label), DOSERR_INVALID_DRIVE);
  unsetenv("XDG_STATE_HOME");
}

TEST_F(DosFsTest, AttributesAndTheArchiveBit) {
  DosHandle h;
  ASSERT_EQ(DosCreate("A.TXT", 0, &h), DOSERR_NONE);
  uint32_t n;
  ASSERT_EQ(DosWrite(h, "abc", 3, &n), DOSERR_NONE);
  ASSERT_EQ(DosClose(h), DOSERR_NONE);
  unsigned attrs = 0;
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);

  ASSERT_EQ(DosSetAttributes("A.TXT", 0), DOSERR_NONE);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, 0u);
  // Any write sets it again, as on DOS.
  DelayMilliseconds(30);
  ASSERT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ_WRITE, &h), DOSERR_NONE);
  ASSERT_EQ(DosWrite(h, "z", 1, &n), DOSERR_NONE);
  ASSERT_EQ(DosClose(h), DOSERR_NONE);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);
  // A change of the host metadata after clearing counts as a change too.
  ASSERT_EQ(DosSetAttributes("A.TXT", 0), DOSERR_NONE);
  DelayMilliseconds(30);
  ASSERT_EQ(chmod(Host("A.TXT").c_str(), 0644), 0);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);

  // Read-only is the missing owner-write bit, and DOS rules follow from it.
  ASSERT_EQ(DosSetAttributes("A.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  struct stat st;
  ASSERT_EQ(stat(Host("A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE);
  EXPECT_EQ(DosOpen("A.TXT", DOS_ACCESS_WRITE, &h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosCreate("A.TXT", 0, &h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosDelete("A.TXT"), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosSetAttributes("A.TXT", DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);
  EXPECT_EQ(DosDelete("A.TXT"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("A.TXT"));

  MakeHostDir("D");
  ASSERT_EQ(DosGetAttributes("D", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_DIRECTORY);
  EXPECT_EQ(DosGetAttributes("MISSING", &attrs), DOSERR_FILE_NOT_FOUND);
}

TEST_F(DosFsTest, DateTimesOfFiles) {
  WriteHost("T.TXT");
  const uint32_t stamp = PackDosDateTime(ClockTime{1996, 1, 5, 14, 3, 7});
  ASSERT_EQ(DosSetPathTime("T.TXT", stamp), DOSERR_NONE);
  uint32_t got = 0;
  ASSERT_EQ(DosGetPathTime("t.txt", &got), DOSERR_NONE);
  EXPECT_EQ(got, stamp);
  EXPECT_EQ(UnpackDosDateTime(got).second, 6);
  DosHandle h;
  ASSERT_EQ(DosOpen("T.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  ASSERT_EQ(DosGetFileTime(h, &got), DOSERR_NONE);
  EXPECT_EQ(got, stamp);
  ASSERT_EQ(DosClose(h), DOSERR_NONE);
  // Host times outside the DOS range are clamped.
  timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("T.TXT").c_str(), old, 0), 0);
  ASSERT_EQ(DosGetPathTime("T.TXT", &got), DOSERR_NONE);
  EXPECT_EQ(got, DOS_DATETIME_MIN);
}

TEST_F(DosFsTest, ErrnoTable) {
  struct Case {
    int hostErrno;
    DosOp op;
    int dos;
  } cases[] = {
      {ENOENT, DosOp::Other, 2},  {ENOTDIR, DosOp::Other, 3}, {EMFILE, DosOp::Other, 4},
      {EACCES, DosOp::Other, 5},  {EPERM, DosOp::Other, 5},   {EBADF, DosOp::Other, 6},
      {ENOMEM, DosOp::Other, 8},  {EXDEV, DosOp::Other, 17},  {EROFS, DosOp::Write, 19},
      {ENXIO, DosOp::Read, 21},   {ENOMEDIUM, DosOp::Other, 21}, {EIO, DosOp::Write, 29},
      {EIO, DosOp::Read, 30},     {EIO, DosOp::Other, 31},    {EAGAIN, DosOp::Other, 33},
      {ENOSPC, DosOp::Write, 39}, {EDQUOT, DosOp::Write, 39}, {EEXIST, DosOp::Other, 80},
      {EINVAL, DosOp::Other, 87}, {ENOTEMPTY, DosOp::Other, 5}, {EOVERFLOW, DosOp::Other, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostErrno);
    EXPECT_EQ(DosErrorFromErrno(c.hostErrno, c.op), c.dos);
  }
  for (int code : {19, 21, 29, 30, 31}) EXPECT_TRUE(IsCriticalDosError(code));
  for (int code : {2, 5, 32, 39, 80}) EXPECT_FALSE(IsCriticalDosError(code));
}

TEST_F(DosFsTest, SharingModesBetweenOpenDescriptions) {
  WriteHost("S.DAT", "data");
  struct Case {
    unsigned first, second;
    int result;
  } cases[] = {
      {DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, DOS_ACCESS_READ | DOS_SHARE_DENY_NONE, DOSERR_NONE},
      {DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, DOS_ACCESS_READ_WRITE, DOSERR_SHARING_VIOLATION},
      {DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, DOS_ACCESS_WRITE, DOSERR_SHARING_VIOLATION},
      {DOS_ACCESS_READ_WRITE | DOS_SHARE_DENY_ALL, DOS_ACCESS_READ, DOSERR_SHARING_VIOLATION},
      {DOS_ACCESS_READ, DOS_ACCESS_READ_WRITE | DOS_SHARE_DENY_ALL, DOSERR_SHARING_VIOLATION},
      {DOS_ACCESS_READ_WRITE, DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, DOSERR_SHARING_VIOLATION},
      {DOS_ACCESS_READ, DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, DOSERR_NONE},
      {DOS_ACCESS_READ | DOS_SHARE_DENY_READ, DOS_ACCESS_WRITE, DOSERR_NONE},
      {DOS_ACCESS_READ_WRITE, DOS_ACCESS_READ_WRITE, DOSERR_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    DosHandle a, b;
    ASSERT_EQ(DosOpen("S.DAT", c.first, &a), DOSERR_NONE);
    EXPECT_EQ(DosOpen("S.DAT", c.second, &b), c.result);
    if (c.result == DOSERR_NONE) {
      EXPECT_EQ(DosClose(b), DOSERR_NONE);
    }
    EXPECT_EQ(DosClose(a), DOSERR_NONE);
    // Once the first is closed, the second open works.
    ASSERT_EQ(DosOpen("S.DAT", c.second, &b), DOSERR_NONE);
    EXPECT_EQ(DosClose(b), DOSERR_NONE);
  }
  DosHandle a, b;
  ASSERT_EQ(DosCreate("N.DAT", 0, &a, DOS_SHARE_DENY_ALL), DOSERR_NONE);
  EXPECT_EQ(DosOpen("N.DAT", DOS_ACCESS_READ, &b), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(DosClose(a), DOSERR_NONE);
  // Creating over a protected file is refused before anything is lost.
  ASSERT_EQ(DosOpen("S.DAT", DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, &a), DOSERR_NONE);
  EXPECT_EQ(DosCreate("S.DAT", 0, &b), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(ReadHost("S.DAT"), "data");
  EXPECT_EQ(DosClose(a), DOSERR_NONE);
}

// Every pair of modes against the rule: an open conflicts with another
// when either denies what the other wants.
TEST_F(DosFsTest, SharingModesFollowTheDenyRuleForEveryPair) {
  WriteHost("M.DAT", "data");
  const unsigned accesses[] = {DOS_ACCESS_READ, DOS_ACCESS_WRITE, DOS_ACCESS_READ_WRITE};
  const unsigned shares[] = {DOS_SHARE_COMPAT, DOS_SHARE_DENY_ALL, DOS_SHARE_DENY_WRITE,
                             DOS_SHARE_DENY_READ, DOS_SHARE_DENY_NONE};
  struct Mode {
    unsigned bits;
    bool reads, writes, deniesRead, deniesWrite;
  };
  std::vector<Mode> modes;
  for (unsigned a : accesses)
    for (unsigned s : shares)
      modes.push_back({a | s, a != DOS_ACCESS_WRITE, a != DOS_ACCESS_READ,
                       s == DOS_SHARE_DENY_ALL || s == DOS_SHARE_DENY_READ,
                       s == DOS_SHARE_DENY_ALL || s == DOS_SHARE_DENY_WRITE});
  for (const Mode& first : modes)
    for (const Mode& second : modes) {
      SCOPED_TRACE(std::to_string(first.bits) + " then " + std::to_string(second.bits));
      bool conflict = (first.reads && second.deniesRead) || (first.writes && second.deniesWrite) ||
                      (second.reads && first.deniesRead) || (second.writes && first.deniesWrite);
      DosHandle a, b;
      ASSERT_EQ(DosOpen("M.DAT", first.bits, &a), DOSERR_NONE);
      int err = DosOpen("M.DAT", second.bits, &b);
      EXPECT_EQ(err, conflict ? DOSERR_SHARING_VIOLATION : DOSERR_NONE);
      if (err == DOSERR_NONE) {
        EXPECT_EQ(DosClose(b), DOSERR_NONE);
      }
      EXPECT_EQ(DosClose(a), DOSERR_NONE);
    }
}

// A new file is made exclusively and takes its markers without asking
// about others; one that exists is checked, also when it appeared between
// our look and our open.
TEST_F(DosFsTest, CreatedFilesTakeTheirSharingMarkers) {
  DosHandle a, b;
  ASSERT_EQ(DosCreate("NEW.DAT", 0, &a, DOS_SHARE_DENY_ALL), DOSERR_NONE);
  EXPECT_EQ(DosOpen("NEW.DAT", DOS_ACCESS_READ, &b), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(DosCreate("NEW.DAT", 0, &b), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(DosClose(a), DOSERR_NONE);
  // Known to the listing as missing, but there on the host.
  EXPECT_EQ(Find("LATE.DAT", 0), Names{});
  WriteHost("LATE.DAT", "late");
  ASSERT_EQ(DosOpen("LATE.DAT", DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, &a), DOSERR_NONE);
  EXPECT_EQ(DosCreate("LATE.DAT", 0, &b), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(ReadHost("LATE.DAT"), "late");
  EXPECT_EQ(DosClose(a), DOSERR_NONE);
  ASSERT_EQ(DosCreate("LATE.DAT", 0, &b), DOSERR_NONE);
  EXPECT_EQ(DosClose(b), DOSERR_NONE);
  EXPECT_EQ(ReadHost("LATE.DAT"), "");
  EXPECT_EQ(Find("*.DAT", 0), (Names{"LATE.DAT", "NEW.DAT"}));
}

TEST_F(DosFsTest, SharingModesBetweenProcesses) {
  WriteHost("P.DAT", "data");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);  // so that a parent that fails early ends the child too
    DosHandle h;
    char c = DosOpen("P.DAT", DOS_ACCESS_READ | DOS_SHARE_DENY_WRITE, &h) == DOSERR_NONE ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  DosHandle h;
  EXPECT_EQ(DosOpen("P.DAT", DOS_ACCESS_READ_WRITE, &h), DOSERR_SHARING_VIOLATION);
  EXPECT_EQ(DosOpen("P.DAT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The other process has ended: its protection went with it.
  ASSERT_EQ(DosOpen("P.DAT", DOS_ACCESS_READ_WRITE, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(DosFsTest, ReadWriteSeekTruncate) {
  DosHandle h;
  ASSERT_EQ(DosCreate("F.BIN", 0, &h), DOSERR_NONE);
  uint32_t n = 0, pos = 0;
  ASSERT_EQ(DosWrite(h, "0123456789", 10, &n), DOSERR_NONE);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(DosSeek(h, 4, DOS_SEEK_SET, &pos), DOSERR_NONE);
  EXPECT_EQ(pos, 4u);
  ASSERT_EQ(DosWrite(h, nullptr, 0, &n), DOSERR_NONE);  // cuts the file here
  uint32_t len = 0;
  ASSERT_EQ(DosFileLength(h, &len), DOSERR_NONE);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(DosSeek(h, -1, DOS_SEEK_END, &pos), DOSERR_NONE);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(DosSeek(h, -10, DOS_SEEK_CUR, &pos), DOSERR_SEEK);
  EXPECT_EQ(DosSeek(h, 0x100000000LL, DOS_SEEK_SET, &pos), DOSERR_SEEK);
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_CUR, &pos), DOSERR_NONE);
  EXPECT_EQ(pos, 3u);  // a refused seek leaves the position
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_SET), DOSERR_NONE);
  char buf[20];
  ASSERT_EQ(DosRead(h, buf, sizeof buf, &n), DOSERR_NONE);
  EXPECT_EQ(std::string(buf, n), "0123");
  ASSERT_EQ(DosRead(h, buf, sizeof buf, &n), DOSERR_NONE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(DosCommit(h), DOSERR_NONE);
  // Files end at 4 GiB - 1: a write across that point stores what fits.
  ASSERT_EQ(DosSeek(h, 0xFFFFFFF0LL, DOS_SEEK_SET, &pos), DOSERR_NONE);
  char big[32] = {};
  ASSERT_EQ(DosWrite(h, big, sizeof big, &n), DOSERR_NONE);
  EXPECT_EQ(n, 15u);
  ASSERT_EQ(DosWrite(h, big, 1, &n), DOSERR_NONE);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(DosFileLength(h, &len), DOSERR_NONE);
  EXPECT_EQ(len, 0xFFFFFFFFu);
  ASSERT_EQ(DosSeek(h, 4, DOS_SEEK_SET), DOSERR_NONE);
  ASSERT_EQ(DosWrite(h, nullptr, 0, &n), DOSERR_NONE);
  EXPECT_EQ(DosHandlePath(h), Host("F.BIN"));
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(DosRead(h, buf, 1, &n), DOSERR_INVALID_HANDLE);
  EXPECT_EQ(DosClose(h), DOSERR_INVALID_HANDLE);

  // Creating truncates, and keeps the existing entry's host name.
  WriteHost("lower.txt", "old contents");
  ASSERT_EQ(DosCreate("LOWER.TXT", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("lower.txt"), "");
  EXPECT_FALSE(HostExists("LOWER.TXT"));
  EXPECT_EQ(DosCreateNew("LOWER.TXT", 0, &h), DOSERR_FILE_EXISTS);
  ASSERT_EQ(DosCreateNew("FRESH.TMP", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  struct stat st;
  ASSERT_EQ(stat(Host("FRESH.TMP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DosOpen("NONE.TXT", DOS_ACCESS_READ, &h), DOSERR_FILE_NOT_FOUND);
  EXPECT_EQ(DosOpen("F.BIN", 0x07, &h), DOSERR_INVALID_ACCESS);
}

// Two handles on one file keep their own positions through reads, writes,
// seeks, refused seeks and cuts; a model file says what each must see.
TEST_F(DosFsTest, PositionsOfHandlesMatchAModel) {
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  if (const char* v = std::getenv("KRX_TEST_SEED")) seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  SCOPED_TRACE("KRX_TEST_SEED=" + std::to_string(seed));
  std::srand(seed);
  DosHandle h[2];
  ASSERT_EQ(DosCreate("POS.DAT", 0, &h[0]), DOSERR_NONE);
  ASSERT_EQ(DosOpen("POS.DAT", DOS_ACCESS_READ_WRITE, &h[1]), DOSERR_NONE);
  std::string model;
  long long pos[2] = {0, 0};
  for (int step = 0; step < 400; ++step) {
    int which = std::rand() % 2;
    DosHandle hd = h[which];
    long long& p = pos[which];
    SCOPED_TRACE("step " + std::to_string(step));
    switch (std::rand() % 6) {
      case 0: {  // write
        std::string data(static_cast<size_t>(std::rand() % 50 + 1), static_cast<char>('a' + step % 26));
        uint32_t n = 0;
        ASSERT_EQ(DosWrite(hd, data.data(), static_cast<uint32_t>(data.size()), &n), DOSERR_NONE);
        ASSERT_EQ(n, data.size());
        if (model.size() < static_cast<size_t>(p) + n) model.resize(static_cast<size_t>(p) + n, '\0');
        model.replace(static_cast<size_t>(p), n, data);
        p += n;
        break;
      }
      case 1: {  // read
        char buf[64];
        uint32_t want = static_cast<uint32_t>(std::rand() % 64), got = 0;
        ASSERT_EQ(DosRead(hd, buf, want, &got), DOSERR_NONE);
        size_t avail = static_cast<size_t>(p) < model.size() ? model.size() - static_cast<size_t>(p) : 0;
        ASSERT_EQ(got, std::min<size_t>(want, avail));
        ASSERT_EQ(std::string(buf, got), model.substr(std::min(model.size(), static_cast<size_t>(p)), got));
        p += got;
        break;
      }
      case 2: {  // seek from the start, the current position or the end
        int whence = std::rand() % 3;
        long long offset = std::rand() % 200 - 60;
        long long base = whence == DOS_SEEK_SET ? 0 : whence == DOS_SEEK_CUR ? p
                                                                           : static_cast<long long>(model.size());
        long long target = base + offset;
        uint32_t at = 0;
        int err = DosSeek(hd, offset, whence, &at);
        if (target < 0) {
          ASSERT_EQ(err, DOSERR_SEEK);
        } else {
          ASSERT_EQ(err, DOSERR_NONE);
          ASSERT_EQ(at, target);
          p = target;
        }
        break;
      }
      case 3: {  // a seek past 4 GiB is refused and leaves the position
        ASSERT_EQ(DosSeek(hd, 0x100000000LL + std::rand() % 10, std::rand() % 2 ? DOS_SEEK_SET : DOS_SEEK_CUR),
                  DOSERR_SEEK);
        uint32_t at = 0;
        ASSERT_EQ(DosSeek(hd, 0, DOS_SEEK_CUR, &at), DOSERR_NONE);
        ASSERT_EQ(at, p);
        break;
      }
      case 4: {  // a zero-byte write cuts (or extends) the file at the position
        uint32_t n = 0;
        ASSERT_EQ(DosWrite(hd, nullptr, 0, &n), DOSERR_NONE);
        model.resize(static_cast<size_t>(p), '\0');
        break;
      }
      default: {  // the length and the host agree with the model
        uint32_t len = 0;
        ASSERT_EQ(DosFileLength(hd, &len), DOSERR_NONE);
        ASSERT_EQ(len, model.size());
        ASSERT_EQ(lseek(hd, 0, SEEK_CUR), p);
        break;
      }
    }
  }
  EXPECT_EQ(DosClose(h[0]), DOSERR_NONE);
  EXPECT_EQ(DosClose(h[1]), DOSERR_NONE);
  EXPECT_EQ(ReadHost("POS.DAT"), model);
}

// A short write (a full disk) and a failed read move the position by what
// really happened.
TEST_F(DosFsTest, PositionAfterShortWritesAndFailedCalls) {
  DosHandle h;
  ASSERT_EQ(DosCreate("SHORT.DAT", 0, &h), DOSERR_NONE);
  ArmFault(FaultKind::Write, 1, ENOSPC);
  uint32_t n = 0, at = 0;
  ASSERT_EQ(DosWrite(h, "0123456789", 10, &n), DOSERR_NONE);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_CUR, &at), DOSERR_NONE);
  EXPECT_EQ(at, 5u);
  ArmFault(FaultKind::Read, 1, EIO);
  ASSERT_EQ(DosSeek(h, 1, DOS_SEEK_SET), DOSERR_NONE);
  char buf[8];
  EXPECT_EQ(DosRead(h, buf, sizeof buf, &n), DOSERR_READ_FAULT);
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_CUR, &at), DOSERR_NONE);
  EXPECT_EQ(at, 1u);
  ArmFault(FaultKind::Seek, 1, EIO);
  EXPECT_EQ(DosSeek(h, 3, DOS_SEEK_SET), DOSERR_GENERAL_FAILURE);
  ASSERT_EQ(DosRead(h, buf, sizeof buf, &n), DOSERR_NONE);
  EXPECT_EQ(std::string(buf, n), "1234");
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
}

// A shell's ">> file" hands us an appending descriptor whose offset reads 0:
// a zero-byte write there must not empty the user's file.
TEST_F(DosFsTest, ZeroByteWriteKeepsAnAppendedFile) {
  WriteHost("log.txt", "earlier lines\n");
  int fd = open(Host("log.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  uint32_t n = 1;
  EXPECT_EQ(DosWrite(fd, nullptr, 0, &n), DOSERR_NONE);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(DosWrite(fd, "more\n", 5, &n), DOSERR_NONE);
  close(fd);
  EXPECT_EQ(ReadHost("log.txt"), "earlier lines\nmore\n");
}

TEST_F(DosFsTest, DirectoriesRenameDelete) {
  ASSERT_EQ(DosMakeDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_TRUE(HostExists("NEWDIR"));
  EXPECT_EQ(DosMakeDirectory("newdir"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosMakeDirectory("NO\\SUCH"), DOSERR_PATH_NOT_FOUND);
  WriteHost("NEWDIR/IN.TXT");
  EXPECT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_ACCESS_DENIED);  // not empty
  EXPECT_EQ(DosDelete("NEWDIR"), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosRename("NEWDIR\\IN.TXT", "OUT.TXT"), DOSERR_NONE);  // moves too
  EXPECT_TRUE(HostExists("OUT.TXT"));
  ASSERT_EQ(DosChangeDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_EQ(DosRemoveDirectory("."), DOSERR_CURRENT_DIRECTORY);
  ASSERT_EQ(DosChangeDirectory(".."), DOSERR_NONE);
  ASSERT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("NEWDIR"));
  EXPECT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_PATH_NOT_FOUND);

  WriteHost("KEEP.TXT", "keep");
  EXPECT_EQ(DosRename("OUT.TXT", "keep.txt"), DOSERR_ACCESS_DENIED);  // never replaces
  EXPECT_EQ(ReadHost("KEEP.TXT"), "keep");
  EXPECT_EQ(DosRename("MISSING", "X"), DOSERR_FILE_NOT_FOUND);
  ASSERT_EQ(DosRename("OUT.TXT", "out.txt"), DOSERR_NONE);  // a change of case only
  EXPECT_TRUE(HostExists("out.txt"));
  EXPECT_FALSE(HostExists("OUT.TXT"));
  ASSERT_EQ(chmod(Host("KEEP.TXT").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Host("out.txt").c_str(), 0600), 0);
  ASSERT_EQ(DosReplaceFile("out.txt", "KEEP.TXT"), DOSERR_NONE);
  EXPECT_EQ(ReadHost("KEEP.TXT"), "x");
  struct stat st;
  ASSERT_EQ(stat(Host("KEEP.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's permissions
  EXPECT_FALSE(HostExists("out.txt"));
  // A work file (owner-only) that becomes a new file gets a plain create's bits.
  WriteHost("work.tmp", "new");
  ASSERT_EQ(chmod(Host("work.tmp").c_str(), 0600), 0);
  const mode_t mask = umask(022);
  ASSERT_EQ(DosReplaceFile("WORK.TMP", "FRESH.KRX"), DOSERR_NONE);
  umask(mask);
  ASSERT_EQ(stat(Host("FRESH.KRX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(DosSyncDirectoryOf("KEEP.TXT"), DOSERR_NONE);
  ASSERT_EQ(DosDelete("keep.txt"), DOSERR_NONE);
  EXPECT_EQ(DosDelete("keep.txt"), DOSERR_FILE_NOT_FOUND);
  ASSERT_EQ(DosDelete("FRESH.KRX"), DOSERR_NONE);
  EXPECT_EQ(Find("*.*", 0x37), (Names{".", ".."}));
}

TEST_F(DosFsTest, SymbolicLinksFifosAndDevices) {
  WriteHost("target.txt", "real");
  MakeHostDir("realdir");
  WriteHost("realdir/INSIDE.TXT");
  ASSERT_EQ(symlink("target.txt", Host("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("realdir", Host("LINKDIR").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Host("DANGLING").c_str()), 0);
  ASSERT_EQ(mkfifo(Host("FIFO").c_str(), 0644), 0);
  // Links to files are files; linked directories, FIFOs and dangling links
  // are not in the view.
  EXPECT_EQ(Find("*.*", 0x37), (Names{".", "..", "LINK.TXT", "REALDIR", "TARGET.TXT"}));
  DosHandle h;
  ASSERT_EQ(DosOpen("LINK.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  char buf[8];
  uint32_t n = 0;
  ASSERT_EQ(DosRead(h, buf, sizeof buf, &n), DOSERR_NONE);
  EXPECT_EQ(std::string(buf, n), "real");
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_NE(DosOpen("FIFO", DOS_ACCESS_READ, &h), DOSERR_NONE);  // never blocks
  EXPECT_NE(DosCreate("FIFO", 0, &h), DOSERR_NONE);
  // A link named on purpose is still followed, in any case.
  EXPECT_EQ(Find("LINKDIR\\*.*", 0), (Names{"INSIDE.TXT"}));
  ASSERT_EQ(symlink("realdir", Host("MyLink").c_str()), 0);
  DosFlushDirectoryCache();
  EXPECT_EQ(Find("MYLINK\\*.*", 0), (Names{"INSIDE.TXT"}));
  std::string host;
  ASSERT_EQ(DosToHostPath("MYLINK\\INSIDE.TXT", &host), DOSERR_NONE);
  EXPECT_EQ(host, Host("MyLink/INSIDE.TXT"));
  EXPECT_EQ(DosDelete("MYLINK"), DOSERR_ACCESS_DENIED);
  // Creating over a link replaces the link and leaves its target alone.
  ASSERT_EQ(DosCreate("LINK.TXT", 0, &h), DOSERR_NONE);
  ASSERT_EQ(DosWrite(h, "new", 3, &n), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("target.txt"), "real");
  struct stat st;
  ASSERT_EQ(lstat(Host("LINK.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Deleting a link removes the link only.
  ASSERT_EQ(symlink("target.txt", Host("LINK2.TXT").c_str()), 0);
  DosFlushDirectoryCache();
  ASSERT_EQ(DosDelete("LINK2.TXT"), DOSERR_NONE);
  EXPECT_TRUE(HostExists("target.txt"));

  ASSERT_EQ(DosOpen("NUL", DOS_ACCESS_WRITE, &h), DOSERR_NONE);
  EXPECT_EQ(DosHandleKind(h), DeviceKind::Nul);
  uint16_t info = 0;
  ASSERT_EQ(DosDeviceInfo(h, &info), DOSERR_NONE);
  EXPECT_EQ(info & 0x84, 0x84);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_FALSE(HostExists("NUL"));
  // Only the bare device name is a device: NUL.TXT and a name in a directory
  // are files, so a host file called con is archived and extracted as one.
  ASSERT_EQ(DosCreate("REALDIR\\con", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosHandleKind(h), DeviceKind::FileOrPipe);
  ASSERT_EQ(DosWrite(h, "file", 4, &n), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("realdir/con"), "file");
  ASSERT_EQ(DosOpen("REALDIR\\CON", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosHandleKind(h), DeviceKind::FileOrPipe);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  ASSERT_EQ(DosCreate("NUL.TXT", 0, &h), DOSERR_NONE);
  ASSERT_EQ(DosWrite(h, "kept", 4, &n), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("NUL.TXT"), "kept");
  EXPECT_EQ(DosOpen("PRN", DOS_ACCESS_WRITE, &h), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosOpen("CON", DOS_ACCESS_WRITE, &h), DOSERR_NONE);  // terminal or stdout
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  DosDiskFree space;
  ASSERT_EQ(DosGetDiskFreeOf("REALDIR\\NEW.TXT", &space), DOSERR_NONE);
  EXPECT_GT(space.bytesPerCluster, 0u);
  EXPECT_EQ(space.freeBytes, space.freeClusters * space.bytesPerCluster);
  EXPECT_EQ(DosGetDiskFreeOf("NODIR\\X", &space), DOSERR_PATH_NOT_FOUND);

  ASSERT_EQ(DosOpen("TARGET.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosHandleKind(h), DeviceKind::FileOrPipe);
  ASSERT_EQ(DosDeviceInfo(h, &info), DOSERR_NONE);
  EXPECT_EQ(info & 0x80, 0);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(DosHandleKind(fds[1]), DeviceKind::FileOrPipe);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(DosFsTest, CacheSeesOutsideChanges) {
  WriteHost("ONE.TXT");
  EXPECT_EQ(Find("*.*", 0), (Names{"ONE.TXT"}));
  DelayMilliseconds(40);
  EXPECT_EQ(Find("*.*", 0), (Names{"ONE.TXT"}));  // now a settled listing
  WriteHost("TWO.TXT");
  EXPECT_EQ(Find("*.*", 0), (Names{"ONE.TXT", "TWO.TXT"}));
  // Our own changes show at once.
  DosHandle h;
  ASSERT_EQ(DosCreate("THREE.TXT", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  ASSERT_EQ(DosDelete("ONE.TXT"), DOSERR_NONE);
  EXPECT_EQ(Find("*.*", 0), (Names{"THREE.TXT", "TWO.TXT"}));
}

// --- Faults and critical errors ---------------------------------------------

// Reads a whole file through the DOS view ("" when it does not open).
std::string ReadDos(const std::string& dosPath) {
  DosHandle h;
  if (DosOpen(dosPath, DOS_ACCESS_READ, &h) != DOSERR_NONE) return "";
  char buf[64];
  uint32_t got = 0;
  std::string text;
  while (DosRead(h, buf, sizeof buf, &got) == DOSERR_NONE && got > 0) text.append(buf, got);
  DosClose(h);
  return text;
}

// Another process moves, replaces and removes directories and files that
// the kept listings still show; every later call sees the tree as it is.
TEST_F(DosFsTest, KeptListingsFollowChangesMadeByOthers) {
  MakeHostDir("SUB");
  MakeHostDir("SUB/DEEP");
  WriteHost("SUB/DEEP/A.TXT", "one");
  ASSERT_EQ(ReadDos("SUB\\DEEP\\A.TXT"), "one");
  ASSERT_EQ(ReadDos(Host("SUB/DEEP/A.TXT").insert(0, "C:")), "one");
  // Renamed away: the old path is gone, the new one works.
  ASSERT_EQ(std::system(("mv '" + Host("SUB") + "' '" + Host("MOVED") + "'").c_str()), 0);
  DosHandle h;
  EXPECT_EQ(DosOpen("SUB\\DEEP\\A.TXT", DOS_ACCESS_READ, &h), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(DosOpen(Host("SUB/DEEP/A.TXT").insert(0, "C:"), DOS_ACCESS_READ, &h), DOSERR_PATH_NOT_FOUND);
  unsigned attrs = 0;
  EXPECT_EQ(DosGetAttributes("SUB\\DEEP\\A.TXT", &attrs), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadDos("MOVED\\DEEP\\A.TXT"), "one");
  // Replaced by a new tree whose names differ in case only.
  MakeHostDir("SUB");
  MakeHostDir("SUB/deep");
  WriteHost("SUB/deep/a.txt", "two");
  EXPECT_EQ(ReadDos("SUB\\DEEP\\A.TXT"), "two");
  EXPECT_EQ(ReadDos(Host("SUB/DEEP/A.TXT").insert(0, "C:")), "two");
  DosEntryInfo info;
  ASSERT_EQ(DosLookup("SUB\\DEEP\\A.TXT", &info), DOSERR_NONE);
  EXPECT_EQ(info.hostPath, Host("SUB/deep/a.txt"));
  EXPECT_EQ(Find("SUB\\DEEP\\*.*", 0), (Names{info.shortName}));
  // A directory turned into a file, and a file removed.
  ASSERT_EQ(std::system(("rm -r '" + Host("SUB/deep") + "'").c_str()), 0);
  WriteHost("SUB/deep", "now a file");
  EXPECT_EQ(DosOpen("SUB\\DEEP\\A.TXT", DOS_ACCESS_READ, &h), DOSERR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadDos("SUB\\DEEP"), "now a file");
  ASSERT_EQ(unlink(Host("MOVED/DEEP/A.TXT").c_str()), 0);
  EXPECT_EQ(DosDelete("MOVED\\DEEP\\A.TXT"), DOSERR_FILE_NOT_FOUND);
  EXPECT_EQ(DosSetPathTime("MOVED\\DEEP\\A.TXT", DOS_DATETIME_MIN), DOSERR_FILE_NOT_FOUND);
  // A file created where a kept listing showed one that has gone.
  WriteHost("MOVED/DEEP/B.TXT", "b");
  ASSERT_EQ(ReadDos("MOVED\\DEEP\\B.TXT"), "b");
  ASSERT_EQ(unlink(Host("MOVED/DEEP/B.TXT").c_str()), 0);
  ASSERT_EQ(DosCreateNew("MOVED\\DEEP\\B.TXT", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_TRUE(HostExists("MOVED/DEEP/B.TXT"));
}

// The current directory changed without us (a test's chdir), renamed by
// another process, or replaced by a new directory that may get the old
// one's inode number: relative names always mean the directory we are in.
TEST_F(DosFsTest, RelativeNamesFollowTheCurrentDirectory) {
  MakeHostDir("ONE");
  MakeHostDir("TWO");
  WriteHost("ONE/F.TXT", "one");
  WriteHost("TWO/F.TXT", "two");
  ASSERT_EQ(chdir(Host("ONE").c_str()), 0);
  EXPECT_EQ(ReadDos("F.TXT"), "one");
  ASSERT_EQ(chdir(Host("TWO").c_str()), 0);
  EXPECT_EQ(ReadDos("F.TXT"), "two");
  std::string dir;
  ASSERT_EQ(DosGetCurrentDirectory(0, &dir), DOSERR_NONE);
  EXPECT_EQ(dir.substr(dir.rfind('\\') + 1), "TWO");
  // Renamed while we are in it, and changed there, so that its listing is
  // read again.
  ASSERT_EQ(rename(Host("TWO").c_str(), Host("THREE").c_str()), 0);
  WriteHost("THREE/OTHER.TXT");
  EXPECT_EQ(ReadDos("F.TXT"), "two");
  DosHandle h;
  ASSERT_EQ(DosCreate("G.TXT", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_TRUE(HostExists("THREE/G.TXT"));
  // Directories made and removed one after another, entered each time.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::string name = "R" + std::to_string(i);
    MakeHostDir(name);
    WriteHost(name + "/F.TXT", name);
    ASSERT_EQ(chdir(Host(name).c_str()), 0);
    EXPECT_EQ(ReadDos("F.TXT"), name);
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    ASSERT_EQ(std::system(("rm -r '" + Host(name) + "'").c_str()), 0);
  }
  // Our own change of directory, then an outside one back; checked and
  // kept resolution agree on where we are.
  ASSERT_EQ(DosChangeDirectory("ONE"), DOSERR_NONE);
  EXPECT_EQ(ReadDos("F.TXT"), "one");
  ASSERT_EQ(chdir(Host("THREE").c_str()), 0);
  EXPECT_EQ(ReadDos("F.TXT"), "two");
  ASSERT_EQ(DosMakeDirectory("NEW"), DOSERR_NONE);
  ASSERT_EQ(DosCreate("NEW\\H.TXT", 0, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  ASSERT_EQ(chdir(Host("ONE").c_str()), 0);
  ASSERT_EQ(DosMakeDirectory("NEW"), DOSERR_NONE);
  EXPECT_EQ(ReadDos("F.TXT"), "one");
  EXPECT_TRUE(HostExists("THREE/NEW/H.TXT"));
  EXPECT_TRUE(HostExists("ONE/NEW"));
}

// In a call sequence a directory checked once is not asked about again,
// but whatever others change still ends right: a path renamed away fails
// and the next call sees the new one, the current directory may move, and
// a name that turns up after the check is looked at before it is written
// (a link at it is replaced, never written through).
TEST_F(DosFsTest, CallSequencesFollowChangesMadeByOthers) {
  MakeHostDir("SUB");
  WriteHost("SUB/A.TXT", "one");
  WriteHost("TARGET.TXT", "keep");
  DosHandle h;
  uint32_t n = 0;
  {
    DosCallSequence calls;
    EXPECT_EQ(ReadDos("SUB\\A.TXT"), "one");
    ASSERT_EQ(rename(Host("SUB").c_str(), Host("MOVED").c_str()), 0);
    EXPECT_EQ(DosOpen("SUB\\A.TXT", DOS_ACCESS_READ, &h), DOSERR_PATH_NOT_FOUND);
    EXPECT_EQ(ReadDos("MOVED\\A.TXT"), "one");
  }
  {
    DosCallSequence calls;
    DosEntryInfo info;
    ASSERT_EQ(DosLookup("NEW.TXT", &info), DOSERR_FILE_NOT_FOUND);
    ASSERT_EQ(DosLookup("LINK.TXT", &info), DOSERR_FILE_NOT_FOUND);
    WriteHost("NEW.TXT", "other");
    ASSERT_EQ(symlink(Host("TARGET.TXT").c_str(), Host("LINK.TXT").c_str()), 0);
    ASSERT_EQ(DosCreate("LINK.TXT", 0, &h), DOSERR_NONE);
    ASSERT_EQ(DosWrite(h, "new", 3, &n), DOSERR_NONE);
    EXPECT_EQ(DosClose(h), DOSERR_NONE);
    EXPECT_EQ(ReadHost("TARGET.TXT"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(Host("LINK.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadDos("LINK.TXT"), "new");
    EXPECT_EQ(DosCreateNew("NEW.TXT", 0, &h), DOSERR_FILE_EXISTS);
    EXPECT_EQ(ReadHost("NEW.TXT"), "other");
  }
  MakeHostDir("ONE");
  WriteHost("ONE/F.TXT", "f");
  ASSERT_EQ(chdir(Host("ONE").c_str()), 0);
  {
    DosCallSequence calls;
    EXPECT_EQ(ReadDos("F.TXT"), "f");
    ASSERT_EQ(rename(Host("ONE").c_str(), Host("TWO").c_str()), 0);
    EXPECT_EQ(ReadDos("F.TXT"), "f");
    ASSERT_EQ(DosCreate("G.TXT", 0, &h), DOSERR_NONE);
    EXPECT_EQ(DosClose(h), DOSERR_NONE);
    EXPECT_TRUE(HostExists("TWO/G.TXT"));
    // Our own change of directory counts at once.
    ASSERT_EQ(DosChangeDirectory(".."), DOSERR_NONE);
    EXPECT_EQ(ReadDos("MOVED\\A.TXT"), "one");
  }
}

// A file that replaces another takes the name the host has now, also when
// another process renamed the old one (a change of case) since we looked.
TEST_F(DosFsTest, ReplaceFindsATargetRenamedBehindUs) {
  MakeHostDir("SUB");
  WriteHost("SUB/a.txt", "old");
  WriteHost("SUB/NEW.TMP", "new");
  ASSERT_EQ(ReadDos("SUB\\A.TXT"), "old");
  DelayMilliseconds(40);  // a settled listing, kept on trust
  ASSERT_EQ(ReadDos("SUB\\NEW.TMP"), "new");
  ASSERT_EQ(rename(Host("SUB/a.txt").c_str(), Host("SUB/A.TXT").c_str()), 0);
  ASSERT_EQ(DosReplaceFile("SUB\\NEW.TMP", "SUB\\a.txt"), DOSERR_NONE);
  EXPECT_EQ(ReadHost("SUB/A.TXT"), "new");
  EXPECT_FALSE(HostExists("SUB/a.txt"));
  EXPECT_FALSE(HostExists("SUB/NEW.TMP"));
}

// A question (a key read) or a program run inside a sequence ends what it
// checked: a file made meanwhile is found afterwards.
TEST_F(DosFsTest, KeyReadsAndProgramsEndWhatASequenceChecked) {
  DosCallSequence calls;
  DosEntryInfo info;
  ASSERT_EQ(DosLookup("LATE.TXT", &info), DOSERR_FILE_NOT_FOUND);
  WriteHost("LATE.TXT");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\n", 1), 1);
  close(fds[1]);
  const int savedIn = dup(0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  ConReadKey();  // Enter, or the end of input when an earlier test used it up
  ASSERT_EQ(dup2(savedIn, 0), 0);
  close(savedIn);
  EXPECT_EQ(DosLookup("LATE.TXT", &info), DOSERR_NONE);

  ASSERT_EQ(DosLookup("CHILD.TXT", &info), DOSERR_FILE_NOT_FOUND);
  SpawnRequest r;
  r.hostProgram = "/bin/sh";
  r.args = {"sh", "-c", "echo x > CHILD.TXT"};
  uint16_t result = 0xFFFF;
  ASSERT_EQ(SpawnAndWait(r, &result), DOSERR_NONE);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(DosLookup("CHILD.TXT", &info), DOSERR_NONE);
}

// An injected "not found" is the fault asked for: the call fails once and
// is not repeated as a stale listing would be.
TEST_F(DosFsTest, InjectedNotFoundIsNotRepeated) {
  MakeHostDir("SUB");
  WriteHost("SUB/A.TXT", "a");
  ASSERT_EQ(ReadDos("SUB\\A.TXT"), "a");
  struct Case {
    FaultKind kind;
    std::function<int()> call;
  } cases[] = {
      {FaultKind::Open, [] { DosHandle x; return DosOpen("SUB\\A.TXT", DOS_ACCESS_READ, &x); }},
      {FaultKind::GetAttr, [] { unsigned a; return DosGetAttributes("SUB\\A.TXT", &a); }},
      {FaultKind::GetTime, [] { uint32_t t; return DosGetPathTime("SUB\\A.TXT", &t); }},
      {FaultKind::SetTime, [] { return DosSetPathTime("SUB\\A.TXT", DOS_DATETIME_MIN); }},
      {FaultKind::Delete, [] { return DosDelete("SUB\\A.TXT"); }},
      {FaultKind::Create, [] { DosHandle x; return DosCreate("SUB\\A.TXT", 0, &x); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultKindName(c.kind));
    ClearFaults();
    ArmFault(c.kind, 1, ENOENT);
    EXPECT_EQ(c.call(), DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(FaultCallCount(c.kind), 1u);
  }
  EXPECT_EQ(ReadHost("SUB/A.TXT"), "a");
}

TEST_F(DosFsTest, InjectedFaultsFailTheChosenCall) {
  WriteHost("A.TXT");
  DosHandle h;
  ArmFault(FaultKind::Open, 2, EACCES);
  ASSERT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);

  // A full disk: the write stores half and reports no error.
  ASSERT_EQ(DosCreate("B.TXT", 0, &h), DOSERR_NONE);
  ArmFault(FaultKind::Write, 1, ENOSPC, false, "b.txt");
  uint32_t n = 0;
  ASSERT_EQ(DosWrite(h, "12345678", 8, &n), DOSERR_NONE);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(DosWrite(h, "5678", 4, &n), DOSERR_NONE);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("B.TXT"), "12345678");

  // A rule with a path part counts only matching calls; + keeps failing.
  ArmFault(FaultKind::Rename, 1, EACCES, true, "c.txt");
  WriteHost("C.TXT");
  EXPECT_EQ(DosRename("A.TXT", "A2.TXT"), DOSERR_NONE);
  EXPECT_EQ(DosRename("C.TXT", "C2.TXT"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosRename("C.TXT", "C2.TXT"), DOSERR_ACCESS_DENIED);
  EXPECT_TRUE(HostExists("C.TXT"));

  struct Case {
    FaultKind kind;
    int hostErrno;
    int dos;
    int (*call)();
  } cases[] = {
      {FaultKind::Create, EROFS, DOSERR_WRITE_PROTECTED,
       [] { DosHandle x; return DosCreate("N.TXT", 0, &x); }},
      {FaultKind::Mkdir, ENOSPC, DOSERR_DISK_FULL, [] { return DosMakeDirectory("ND"); }},
      {FaultKind::Delete, EPERM, DOSERR_ACCESS_DENIED, [] { return DosDelete("A2.TXT"); }},
      {FaultKind::SetAttr, EPERM, DOSERR_ACCESS_DENIED,
       [] { return DosSetAttributes("A2.TXT", DOS_ATTR_READ_ONLY); }},
      {FaultKind::SetTime, EPERM, DOSERR_ACCESS_DENIED,
       [] { return DosSetPathTime("A2.TXT", DOS_DATETIME_MIN); }},
      {FaultKind::Find, EIO, DOSERR_GENERAL_FAILURE,
       [] { DosFindData d; return DosFindFirst("*.*", 0, &d); }},
      {FaultKind::Chdir, EACCES, DOSERR_ACCESS_DENIED, [] { return DosChangeDirectory(".."); }},
      {FaultKind::DiskFree, EIO, DOSERR_GENERAL_FAILURE,
       [] { DosDiskFree f; return DosGetDiskFree(0, &f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultKindName(c.kind));
    ClearFaults();
    ArmFault(c.kind, 1, c.hostErrno);
    EXPECT_EQ(c.call(), c.dos);
    EXPECT_EQ(FaultCallCount(c.kind), 1u);
  }
  EXPECT_TRUE(HostExists("A2.TXT"));
  EXPECT_FALSE(HostExists("N.TXT"));

  // Find counts FindFirst and each FindNext: the third call is the second next.
  ClearFaults();
  WriteHost("B2.TXT");
  ArmFault(FaultKind::Find, 3, EIO);
  DosFindData d;
  ASSERT_EQ(DosFindFirst("*.TXT", 0, &d), DOSERR_NONE);
  ASSERT_EQ(DosFindNext(&d), DOSERR_NONE);
  EXPECT_EQ(DosFindNext(&d), DOSERR_GENERAL_FAILURE);
  EXPECT_EQ(DosFindNext(&d), DOSERR_NO_MORE_FILES);  // the search is over
}

int g_handlerCalls = 0;
CriticalErrorInfo g_lastCritical;
CriticalAnswer g_answer = CriticalAnswer::Fail;

CriticalAnswer CountingHandler(const CriticalErrorInfo& info) {
  ++g_handlerCalls;
  g_lastCritical = info;
  g_lastCritical.hostPath = {};
  return g_answer;
}

TEST_F(DosFsTest, CriticalErrorsReachTheHandler) {
  DosHandle h;
  ASSERT_EQ(DosCreate("W.TXT", 0, &h), DOSERR_NONE);
  uint32_t n = 0;
  // Without a handler a critical error is a plain failure.
  ArmFault(FaultKind::Write, 1, EIO);
  EXPECT_EQ(DosWrite(h, "ab", 2, &n), DOSERR_WRITE_FAULT);
  EXPECT_EQ(n, 0u);

  SetCriticalErrorHandler(CountingHandler);
  g_handlerCalls = 0;
  g_answer = CriticalAnswer::Retry;  // the repeated call succeeds
  ClearFaults();
  ArmFault(FaultKind::Write, 1, EIO);
  ASSERT_EQ(DosWrite(h, "ab", 2, &n), DOSERR_NONE);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(g_handlerCalls, 1);
  EXPECT_EQ(g_lastCritical.dosError, DOSERR_WRITE_FAULT);
  EXPECT_TRUE(g_lastCritical.writing);

  g_answer = CriticalAnswer::Fail;
  ClearFaults();
  ArmFault(FaultKind::Read, 1, EIO);
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_SET), DOSERR_NONE);
  char buf[4];
  EXPECT_EQ(DosRead(h, buf, 2, &n), DOSERR_READ_FAULT);
  EXPECT_EQ(g_handlerCalls, 2);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);

  struct Case {
    FaultKind kind;
    int hostErrno;
    int dos;
  } cases[] = {
      {FaultKind::Open, ENXIO, DOSERR_DRIVE_NOT_READY},
      {FaultKind::Open, ENOMEDIUM, DOSERR_DRIVE_NOT_READY},
      {FaultKind::Open, EROFS, DOSERR_WRITE_PROTECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostErrno);
    ClearFaults();
    g_handlerCalls = 0;
    ArmFault(c.kind, 1, c.hostErrno);
    EXPECT_EQ(DosOpen("W.TXT", DOS_ACCESS_READ_WRITE, &h), c.dos);
    EXPECT_EQ(g_handlerCalls, 1);
    EXPECT_EQ(g_lastCritical.dosError, c.dos);
  }
  // Plain failures never reach it.
  ClearFaults();
  g_handlerCalls = 0;
  ArmFault(FaultKind::Open, 1, EACCES);
  EXPECT_EQ(DosOpen("W.TXT", DOS_ACCESS_READ, &h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(g_handlerCalls, 0);
}


// A directory listing that cannot be read is a read fault: the handler is
// asked, Retry reads it again, Fail fails the call (never "not found", so a
// create never makes a second file beside one it could not see).
TEST_F(DosFsTest, UnreadableListingIsACriticalError) {
  WriteHost("KEPT.TXT");
  DosFlushDirectoryCache();
  SetCriticalErrorHandler(CountingHandler);
  g_handlerCalls = 0;
  g_answer = CriticalAnswer::Retry;
  ArmFault(FaultKind::ListDir, 1, EIO, false, scratch_);
  EXPECT_EQ(Find("*.*", 0), (Names{"KEPT.TXT"}));
  EXPECT_EQ(g_handlerCalls, 1);
  EXPECT_EQ(g_lastCritical.dosError, DOSERR_READ_FAULT);
  EXPECT_FALSE(g_lastCritical.writing);

  g_answer = CriticalAnswer::Fail;
  DosFindData data;
  DosHandle h;
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"find", [&] { return DosFindFirst("*.*", 0, &data); }},
      {"open", [&] { return DosOpen("KEPT.TXT", DOS_ACCESS_READ, &h); }},
      {"create", [&] { return DosCreate("NEW.TXT", 0, &h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearFaults();
    DosFlushDirectoryCache();
    g_handlerCalls = 0;
    ArmFault(FaultKind::ListDir, 1, EIO, true, scratch_);
    EXPECT_EQ(c.call(), DOSERR_READ_FAULT);
    EXPECT_GE(g_handlerCalls, 1);
  }
  EXPECT_FALSE(HostExists("NEW.TXT"));
}

// A zero-byte write never cuts a standard handle or an appending
// descriptor: they may share their offset with the shell, and cutting there
// empties the user's file.
TEST_F(DosFsTest, ZeroByteWriteCutsOnlyOwnFiles) {
  struct Case {
    const char* what;
    int flags;
    bool asStdout;
  } cases[] = {
      {"appending descriptor", O_WRONLY | O_APPEND, false},
      {"standard output", O_RDWR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHost("user.txt", "earlier lines\n");
    int fd = open(Host("user.txt").c_str(), c.flags);
    ASSERT_GE(fd, 0);
    int handle = fd, saved = -1;
    if (c.asStdout) {
      std::fflush(stdout);
      saved = dup(DOS_STDOUT);
      ASSERT_EQ(dup2(fd, DOS_STDOUT), DOS_STDOUT);
      handle = DOS_STDOUT;
    }
    uint32_t n = 1;
    EXPECT_EQ(DosWrite(handle, nullptr, 0, &n), DOSERR_NONE);
    EXPECT_EQ(n, 0u);
    if (c.asStdout) {
      ASSERT_EQ(dup2(saved, DOS_STDOUT), DOS_STDOUT);
      close(saved);
    }
    close(fd);
    EXPECT_EQ(ReadHost("user.txt"), "earlier lines\n");
  }
  // Our own handle is cut at its position, as DOS does.
  DosHandle h;
  ASSERT_EQ(DosOpen("USER.TXT", DOS_ACCESS_READ_WRITE, &h), DOSERR_NONE);
  ASSERT_EQ(DosSeek(h, 7, DOS_SEEK_SET), DOSERR_NONE);
  uint32_t n = 0;
  EXPECT_EQ(DosWrite(h, nullptr, 0, &n), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("user.txt"), "earlier");
}

// Removing a tree: links outside the view show only on request and go as
// links, leaving what they lead to untouched, so the directory empties.
TEST_F(DosFsTest, TreeRemovalTakesLinksNotTheirTargets) {
  MakeHostDir("keep");
  WriteHost("keep/PRECIOUS.TXT", "data");
  MakeHostDir("TREE");
  WriteHost("TREE/A.TXT");
  ASSERT_EQ(symlink(Host("keep").c_str(), Host("TREE/Linked Dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Host("TREE/DANGLING").c_str()), 0);
  ASSERT_EQ(symlink("A.TXT", Host("TREE/FILELINK.TXT").c_str()), 0);

  EXPECT_EQ(Find("TREE\\*.*", 0x37), (Names{".", "..", "A.TXT", "FILELINK.TXT"}));
  std::map<std::string, std::pair<bool, unsigned>> seen;  // long name -> link, attributes
  DosFindData data;
  for (int err = DosFindFirst("TREE\\*.*", 0x37 | DOS_FIND_LINKS, &data); err == DOSERR_NONE;
       err = DosFindNext(&data))
    seen[data.longName] = {data.isLink, data.attributes & DOS_ATTR_DIRECTORY};
  EXPECT_EQ(seen["A.TXT"], std::make_pair(false, 0u));
  EXPECT_EQ(seen["FILELINK.TXT"], std::make_pair(true, 0u));
  EXPECT_EQ(seen["Linked Dir"], std::make_pair(true, DOS_ATTR_DIRECTORY));
  EXPECT_EQ(seen["DANGLING"], std::make_pair(true, 0u));
  EXPECT_EQ(seen.size(), 6u);

  EXPECT_EQ(DosDeleteLink("TREE\\A.TXT"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosDeleteLink("TREE\\MISSING"), DOSERR_FILE_NOT_FOUND);
  EXPECT_EQ(DosRemoveDirectory("TREE"), DOSERR_ACCESS_DENIED);
  for (const char* link : {"TREE\\Linked Dir", "TREE\\dangling", "TREE\\FILELINK.TXT"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(DosDeleteLink(link), DOSERR_NONE);
  }
  EXPECT_EQ(DosDelete("TREE\\A.TXT"), DOSERR_NONE);
  EXPECT_EQ(DosRemoveDirectory("TREE"), DOSERR_NONE);
  EXPECT_EQ(ReadHost("keep/PRECIOUS.TXT"), "data");
}

// Two names that compete for one alias draw in a third whose first choice
// the loser then wants: the ages of all three decide, read afresh or kept.
TEST_F(DosFsTest, AliasContestsFollowAge) {
  auto [first, second] = CollidingNames();
  std::string wanted = AliasCandidate(first, 1);
  std::string third;
  for (int i = 0; third.empty(); ++i) {
    std::string name = "collide x" + std::to_string(i) + ".txt";
    if (AliasCandidate(name) == wanted) third = name;
  }
  SCOPED_TRACE(first + " / " + second + " / " + third);
  struct Case {
    std::vector<std::string> order;  // oldest first
    std::string firstAlias, thirdAlias;
  } cases[] = {
      {{second, first, third}, wanted, AliasCandidate(third, 1)},
      {{third, second, first}, AliasCandidate(first, 2), wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order.front());
    for (const std::string& name : c.order) {
      WriteHost(name);
      DelayMilliseconds(10);
    }
    DosFlushDirectoryCache();
    EXPECT_EQ(GetShortName(second).value_or(""), AliasCandidate(second));
    EXPECT_EQ(GetShortName(first).value_or(""), c.firstAlias);
    EXPECT_EQ(GetShortName(third).value_or(""), c.thirdAlias);
    for (const std::string& name : c.order) ASSERT_EQ(unlink(Host(name).c_str()), 0);
    DosFlushDirectoryCache();
  }
}

}  // namespace
}  // namespace krx::platform
