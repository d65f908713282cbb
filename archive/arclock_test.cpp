/*
 * Plays two runs against each other: the code under test locks through LockArchive, while the
 * rival holds a DosNameLock taken directly on the same lock file, in this process or in a forked
 * child. Expected fatal errors run in death-test children, so the test process survives and can
 * check the lock file afterwards. The lock and the wait time are process-wide, so the fixture
 * resets both after each test.
 */
#include "archive/arclock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "archive/archive_fixture.h"
#include "platform/dosfs.h"
#include "platform/filelock.h"

namespace krx::archive {
namespace {

using platform::DosNameLock;
using platform::NameLockKind;

class ArchiveLockTest : public ArchiveFixture {
 protected:
  void TearDown() override {
    UnlockArchive();
    SetArchiveLockWait(ARCHIVE_LOCK_WAIT_MS);
    ArchiveFixture::TearDown();
  }
  // The lock another run holds on archive.
  DosNameLock Hold(const std::string& archive, NameLockKind kind) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; after a
    // failure the test goes on without the rival lock.
    DosNameLock other;
    EXPECT_EQ(platform::DosTryNameLock(ArchiveLockName(archive), kind, &other),
              platform::DOSERR_NONE);
    return other;
  }
  bool LockFileThere(const std::string& archive) { return Exists(ArchiveLockName(archive)); }
};

TEST_F(ArchiveLockTest, OneLockNameForEveryNameOfTheArchiveAndItsCompanions) {
  { std::ofstream("report-final.krx") << "x"; }
  platform::DosEntryInfo info;
  // The file must exist with an alias unlike its long name, or the comparison of the two spellings
  // below would prove nothing.
  ASSERT_EQ(platform::DosLookup("report-final.krx", &info), platform::DOSERR_NONE);
  ASSERT_NE(info.shortName, "report-final.krx");
  const std::string a = ArchiveLockName("A.KRX");
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(K\$\$[A-Z]{5}\.LCK)"))) << a;
  for (const char* same : {"a.krx", "A.KRR", "A.BAK", "A.PKX"})
    EXPECT_EQ(ArchiveLockName(same), a) << same;
  // Five letters give 26^5 = 11,881,376 names, so different archives can in principle share one;
  // these fixed pairs must not.
  EXPECT_NE(ArchiveLockName("B.KRX"), a);
  EXPECT_NE(ArchiveLockName("AA.KRX"), a);
  EXPECT_EQ(ArchiveLockName("C:\\WORK\\A.KRX"), "C:\\WORK\\" + a);
  EXPECT_EQ(ArchiveLockName(info.shortName), ArchiveLockName("report-final.krx"));
  EXPECT_EQ(ArchiveLockName("REPORT-FINAL.KRX"), ArchiveLockName("report-final.krx"));
}

TEST_F(ArchiveLockTest, ReadersShareAndAWriterStopsWithItsOwnError) {
  // Each refused lock below waits out its full time first, so 20 ms replaces the default 3000.
  SetArchiveLockWait(20);
  DosNameLock reader = Hold("A.KRX", NameLockKind::Shared);
  LockArchive("A.KRX", ArchiveAccess::Read);  // shares: returns
  UnlockArchive();
  // Unlocking must leave the file in place while another holder remains; only the last release,
  // checked at the end, removes it.
  EXPECT_TRUE(LockFileThere("A.KRX")) << "the other reader still holds it";
  EXPECT_EXIT(LockArchive("A.KRX", ArchiveAccess::Update), ::testing::ExitedWithCode(135),
              "FATAL ERROR 135: archive is in use by another run \\(A.KRX\\)");
  platform::DosReleaseNameLock(&reader);
  DosNameLock writer = Hold("A.KRX", NameLockKind::Exclusive);
  EXPECT_EXIT(LockArchive("A.KRX", ArchiveAccess::Read), ::testing::ExitedWithCode(135),
              "archive is in use by another run \\(A.KRX\\)");
  platform::DosReleaseNameLock(&writer);
  EXPECT_FALSE(LockFileThere("A.KRX"));
}

// The second run waits: a writer that finishes within the wait lets it in.
TEST_F(ArchiveLockTest, AWriterWaitsForAnotherRunToFinish) {
  // The pipe orders the two processes: without the child's byte the parent could take the lock
  // first and never have to wait.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    DosNameLock held;
    const char c = platform::DosTryNameLock(ArchiveLockName("A.KRX"), NameLockKind::Exclusive,
                                            &held) == platform::DOSERR_NONE
                       ? 'y'
                       : 'n';
    (void)!write(ready[1], &c, 1);
    // 150 ms is long enough for the parent to meet the lock and far below the 3000 ms limit.
    usleep(150'000);
    platform::DosReleaseNameLock(&held);
    // _exit skips the exit handlers and test state inherited from the parent.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  LockArchive("A.KRX", ArchiveAccess::Update);
  int status = 0;
  waitpid(child, &status, 0);
  DosNameLock probe;
  // A shared probe is refused only by an exclusive lock, so this checks the kind of lock as well
  // as its presence.
  EXPECT_EQ(platform::DosTryNameLock(ArchiveLockName("A.KRX"), NameLockKind::Shared, &probe),
            platform::DOSERR_LOCK_VIOLATION)
      << "held now";
  UnlockArchive();
  EXPECT_FALSE(LockFileThere("A.KRX"));
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ArchiveLockTest, AFatalErrorReleasesTheLockAndRemovesItsFile) {
  // Exit code 1 marks a lock file that never appeared, so the check after the exit cannot pass
  // merely because no lock was taken.
  EXPECT_EXIT(
      {
        LockArchive("A.KRX", ArchiveAccess::Update);
        if (!LockFileThere("A.KRX")) std::_Exit(1);
        shell::FatalError(130, "%s does not exist", "A.KRX");
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_FALSE(LockFileThere("A.KRX"));
}

TEST_F(ArchiveLockTest, NoLockToBeHadIsNoReasonToStop) {
  // Returning at all is the main check here: a refusal treated as a conflict would end the run
  // with 135.
  platform::ArmFault(platform::FaultKind::Lock, 1, EACCES);
  LockArchive("A.KRX", ArchiveAccess::Update);
  EXPECT_FALSE(LockFileThere("A.KRX"));
}

}  // namespace
}  // namespace krx::archive
