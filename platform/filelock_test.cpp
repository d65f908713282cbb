/*
 * Drives the name lock through DosTryNameLock and DosReleaseNameLock, checking both the DOS error
 * returned and whether the lock file is on disk afterwards. Several DosNameLock values in one
 * process play several runs, and one test forks a child to see what a dead holder leaves behind.
 * Faults armed through the fault hook play a host that refuses the lock.
 */
#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/scratch_fixture.h"

namespace krx::platform {
namespace {

namespace fs = std::filesystem;

constexpr NameLockKind SHARED = NameLockKind::Shared;
constexpr NameLockKind EXCLUSIVE = NameLockKind::Exclusive;

class NameLockTest : public ScratchDirTest {
 protected:
  NameLockTest() : ScratchDirTest("namelock") {}
  void TearDown() override {
    ClearFaults();
    ScratchDirTest::TearDown();
  }
  // NAME is relative while this path starts at scratch_, so the two meet only while the scratch
  // directory is the current one.
  bool LockFileThere() const { return fs::exists(scratch_ + "/K$$ABCDE.LCK"); }
  static constexpr const char* NAME = "K$$ABCDE.LCK";
};

// Each lock is an open description of its own, so two locks in one process
// meet as two runs do.
TEST_F(NameLockTest, SharedLocksShareAndExclusiveOnesShareWithNone) {
  struct Case {
    NameLockKind first, second;
    int expected;
  };
  const Case cases[] = {
      {SHARED, SHARED, DOSERR_NONE},
      {SHARED, EXCLUSIVE, DOSERR_LOCK_VIOLATION},
      {EXCLUSIVE, SHARED, DOSERR_LOCK_VIOLATION},
      {EXCLUSIVE, EXCLUSIVE, DOSERR_LOCK_VIOLATION},
  };
  for (const Case& c : cases) {
    // Two digits, first kind then second, with Shared 0 and Exclusive 1: a trace of 10 is the
    // exclusive lock followed by the shared one.
    SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
    DosNameLock a, b;
    ASSERT_EQ(DosTryNameLock(NAME, c.first, &a), DOSERR_NONE);
    EXPECT_TRUE(LockFileThere());
    EXPECT_EQ(DosTryNameLock(NAME, c.second, &b), c.expected);
    EXPECT_EQ(b.fd >= 0, c.expected == DOSERR_NONE);
    DosReleaseNameLock(&a);
    // In the shared pair this call removes the file, as b still held it when a left. In the other
    // cases b.fd is -1 and the call does nothing.
    DosReleaseNameLock(&b);
    EXPECT_FALSE(LockFileThere()) << "the last holder removes the lock file";
  }
}

TEST_F(NameLockTest, TheLastOfSeveralSharersRemovesTheFile) {
  DosNameLock a, b, c;
  ASSERT_EQ(DosTryNameLock(NAME, SHARED, &a), DOSERR_NONE);
  ASSERT_EQ(DosTryNameLock(NAME, SHARED, &b), DOSERR_NONE);
  DosReleaseNameLock(&a);
  EXPECT_TRUE(LockFileThere());
  EXPECT_EQ(DosTryNameLock(NAME, EXCLUSIVE, &c), DOSERR_LOCK_VIOLATION);
  DosReleaseNameLock(&b);
  EXPECT_FALSE(LockFileThere());
  EXPECT_EQ(DosTryNameLock(NAME, EXCLUSIVE, &c), DOSERR_NONE);
  DosReleaseNameLock(&c);
  DosReleaseNameLock(&c);  // harmless twice
}

TEST_F(NameLockTest, AHeldLockChangesItsKindOnlyWhenNobodyElseHoldsIt) {
  DosNameLock a, b;
  ASSERT_EQ(DosTryNameLock(NAME, SHARED, &a), DOSERR_NONE);
  ASSERT_EQ(DosTryNameLock(NAME, SHARED, &b), DOSERR_NONE);
  // The change is tried on the descriptor a already has; a refused fcntl leaves the old lock in
  // place.
  EXPECT_EQ(DosTryNameLock(NAME, EXCLUSIVE, &a), DOSERR_LOCK_VIOLATION);
  EXPECT_GE(a.fd, 0) << "a failed change keeps the shared lock";
  DosReleaseNameLock(&b);
  EXPECT_EQ(DosTryNameLock(NAME, EXCLUSIVE, &a), DOSERR_NONE);
  EXPECT_EQ(DosTryNameLock(NAME, SHARED, &b), DOSERR_LOCK_VIOLATION);
  DosReleaseNameLock(&a);
}

// A run that dies holding the lock frees it with its descriptors; its lock
// file stays and the next run takes it over and removes it.
TEST_F(NameLockTest, ALockDiesWithItsProcessAndItsFileIsTakenOver) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The child must open the lock file itself: a description opened before the fork would be shared
  // with the parent, and the lock would outlive the child.
  const pid_t child = fork();
  if (child == 0) {
    DosNameLock held;
    char c = DosTryNameLock(NAME, EXCLUSIVE, &held) == DOSERR_NONE ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);  // no release: as a killed run
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  DosNameLock mine;
  EXPECT_EQ(DosTryNameLock(NAME, SHARED, &mine), DOSERR_LOCK_VIOLATION);
  (void)!write(done[1], &c, 1);
  int status = 0;
  // Only after the child has exited are its descriptors surely closed and the lock free.
  waitpid(child, &status, 0);
  EXPECT_TRUE(LockFileThere());
  EXPECT_EQ(DosTryNameLock(NAME, EXCLUSIVE, &mine), DOSERR_NONE);
  DosReleaseNameLock(&mine);
  EXPECT_FALSE(LockFileThere());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(NameLockTest, TheFileIsWritableByWhoeverMayChangeTheDirectory) {
  ASSERT_EQ(mkdir("SHARED", 0775), 0);
  ASSERT_EQ(chmod("SHARED", 0775), 0);  // whatever the umask
  DosNameLock a;
  ASSERT_EQ(DosTryNameLock("SHARED\\K$$ABCDE.LCK", EXCLUSIVE, &a), DOSERR_NONE);
  struct stat st {};
  ASSERT_EQ(stat("SHARED/K$$ABCDE.LCK", &st), 0);
  // 0775 & 0666 gives 0664, and adding 0600 changes nothing; fchmod sets it regardless of the
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  DosReleaseNameLock(&a);
}

TEST_F(NameLockTest, NoLockWhereNoneCanBeHadIsNotAConflict) {
  DosNameLock a;
  EXPECT_EQ(DosTryNameLock("MISSING\\K$$ABCDE.LCK", SHARED, &a), DOSERR_PATH_NOT_FOUND);
  // An injected errno goes straight to DosErrorFromErrno, so EACCES means access denied here,
  // while EACCES from fcntl itself counts as a conflict.
  ArmFault(FaultKind::Lock, 1, EACCES);
  EXPECT_EQ(DosTryNameLock(NAME, SHARED, &a), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(a.fd, -1);
  ArmFault(FaultKind::Lock, 1, EAGAIN, true);
  EXPECT_EQ(DosTryNameLock(NAME, SHARED, &a), DOSERR_LOCK_VIOLATION);
  // The link dangles on purpose: a create that followed it would make "elsewhere", which the last
  // check would see.
  ASSERT_EQ(symlink("elsewhere", NAME), 0);
  ClearFaults();
  EXPECT_NE(DosTryNameLock(NAME, EXCLUSIVE, &a), DOSERR_NONE) << "never through a link";
  EXPECT_FALSE(fs::exists(scratch_ + "/elsewhere"));
}

}  // namespace
}  // namespace krx::platform
