// Modes, times and links of host entries: never through a link, in any
// component or at the name itself.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/dosfs_fixture.h"
#include "platform/hostmeta.h"

namespace krx::platform {
namespace {

class HostMetaTest : public DosFsTest {};

TEST_F(HostMetaTest, MetaOfEntriesOutsideTheViewAndTheirLinkTargets) {
  WriteHost("plain.txt");
  ASSERT_EQ(chmod(Host("plain.txt").c_str(), 0640), 0);
  MakeHostDir("dir");
  ASSERT_EQ(symlink("dir", Host("to-dir").c_str()), 0);
  ASSERT_EQ(symlink("no/where", Host("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0600), 0);
  HostMeta m;
  ASSERT_EQ(HostGetMeta("", "plain.txt", &m), DOSERR_NONE);
  EXPECT_EQ(m.kind, HostKind::File);
  EXPECT_EQ(m.mode, 0640u);
  ASSERT_EQ(HostGetMeta(".\\", "to-dir", &m), DOSERR_NONE);
  EXPECT_EQ(m.kind, HostKind::Link);
  std::string target;
  ASSERT_EQ(HostReadLink("", "dangling", &target), DOSERR_NONE);
  EXPECT_EQ(target, "no/where");
  EXPECT_EQ(HostGetMeta("", "missing", &m), DOSERR_FILE_NOT_FOUND);
  // A name never climbs: plain.txt beside SUB is not SUB's "../plain.txt".
  MakeHostDir("sub");
  EXPECT_EQ(HostGetMeta("SUB\\", "../plain.txt", &m), DOSERR_FILE_NOT_FOUND);
  std::vector<std::pair<std::string, HostKind>> special;
  ASSERT_EQ(HostListSpecial("", &special), DOSERR_NONE);
  ASSERT_EQ(special.size(), 1u);
  EXPECT_EQ(special[0].first, "fifo");
  EXPECT_EQ(special[0].second, HostKind::Fifo);
  std::string found;
  ASSERT_EQ(HostFindName("", "PLAIN.TXT", &found), DOSERR_NONE);
  EXPECT_EQ(found, "plain.txt");
}

TEST_F(HostMetaTest, LinksAreMadeInPlaceNeverThroughALinkedDirectory) {
  MakeHostDir("real");
  MakeHostDir("outside");
  ASSERT_EQ(symlink("outside", Host("real/via").c_str()), 0);
  // A link in the directory's path: the change fails, nothing lands outside.
  EXPECT_NE(HostMakeLink("REAL\\VIA\\", "x", "anything", 0, 0, false), DOSERR_NONE);
  EXPECT_FALSE(HostExists("outside/x"));
  // A link at the name is replaced; a file only when asked; a directory never.
  ASSERT_EQ(HostMakeLink("REAL\\", "via", "elsewhere", 1000000001, 5, false), DOSERR_NONE);
  char buf[PATH_MAX] = {};
  ASSERT_GT(readlink(Host("real/via").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "elsewhere");
  struct stat st;
  ASSERT_EQ(lstat(Host("real/via").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000001);
  WriteHost("real/file", "keep");
  EXPECT_EQ(HostMakeLink("REAL\\", "file", "t", 0, 0, false), DOSERR_FILE_EXISTS);
  EXPECT_EQ(ReadHost("real/file"), "keep");
  EXPECT_EQ(HostMakeLink("REAL\\", "file", "t", 0, 0, true), DOSERR_NONE);
  EXPECT_EQ(HostMakeLink("", "outside", "t", 0, 0, true), DOSERR_FILE_EXISTS);
  // Removing takes the link itself, and only a link.
  ASSERT_EQ(symlink(Host("outside").c_str(), Host("real/up").c_str()), 0);
  WriteHost("outside/kept");
  EXPECT_EQ(HostDeleteLink("REAL\\", "up"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("real/up"));
  EXPECT_TRUE(HostExists("outside/kept"));
  EXPECT_EQ(HostDeleteLink("", "outside"), DOSERR_ACCESS_DENIED);
}

TEST_F(HostMetaTest, ModeAndTimeAreSetOnTheEntryNeverOnALinksTarget) {
  WriteHost("file");
  HostMeta m;
  m.mode = 0600;
  m.mtimeSec = 123456789;
  m.mtimeNsec = 42;
  ASSERT_EQ(HostSetMetaOf("FILE", m, HOST_SET_MODE | HOST_SET_TIME), DOSERR_NONE);
  struct stat st;
  ASSERT_EQ(lstat(Host("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  // A link to a file is in the view; its target keeps its bits.
  WriteHost("target");
  ASSERT_EQ(chmod(Host("target").c_str(), 0644), 0);
  ASSERT_EQ(symlink("target", Host("link").c_str()), 0);
  EXPECT_EQ(HostSetMetaOf("LINK", m, HOST_SET_MODE), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(stat(Host("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace krx::platform
