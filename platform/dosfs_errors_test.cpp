// Error numbers, injected faults and critical errors.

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

// Drives the DOS file calls into chosen host failures and checks the DOS error that comes back,
// what is left on the host and whether the critical error handler was asked. A test arms a fault
// for a kind of call, which then fails with a given errno, and makes that call. The fault rules
// and the handler are shared state: the fixture resets both after a test, and cases in a loop
// clear the faults before arming the next one. The handler used here talks to the tests through
// globals, so a test sets its answer before the call and reads the count and the copied details
// after it.
TEST_F(DosFsTest, ErrnoTable) {
  // The operation is part of the key because one errno can have several DOS codes: EIO is 29 for a
  // write, 30 for a read and 31 otherwise.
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

// An injected "not found" is the fault asked for: the call fails once and
// is not repeated as a stale listing would be.
TEST_F(DosFsTest, InjectedNotFoundIsNotRepeated) {
  MakeHostDir("SUB");
  WriteHost("SUB/A.TXT", "a");
  // Reading through the DOS view first shows that the file can be found and opened, so a later
  // "not found" can only come from the fault.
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
    // The rule fires once, so a hidden repeat would show here as a count of 2, and the call itself
    // would have succeeded.
    EXPECT_EQ(FaultCallCount(c.kind), 1u);
  }
  // The failed delete left the file in place, and the failed create did not empty it: truncation
  // comes only after a successful open.
  EXPECT_EQ(ReadHost("SUB/A.TXT"), "a");
}

TEST_F(DosFsTest, InjectedFaultsFailTheChosenCall) {
  WriteHost("A.TXT");
  DosHandle h;
  // Only the second open fails; the first and third go through because the rule is not a lasting
  // one.
  ArmFault(FaultKind::Open, 2, EACCES);
  ASSERT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_ACCESS_DENIED);
  ASSERT_EQ(DosOpen("A.TXT", DOS_ACCESS_READ, &h), DOSERR_NONE);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);

  // A full disk: the write stores half and reports no error.
  ASSERT_EQ(DosCreate("B.TXT", 0, &h), DOSERR_NONE);
  // The path part matches without regard to case, so "b.txt" hits B.TXT.
  ArmFault(FaultKind::Write, 1, ENOSPC, false, "b.txt");
  uint32_t n = 0;
  ASSERT_EQ(DosWrite(h, "12345678", 8, &n), DOSERR_NONE);
  // With nothing written yet the limit drops to 0 + (8 - 0) / 2 = 4. The caller learns of the full
  // disk only from this short count.
  EXPECT_EQ(n, 4u);
  // The rule is spent and the position is 4, so the missing half lands right behind the first.
  ASSERT_EQ(DosWrite(h, "5678", 4, &n), DOSERR_NONE);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(DosClose(h), DOSERR_NONE);
  EXPECT_EQ(ReadHost("B.TXT"), "12345678");

  // A rule with a path part counts only matching calls; + keeps failing.
  ArmFault(FaultKind::Rename, 1, EACCES, true, "c.txt");
  WriteHost("C.TXT");
  // This rename has to succeed for a second reason: the table below works on A2.TXT.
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
  // No handler is set in this test, so codes that count as critical, such as
  // DOSERR_WRITE_PROTECTED, come straight back to the caller.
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
  // A2.TXT, B.TXT, C.TXT and B2.TXT now match, so without the fault the third call would still
  // find a name.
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
// Retry suits only a fault that fires once. The handler never changes its answer, so with a
// lasting write fault DosWrite would ask and repeat without end.
CriticalAnswer g_answer = CriticalAnswer::Fail;

CriticalAnswer CountingHandler(const CriticalErrorInfo& info) {
  ++g_handlerCalls;
  g_lastCritical = info;
  // The copy outlives the call and does not keep the path, so tests can check only the other
  // fields.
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
  // The first pass meets EIO and asks the handler; Retry sends the loop round again, and the
  // second pass writes both bytes.
  ASSERT_EQ(DosWrite(h, "ab", 2, &n), DOSERR_NONE);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(g_handlerCalls, 1);
  EXPECT_EQ(g_lastCritical.dosError, DOSERR_WRITE_FAULT);
  EXPECT_TRUE(g_lastCritical.writing);

  g_answer = CriticalAnswer::Fail;
  ClearFaults();
  ArmFault(FaultKind::Read, 1, EIO);
  // The write left the position at 2. Going back to 0 puts two bytes ahead of the read, so its
  // failure is due to the fault and not to the end of the file.
  ASSERT_EQ(DosSeek(h, 0, DOS_SEEK_SET), DOSERR_NONE);
  char buf[4];
  EXPECT_EQ(DosRead(h, buf, 2, &n), DOSERR_READ_FAULT);
  // The count was not reset after the write, so this is one call for the write and one for the
  // read.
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
  // The answer is still Fail, so each open asks once and then gives up.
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
  // A listing kept from before could answer the search without reading the directory, and the
  // fault would then never fire.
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
    // The fault lasts, so a call that reads the listing more than once cannot succeed on a later
    // try. That is also why the handler count below is only a lower bound.
    ArmFault(FaultKind::ListDir, 1, EIO, true, scratch_);
    EXPECT_EQ(c.call(), DOSERR_READ_FAULT);
    EXPECT_GE(g_handlerCalls, 1);
  }
  EXPECT_FALSE(HostExists("NEW.TXT"));
}

}  // namespace
}  // namespace krx::platform
