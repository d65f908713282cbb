// No change of the DOS view goes through a symbolic link: a directory of
// the target swapped for a link to a folder outside it, after the names
// were looked up, leaves that folder as it was.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/dosfs_fixture.h"
#include "platform/eattr.h"
#include "platform/longname.h"

namespace krx::platform {
namespace {

// Everything a change could leave in a tree, by path below it: type, mode,
// size, modification time, contents, link target and extended attributes.
void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  // An empty rel stands for root itself, so root may also be a single file, whose one entry then
  // gets the empty key.
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  // With lstat a link is described as itself and never by what it points to. A path that is gone
  // adds no entry, so a deletion shows up as a missing key when two maps are compared.
  if (lstat(path.c_str(), &st) != 0) return;
  // A directory's modification time moves when an entry is added or removed in it, so even a file
  // made and deleted again leaves a trace here. Access time is left out because taking the
  // snapshot reads the files.
  std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  // The names come back one after another, each ended by a NUL, so the step is the length plus
  // one: "user.a" and "user.b" give n = 14 and i = 0, 7, then 14, which ends the loop. A failed
  // listing returns -1 and the loop does not run.
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[256];
    // A value longer than the buffer makes the call fail with -1 and is recorded as empty; the
    // name still counts.
    const ssize_t v = lgetxattr(path.c_str(), names + i, value, sizeof value);
    text += std::string(" ") + (names + i) + "=" + std::string(value, v > 0 ? static_cast<size_t>(v) : 0);
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink writes no closing NUL, so the string must be built from the returned length.
    const ssize_t t = readlink(path.c_str(), target, sizeof target);
    text += " -> " + std::string(target, t > 0 ? static_cast<size_t>(t) : 0);
  } else if (S_ISREG(st.st_mode)) {
    char buf[4096];
    const int fd = open(path.c_str(), O_RDONLY);
    // Only the first 4096 bytes are compared; a change of length beyond them still shows in the
    // size above.
    const ssize_t got = fd >= 0 ? read(fd, buf, sizeof buf) : 0;
    if (fd >= 0) close(fd);
    text += " [" + std::string(buf, got > 0 ? static_cast<size_t>(got) : 0) + "]";
  } else if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      // The names are gathered and the stream closed before descending, so a deep tree never holds
      // more than one directory open. Their order does not matter, since the map sorts by path.
      std::vector<std::string> children;
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) children.push_back(e->d_name);
      closedir(d);
      for (const std::string& c : children) Snapshot(root, rel.empty() ? c : rel + "/" + c, out);
    }
  }
  (*out)[rel] = text;
}

// Each test round builds two look-alike trees, looks names up, puts a link to the second tree in
// the place of the first one's directory, makes the call, and compares the second tree with its
// earlier snapshot.
class DosNoFollowTest : public DosFsTest {
 protected:
  // TARGET/SUB holds what the calls act on; OUTSIDE holds the same names.
  void MakeTrees() {
    for (const char* top : {"TARGET/SUB", "OUTSIDE"}) {
      const std::string t = top;
      // The parent has to exist first: "TARGET/SUB" gives "TARGET" here and the full path on the
      // next line. "OUTSIDE" has no slash, so substr takes it whole and the next line is skipped.
      MakeHostDir(t.substr(0, t.find('/')));
      if (t.find('/') != std::string::npos) MakeHostDir(t);
      // The contents differ so that the two trees can be told apart in a snapshot.
      WriteHost(t + "/OLD.TXT", t == "OUTSIDE" ? "outside" : "inside");
      MakeHostDir(t + "/DIR");
      ASSERT_EQ(symlink("nowhere", Host(t + "/DANGLING").c_str()), 0);
    }
    // These two lie beside SUB, not in it: they are the sources for the rename into SUB and for
    // the replace.
    WriteHost("TARGET/KEEP.TXT", "keep");
    WriteHost("TARGET/WORK.TMP", "work");
  }
  // SUB becomes a link to OUTSIDE; the real SUB moves aside, still inside.
  void SwapSubForLink() {
    // The rename has to come first, since symlink fails on a name that exists. The moved directory
    // keeps its inode, so a descriptor already open on it still leads to the real one.
    ASSERT_EQ(rename(Host("TARGET/SUB").c_str(), Host("TARGET/SUB.OLD").c_str()), 0);
    ASSERT_EQ(symlink(Host("OUTSIDE").c_str(), Host("TARGET/SUB").c_str()), 0);
  }
  std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> tree;
    Snapshot(Host("OUTSIDE"), "", &tree);
    return tree;
  }
};

TEST_F(DosNoFollowTest, ASwappedDirectoryTakesNoChange) {
  // The last case captures this block by reference, so it must outlive the table.
  const std::vector<uint8_t> eas = *EncodeEaBlock({{"user.note", {'x'}}});
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"create", [] {
         DosHandle h;
         int err = DosCreate("TARGET\\SUB\\NEW.TXT", 0, &h);
         uint32_t n;
         if (err == DOSERR_NONE) DosWrite(h, "new", 3, &n), DosClose(h);
         return err;
       }},
      {"create over a file", [] {
         DosHandle h;
         int err = DosCreate("TARGET\\SUB\\OLD.TXT", DOS_ATTR_HIDDEN, &h);
         if (err == DOSERR_NONE) DosClose(h);
         return err;
       }},
      {"create new", [] {
         DosHandle h;
         int err = DosCreateNew("TARGET\\SUB\\NEW.TXT", 0, &h);
         if (err == DOSERR_NONE) DosClose(h);
         return err;
       }},
      {"open for write", [] {
         DosHandle h;
         int err = DosOpen("TARGET\\SUB\\OLD.TXT", DOS_ACCESS_READ_WRITE, &h);
         uint32_t n;
         // Opening alone would change nothing that a snapshot records; the write is what could
         // reach the file outside.
         if (err == DOSERR_NONE) DosWrite(h, "xx", 2, &n), DosClose(h);
         return err;
       }},
      {"make directory", [] { return DosMakeDirectory("TARGET\\SUB\\NEWDIR"); }},
      {"remove directory", [] { return DosRemoveDirectory("TARGET\\SUB\\DIR"); }},
      {"delete", [] { return DosDelete("TARGET\\SUB\\OLD.TXT"); }},
      {"delete link", [] { return DosDeleteLink("TARGET\\SUB\\DANGLING"); }},
      {"rename within", [] { return DosRename("TARGET\\SUB\\OLD.TXT", "TARGET\\SUB\\RENAMED.TXT"); }},
      {"rename into", [] { return DosRename("TARGET\\KEEP.TXT", "TARGET\\SUB\\MOVED.TXT"); }},
      {"rename out of", [] { return DosRename("TARGET\\SUB\\OLD.TXT", "TARGET\\TAKEN.TXT"); }},
      {"replace", [] { return DosReplaceFile("TARGET\\WORK.TMP", "TARGET\\SUB\\OLD.TXT"); }},
      {"long name", [] { return RenameLong("TARGET\\SUB\\OLD.TXT", "a long name.txt"); }},
      {"attributes", [] { return DosSetAttributes("TARGET\\SUB\\OLD.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_HIDDEN); }},
      {"time", [] { return DosSetPathTime("TARGET\\SUB\\OLD.TXT", DOS_DATETIME_MIN); }},
      {"extended attributes", [&] { return WriteEas("TARGET\\SUB\\OLD.TXT", eas); }},
  };
  // The swap comes after a look-up in the same call sequence (the names are
  // kept on trust), or between two calls.
  for (bool inSequence : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (inSequence ? ", in a call sequence" : ", between calls"));
      MakeTrees();
      // Taken after the trees are built and before the swap, so any later difference comes from
      // the call under test.
      const std::map<std::string, std::string> before = Outside();
      {
        // The optional lets one block serve both rounds: the sequence is opened only when asked
        // for, and ends with the block.
        std::optional<DosCallSequence> calls;
        if (inSequence) calls.emplace();
        DosEntryInfo info;
        // The look-ups run while SUB is still the real directory and cover a file, a directory and
        // a missing name, so both found and absent entries are known before the swap.
        ASSERT_EQ(DosLookup("TARGET\\SUB\\OLD.TXT", &info), DOSERR_NONE);
        ASSERT_EQ(DosLookup("TARGET\\SUB\\DIR", &info), DOSERR_NONE);
        ASSERT_EQ(DosLookup("TARGET\\SUB\\NEW.TXT", &info), DOSERR_FILE_NOT_FOUND);
        SwapSubForLink();
        // The result is ignored on purpose: the call may fail, or act on the real directory where
        // it now lies. Either is fine as long as OUTSIDE stays the same.
        c.call();
      }
      EXPECT_EQ(Outside(), before);
      // remove_all deletes the link at TARGET/SUB without following it.
      std::filesystem::remove_all(Host("TARGET"));
      std::filesystem::remove_all(Host("OUTSIDE"));
      // The next round reuses the same paths, so listings of the deleted trees are dropped first.
      DosFlushDirectoryCache();
    }
  }
}

// A link that a path names on purpose still serves reads; a change never
// goes through it: a linked directory fails the change (3), a link to a
// file is refused as the entry to write (5), and a time set on a link is
// the link's own.
TEST_F(DosNoFollowTest, ALinkThePathNamesServesOnlyReads) {
  MakeHostDir("REAL");
  WriteHost("REAL/IN.TXT", "in");
  WriteHost("FILE.TXT", "file");
  ASSERT_EQ(symlink("REAL", Host("LINKDIR").c_str()), 0);
  ASSERT_EQ(symlink("FILE.TXT", Host("LINK.TXT").c_str()), 0);
  // These reads show that the links work, so the refusals below come from the change and not from
  // a broken path.
  EXPECT_EQ(ReadDos("LINKDIR\\IN.TXT"), "in");
  EXPECT_EQ(ReadDos("LINK.TXT"), "file");
  EXPECT_EQ(Find("LINKDIR\\*.*", 0), (Names{"IN.TXT"}));
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"create in a linked directory", [] {
         DosHandle h;
         return DosCreate("LINKDIR\\NEW.TXT", 0, &h);
       }, DOSERR_PATH_NOT_FOUND},
      {"make a directory in it", [] { return DosMakeDirectory("LINKDIR\\SUB"); }, DOSERR_PATH_NOT_FOUND},
      {"delete in it", [] { return DosDelete("LINKDIR\\IN.TXT"); }, DOSERR_PATH_NOT_FOUND},
      {"open a linked file for write", [] {
         DosHandle h;
         return DosOpen("LINK.TXT", DOS_ACCESS_WRITE, &h);
       }, DOSERR_ACCESS_DENIED},
      {"attributes of a linked file", [] { return DosSetAttributes("LINK.TXT", DOS_ATTR_READ_ONLY); },
       DOSERR_ACCESS_DENIED},
      {"time of a linked file", [] { return DosSetPathTime("LINK.TXT", DOS_DATETIME_MIN); }, DOSERR_NONE},
  };
  std::map<std::string, std::string> before;
  Snapshot(Host("REAL"), "", &before);
  Snapshot(Host("FILE.TXT"), "", &before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Success is expected only for the time case, and even there the snapshots must match, because
    // FILE.TXT has to keep its own time.
    EXPECT_EQ(c.call(), c.error);
    std::map<std::string, std::string> after;
    Snapshot(Host("REAL"), "", &after);
    Snapshot(Host("FILE.TXT"), "", &after);
    EXPECT_EQ(after, before);
  }
  struct stat st;
  ASSERT_EQ(lstat(Host("LINK.TXT").c_str(), &st), 0);
  // After all the cases the name is still a link, so no call put a regular file in its place.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The new time is found on the link itself, which proves that the successful call did something.
  EXPECT_EQ(st.st_mtim.tv_sec, DosDateTimeToHostTime(DOS_DATETIME_MIN));
}

}  // namespace
}  // namespace krx::platform
