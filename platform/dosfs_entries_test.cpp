// Attributes, times, directories, renames, replaces and deletes.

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

// Checks attributes, file times and directory changes by mixing DOS calls with direct host calls
// such as chmod, stat and utimensat, so that what one side does must show on the other. Within a
// test the steps build on each other: files left by one are the input of the next, so their order
// matters. Steps that later ones depend on mostly use ASSERT, while plain observations use EXPECT.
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
  // Host timestamps advance in coarse ticks; the pause makes sure the chmod gets a later change
  // time than the clearing did.
  DelayMilliseconds(30);
  ASSERT_EQ(chmod(Host("A.TXT").c_str(), 0644), 0);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);

  // Read-only is the missing owner-write bit, and DOS rules follow from it.
  ASSERT_EQ(DosSetAttributes("A.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  struct stat st;
  ASSERT_EQ(stat(Host("A.TXT").c_str(), &st), 0);
  // All three write bits must be gone, not only the owner's.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE);
  // Opening for writing, creating over the file and deleting it must each be refused while it is
  // read-only.
  EXPECT_EQ(DosOpen("A.TXT", DOS_ACCESS_WRITE, &h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosCreate("A.TXT", 0, &h), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosDelete("A.TXT"), DOSERR_ACCESS_DENIED);
  // Leaving out the read-only flag must give the write permission back, or the delete below would
  // still fail.
  ASSERT_EQ(DosSetAttributes("A.TXT", DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosGetAttributes("A.TXT", &attrs), DOSERR_NONE);
  EXPECT_EQ(attrs, DOS_ATTR_ARCHIVE);
  EXPECT_EQ(DosDelete("A.TXT"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("A.TXT"));

  MakeHostDir("D");
  ASSERT_EQ(DosGetAttributes("D", &attrs), DOSERR_NONE);
  // A directory shows its own bit alone, without the archive bit that a new file has.
  EXPECT_EQ(attrs, DOS_ATTR_DIRECTORY);
  EXPECT_EQ(DosGetAttributes("MISSING", &attrs), DOSERR_FILE_NOT_FOUND);
}

TEST_F(DosFsTest, DateTimesOfFiles) {
  WriteHost("T.TXT");
  // DOS times store seconds in steps of two: 7 is kept as 3 steps and comes back as 6.
  const uint32_t stamp = PackDosDateTime(ClockTime{1996, 1, 5, 14, 3, 7});
  ASSERT_EQ(DosSetPathTime("T.TXT", stamp), DOSERR_NONE);
  uint32_t got = 0;
  // The lower-case name must find T.TXT on a host that tells the cases apart.
  ASSERT_EQ(DosGetPathTime("t.txt", &got), DOSERR_NONE);
  EXPECT_EQ(got, stamp);
  EXPECT_EQ(UnpackDosDateTime(got).second, 6);
  DosHandle h;
  // The time read through a handle must agree with the one read by path.
  ASSERT_EQ(DosOpen("T.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  ASSERT_EQ(DosGetFileTime(h, &got), DOSERR_NONE);
  EXPECT_EQ(got, stamp);
  ASSERT_EQ(DosClose(h), DOSERR_NONE);
  // Host times outside the DOS range are clamped.
  timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
  // UTIME_OMIT leaves the access time alone. The new modification time, 365 days after the start
  // of 1970, falls in 1971, before DOS dates begin in 1980.
  ASSERT_EQ(utimensat(AT_FDCWD, Host("T.TXT").c_str(), old, 0), 0);
  ASSERT_EQ(DosGetPathTime("T.TXT", &got), DOSERR_NONE);
  EXPECT_EQ(got, DOS_DATETIME_MIN);
}

TEST_F(DosFsTest, DirectoriesRenameDelete) {
  ASSERT_EQ(DosMakeDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_TRUE(HostExists("NEWDIR"));
  // Names that differ only in case are the same directory to DOS.
  EXPECT_EQ(DosMakeDirectory("newdir"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosMakeDirectory("NO\\SUCH"), DOSERR_PATH_NOT_FOUND);
  WriteHost("NEWDIR/IN.TXT");
  EXPECT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_ACCESS_DENIED);  // not empty
  EXPECT_EQ(DosDelete("NEWDIR"), DOSERR_ACCESS_DENIED);
  // The new name has no directory part, so it lands in the current directory, outside NEWDIR. This
  // also empties NEWDIR for the removal below.
  ASSERT_EQ(DosRename("NEWDIR\\IN.TXT", "OUT.TXT"), DOSERR_NONE);  // moves too
  EXPECT_TRUE(HostExists("OUT.TXT"));
  ASSERT_EQ(DosChangeDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_EQ(DosRemoveDirectory("."), DOSERR_CURRENT_DIRECTORY);
  // The current directory cannot be removed, so the test steps out of it first.
  ASSERT_EQ(DosChangeDirectory(".."), DOSERR_NONE);
  ASSERT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_NONE);
  EXPECT_FALSE(HostExists("NEWDIR"));
  EXPECT_EQ(DosRemoveDirectory("NEWDIR"), DOSERR_PATH_NOT_FOUND);

  WriteHost("KEEP.TXT", "keep");
  EXPECT_EQ(DosRename("OUT.TXT", "keep.txt"), DOSERR_ACCESS_DENIED);  // never replaces
  EXPECT_EQ(ReadHost("KEEP.TXT"), "keep");
  EXPECT_EQ(DosRename("MISSING", "X"), DOSERR_FILE_NOT_FOUND);
  ASSERT_EQ(DosRename("OUT.TXT", "out.txt"), DOSERR_NONE);  // a change of case only
  // Both spellings are checked, because a rename wrongly treated as already done would leave the
  // old one.
  EXPECT_TRUE(HostExists("out.txt"));
  EXPECT_FALSE(HostExists("OUT.TXT"));
  // The two files get different modes, so the result shows whose permissions survived.
  ASSERT_EQ(chmod(Host("KEEP.TXT").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Host("out.txt").c_str(), 0600), 0);
  ASSERT_EQ(DosReplaceFile("out.txt", "KEEP.TXT"), DOSERR_NONE);
  // This is the content first written to IN.TXT, carried along through the renames.
  EXPECT_EQ(ReadHost("KEEP.TXT"), "x");
  struct stat st;
  ASSERT_EQ(stat(Host("KEEP.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's permissions
  EXPECT_FALSE(HostExists("out.txt"));
  // A work file (owner-only) that becomes a new file gets a plain create's bits.
  WriteHost("work.tmp", "new");
  ASSERT_EQ(chmod(Host("work.tmp").c_str(), 0600), 0);
  // A fixed mask makes the expected mode independent of the environment: 0666 without 022 is 0644.
  const mode_t mask = umask(022);
  ASSERT_EQ(DosReplaceFile("WORK.TMP", "FRESH.KRX"), DOSERR_NONE);
  umask(mask);
  ASSERT_EQ(stat(Host("FRESH.KRX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The path names a file, but its directory is what gets synced.
  EXPECT_EQ(DosSyncDirectoryOf("KEEP.TXT"), DOSERR_NONE);
  ASSERT_EQ(DosDelete("keep.txt"), DOSERR_NONE);
  EXPECT_EQ(DosDelete("keep.txt"), DOSERR_FILE_NOT_FOUND);
  ASSERT_EQ(DosDelete("FRESH.KRX"), DOSERR_NONE);
  // Everything made above is gone again, so any leftover work file would show up here.
  EXPECT_EQ(Find("*.*", 0x37), (Names{".", ".."}));
}

}  // namespace
}  // namespace krx::platform
