// Searches, labels, links and devices in the DOS view.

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

// The mask widens a search: plain files match every mask here except the one for labels alone,
// while hidden, system and directory entries need their own bit.
TEST_F(DosFsTest, FindMasksAndPatterns) {
  WriteHost("PLAIN.TXT");
  WriteHost("NOEXT");
  WriteHost("RO.TXT");
  WriteHost("HID.TXT");
  WriteHost("SYS.TXT");
  MakeHostDir("DIR");
  // RO.TXT is still expected with mask 0 below, since the read-only attribute does not hide a
  // file.
  ASSERT_EQ(DosSetAttributes("RO.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosSetAttributes("HID.TXT", DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  ASSERT_EQ(DosSetAttributes("SYS.TXT", DOS_ATTR_SYSTEM | DOS_ATTR_ARCHIVE), DOSERR_NONE);
  // Mask 0x37 lets hidden, system and directory entries through together, as the expected names
  // show.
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
  // What the host's root holds differs between machines, so only its first name is checked. No dot
  // entries are added there, and they would come first.
  Names root = Find("C:\\*.*", DOS_ATTR_DIRECTORY);  // the root has no "." entries
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.front(), ".");
  DosFindData data;
  // An existing directory without a match and a missing directory give different errors.
  EXPECT_EQ(DosFindFirst("*.BAK", 0x37, &data), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DosFindFirst("NODIR\\*.*", 0x37, &data), DOSERR_PATH_NOT_FOUND);
  ASSERT_EQ(DosFindFirst("RO.TXT", 0, &data), DOSERR_NONE);
  EXPECT_EQ(data.attributes, DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE);
  EXPECT_EQ(data.size, 1u);
  // The first call uses up the search and clears its id; the second must give the same answer with
  // no search open.
  EXPECT_EQ(DosFindNext(&data), DOSERR_NO_MORE_FILES);
  EXPECT_EQ(DosFindNext(&data), DOSERR_NO_MORE_FILES);
}

TEST_F(DosFsTest, VolumeLabelFromStateFile) {
  // The label is stored below this directory, so the test works on its scratch area and not on the
  // user's own state.
  ASSERT_EQ(setenv("XDG_STATE_HOME", scratch_.c_str(), 1), 0);
  // A value other than the expected one shows that the call really writes its result.
  std::string label = "x";
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "");
  // The trailing spaces are not part of the label that comes back; the eleven characters before
  // them are.
  ASSERT_EQ(DosSetVolumeLabel(0, "BACKUP 1996   "), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(DOS_DRIVE_C, &label), DOSERR_NONE);
  EXPECT_EQ(label, "BACKUP 1996");
  EXPECT_TRUE(HostExists("karvex/volume-labels"));
  // With the label bit alone the files of the root stay out, so the list has exactly one name.
  EXPECT_EQ(Find("C:\\*.*", DOS_ATTR_LABEL), (Names{"BACKUP 1996"}));
  // A longer label is accepted and cut to eleven characters, not refused.
  EXPECT_EQ(DosSetVolumeLabel(0, "A_VERY_LONG_LABEL"), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "A_VERY_LONG");
  EXPECT_EQ(DosSetVolumeLabel(0, ""), DOSERR_NONE);
  ASSERT_EQ(DosGetVolumeLabel(0, &label), DOSERR_NONE);
  EXPECT_EQ(label, "");
  // Drive 0 and DOS_DRIVE_C reach the same label; drive 1 does not exist in this view.
  EXPECT_EQ(DosGetVolumeLabel(1, &label), DOSERR_INVALID_DRIVE);
  // The environment belongs to the whole process, so the variable must not reach the tests that
  // follow.
  unsetenv("XDG_STATE_HOME");
}

// Covers what the view shows, what it only follows when named, and which names open a device. The
// steps build on each other: LINK.TXT is first read through, then replaced.
TEST_F(DosFsTest, SymbolicLinksFifosAndDevices) {
  WriteHost("target.txt", "real");
  MakeHostDir("realdir");
  WriteHost("realdir/INSIDE.TXT");
  ASSERT_EQ(symlink("target.txt", Host("LINK.TXT").c_str()), 0);
  ASSERT_EQ(symlink("realdir", Host("LINKDIR").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Host("DANGLING").c_str()), 0);
  // Opening a FIFO on the host normally waits for the other end, so a DOS open that reached it
  // could hang the test.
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
  // This link is made on the host without the DOS calls, so the kept listing is flushed before the
  // name is looked up.
  ASSERT_EQ(symlink("realdir", Host("MyLink").c_str()), 0);
  DosFlushDirectoryCache();
  EXPECT_EQ(Find("MYLINK\\*.*", 0), (Names{"INSIDE.TXT"}));
  std::string host;
  ASSERT_EQ(DosToHostPath("MYLINK\\INSIDE.TXT", &host), DOSERR_NONE);
  // The lookup ignores case, but the host path keeps the spelling on disk: MYLINK becomes MyLink.
  EXPECT_EQ(host, Host("MyLink/INSIDE.TXT"));
  // A linked directory can be searched, but it is no file that DosDelete would take.
  EXPECT_EQ(DosDelete("MYLINK"), DOSERR_ACCESS_DENIED);
  // Creating over a link replaces the link and leaves its target alone.
  ASSERT_EQ(DosCreate("LINK.TXT", 0, &h), DOSERR_NONE);
  ASSERT_EQ(DosWrite(h, "new", 3, &n), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("target.txt"), "real");
  struct stat st;
  // lstat is needed here: stat would follow a surviving link and report a regular file as well.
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
  // Bit 0x80 marks a device; the ordinary file opened further down must have it clear.
  EXPECT_EQ(info & 0x84, 0x84);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  // Opening the device must not leave a host file of that name.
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
  // PRN is known as a device name but cannot be opened, unlike NUL and CON.
  EXPECT_EQ(DosOpen("PRN", DOS_ACCESS_WRITE, &h), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosOpen("CON", DOS_ACCESS_WRITE, &h), DOSERR_NONE);  // terminal or stdout
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  DosDiskFree space;
  // NEW.TXT need not exist: the space is asked for the place where a file would go, so only a
  // missing directory fails.
  ASSERT_EQ(DosGetDiskFreeOf("REALDIR\\NEW.TXT", &space), DOSERR_NONE);
  EXPECT_GT(space.bytesPerCluster, 0u);
  EXPECT_EQ(space.freeBytes, space.freeClusters * space.bytesPerCluster);
  EXPECT_EQ(DosGetDiskFreeOf("NODIR\\X", &space), DOSERR_PATH_NOT_FOUND);

  ASSERT_EQ(DosOpen("TARGET.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosHandleKind(h), DeviceKind::FileOrPipe);
  ASSERT_EQ(DosDeviceInfo(h, &info), DOSERR_NONE);
  EXPECT_EQ(info & 0x80, 0);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  // A host descriptor is passed straight in as a handle, and a pipe must be classed with files.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(DosHandleKind(fds[1]), DeviceKind::FileOrPipe);
  close(fds[0]);
  close(fds[1]);
}

// Removing a tree: links outside the view show only on request and go as
// links, leaving what they lead to untouched, so the directory empties.
TEST_F(DosFsTest, TreeRemovalTakesLinksNotTheirTargets) {
  MakeHostDir("keep");
  WriteHost("keep/PRECIOUS.TXT", "data");
  MakeHostDir("TREE");
  WriteHost("TREE/A.TXT");
  // The space keeps this name from being a valid short name, so the search shows a made-up one.
  // The checks below therefore go by the long name.
  ASSERT_EQ(symlink(Host("keep").c_str(), Host("TREE/Linked Dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Host("TREE/DANGLING").c_str()), 0);
  ASSERT_EQ(symlink("A.TXT", Host("TREE/FILELINK.TXT").c_str()), 0);

  EXPECT_EQ(Find("TREE\\*.*", 0x37), (Names{".", "..", "A.TXT", "FILELINK.TXT"}));
  // Only the directory bit is kept of the attributes, since the others do not matter for removing
  // a tree.
  std::map<std::string, std::pair<bool, unsigned>> seen;  // long name -> link, attributes
  DosFindData data;
  for (int err = DosFindFirst("TREE\\*.*", 0x37 | DOS_FIND_LINKS, &data); err == DOSERR_NONE;
       err = DosFindNext(&data))
    seen[data.longName] = {data.isLink, data.attributes & DOS_ATTR_DIRECTORY};
  EXPECT_EQ(seen["A.TXT"], std::make_pair(false, 0u));
  EXPECT_EQ(seen["FILELINK.TXT"], std::make_pair(true, 0u));
  // The link reports itself as a directory, so a caller must look at isLink first or it would
  // descend into the target.
  EXPECT_EQ(seen["Linked Dir"], std::make_pair(true, DOS_ATTR_DIRECTORY));
  EXPECT_EQ(seen["DANGLING"], std::make_pair(true, 0u));
  // The six are the two dot entries, the file, the link to it and the two links outside the view.
  EXPECT_EQ(seen.size(), 6u);

  // DosDeleteLink refuses an ordinary file, so it cannot destroy data when called on the wrong
  // name.
  EXPECT_EQ(DosDeleteLink("TREE\\A.TXT"), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(DosDeleteLink("TREE\\MISSING"), DOSERR_FILE_NOT_FOUND);
  // The directory still holds entries, two of which a normal search does not show.
  EXPECT_EQ(DosRemoveDirectory("TREE"), DOSERR_ACCESS_DENIED);
  // The names are given as a long name with a space, in the wrong case and as a plain short name;
  // each must find its link.
  for (const char* link : {"TREE\\Linked Dir", "TREE\\dangling", "TREE\\FILELINK.TXT"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(DosDeleteLink(link), DOSERR_NONE);
  }
  // This succeeds only if removing FILELINK.TXT left its target A.TXT in place.
  EXPECT_EQ(DosDelete("TREE\\A.TXT"), DOSERR_NONE);
  EXPECT_EQ(DosRemoveDirectory("TREE"), DOSERR_NONE);
  EXPECT_EQ(ReadHost("keep/PRECIOUS.TXT"), "data");
}

}  // namespace
}  // namespace krx::platform
