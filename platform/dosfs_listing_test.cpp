// The DOS view's names: paths, aliases, the kept listings and call
// sequences against changes made by others.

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
#include "platform/dosfs_fixture.h"

namespace krx::platform {
namespace {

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

// The host's own view: exact case, links as themselves.
TEST_F(DosFsTest, HostEntryExistsTakesTheNameExactly) {
  WriteHost("Doc.txt");
  ASSERT_EQ(symlink("gone", Host("dangling").c_str()), 0);
  EXPECT_TRUE(HostEntryExists(Host("Doc.txt")));
  EXPECT_FALSE(HostEntryExists(Host("DOC.TXT")));
  EXPECT_TRUE(HostEntryExists(Host("dangling")));
  EXPECT_FALSE(HostEntryExists(""));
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
