// Open handles: sharing modes, reads, writes, seeks and cuts.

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

}  // namespace
}  // namespace krx::platform
