/*
 * Drives the break and error prompts through a test console and checks the screen text, return
 * values and run-wide state they leave. Since a prompt reads its answer inside the call under
 * test, StuffKey has to queue the key beforehand. The fixture starts each of its tests from reset
 * state with the real handlers installed. Paths that end the process run in death tests, where the
 * child's exit code or killing signal is the result.
 */
#include "base/breaks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::shell {
namespace {

class BreaksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigDefaults(Config);
    // Must follow SetConfigDefaults, which sets a real log path. LogFileInactive finds the '*' at
    // index 3, so the tests run with no log file.
    Config.logFile = "C:\\*";
    ResetMessageState();
    ResetExitState();
    ResetBreakState();
    ResetScreenState();
    platform::ConTestAttach(200, 60);
    InstallErrorHandlers();
    InstallBreakHandler(true);
  }
  // Signal dispositions and the critical-error callback belong to the whole process and would
  // otherwise outlive the fixture.
  void TearDown() override {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    platform::SetCriticalErrorHandler(nullptr);
    platform::ConTestDetach();
  }
  std::string Screen() { return platform::ConTestScreenText(); }
  bool OnScreen(const std::string& text) { return Screen().find(text) != std::string::npos; }
};

TEST(DosErrorTable, Texts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "no error"},
               {21, "drive not ready"},
               {39, "insufficient disk space"},
               {44, "unknown"},
               {65, "(network) access denied"},
               {88, "no space in directory for new entry OR network write fault"},
               {90, "required system component not installed"},
               {91, "unknown"},
               {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(DosErrorText(c.code), c.text) << c.code;
}

TEST_F(BreaksTest, CtrlBreakIsServedAtTheNextSafePoint) {
  // raise returns only after the handler has run, so the recorded request can be checked on the
  // next line.
  raise(SIGINT);
  EXPECT_TRUE(BreakPending());
  // Not inside a guarded call.
  BeginGuard(GUARD_FILE);
  // The guard must hold the request back. No key is queued yet, so a prompt at this point would
  // have no answer to read.
  PollBreak();
  EXPECT_TRUE(BreakPending());
  EndGuard();
  StuffKey('C');
  PollBreak();
  EXPECT_FALSE(BreakPending());
  EXPECT_TRUE(OnScreen("BREAK detected"));
  EXPECT_TRUE(OnScreen("CHOICE ? "));
  EXPECT_FALSE(OnScreen("ip rest of ADD command"));
  EXPECT_EQ(WarningCount, 0);
}

TEST_F(BreaksTest, BreaksDuringArgumentPreparationAreIgnored) {
  InstallBreakHandler(false);
  raise(SIGINT);
  EXPECT_FALSE(BreakPending());
}

TEST_F(BreaksTest, SkipRestOfAddDuringCompression) {
  AddPhase = ADD_PHASE_COMPRESSING;
  raise(SIGINT);
  StuffKey('K');
  PollBreak();
  EXPECT_TRUE(OnScreen("SKip rest of ADD command"));
  EXPECT_EQ(AddPhase, ADD_PHASE_SKIP);
  EXPECT_EQ(ExitCode, 25);
  // A conversion hides the choice.
  ResetScreenState();
  // The search at the end covers the whole screen, so the "SKip rest" line of the first prompt
  // must not remain on it.
  platform::ConTestAttach(200, 60);
  // The K answer left ADD_PHASE_SKIP behind. Compression is set again so that only HideSkipChoice
  // can account for the missing choice.
  AddPhase = ADD_PHASE_COMPRESSING;
  HideSkipChoice = true;
  raise(SIGINT);
  StuffKey('C');
  PollBreak();
  EXPECT_FALSE(OnScreen("ip rest"));
}

TEST_F(BreaksTest, FileErrorPromptOffersSkip) {
  SetErrorText(5);
  StuffKey('K');
  EXPECT_FALSE(FileErrorPrompt("read from", "A.TXT", true));
  EXPECT_TRUE(OnScreen("SYSTEM ERROR: access denied (attempting to read from A.TXT)"));
  StuffKey('T');
  EXPECT_TRUE(FileErrorPrompt("create", "B.TXT", false));
  EXPECT_FALSE(OnScreen("kip this file\n"));
}

TEST_F(BreaksTest, AutoNetworkingSkipsWithWarning30) {
  Config.advancedNetworking = NETWORK_AUTO;
  SetErrorText(32);
  // No key is queued: the skip has to be decided without asking.
  EXPECT_FALSE(FileErrorPrompt("read from", "A.TXT", true));
  EXPECT_EQ(ExitCode, 30);
  // Without may-skip it asks.
  StuffKey('T');
  EXPECT_TRUE(FileErrorPrompt("read from", "A.TXT", false));
  // A missing file is skipped too.
  SetFileExistsProbe([](const char*) { return false; });
  SetErrorText(2);
  EXPECT_FALSE(FileErrorPrompt("read from", "GONE.TXT", true));
  // Two automatic skips, for errors 32 and 2, make two warnings; the retry answered with T adds
  // none.
  EXPECT_EQ(WarningCount, 2);
  SetFileExistsProbe(nullptr);
}

TEST_F(BreaksTest, GuardedCallFailsInsteadOfPrompting) {
  platform::CriticalErrorInfo info;
  info.dosError = 21;
  info.drive = 0;
  BeginGuard(GUARD_FILE);
  // Drive 0 is reported as A:. Fail hands the error back to the guarded call, and EndGuard then
  // returns true.
  EXPECT_EQ(OnCriticalError(info), platform::CriticalAnswer::Fail);
  EXPECT_TRUE(EndGuard());
  EXPECT_EQ(ErrorText(), "drive not ready (on A:)");
  EXPECT_FALSE(OnScreen("SYSTEM ERROR"));
  // In "ask" mode the system-error prompt follows; Try again returns.
  StuffKey('T');
  BeginGuard(GUARD_PROMPT);
  OnCriticalError(info);
  EXPECT_TRUE(EndGuard());
  EXPECT_TRUE(OnScreen("SYSTEM ERROR: drive not ready (on A:)"));
  EXPECT_EQ(GuardState, GUARD_NONE);
  EXPECT_EQ(GuardNesting, 0);
}

TEST_F(BreaksTest, ShellChoiceRepeatsThePromptAsPending) {
  setenv("COMSPEC", "/bin/true", 1);
  // The expected text needs S to be read before T: S runs the shell, which ends at once, and T
  // then answers the repeated prompt.
  StuffKey('T');
  StuffKey('S');
  WriteFailedPrompt("OUT.BIN");
  unsetenv("COMSPEC");
  EXPECT_TRUE(OnScreen("(PENDING) SYSTEM ERROR: write to OUT.BIN failed (disk full?)"));
}

using BreaksDeathTest = BreaksTest;

// Each EXPECT_EXIT body runs in a child process, so its keys, signals and error text don't reach
// the next one.
TEST_F(BreaksDeathTest, AbortsAreFatal) {
  EXPECT_EXIT(
      {
        raise(SIGINT);
        StuffKey('A');
        PollBreak();
      },
      ::testing::ExitedWithCode(100), "");
  EXPECT_EXIT(
      {
        SetErrorText(5);
        StuffKey('A');
        FileErrorPrompt("read from", "A.TXT", true);
      },
      ::testing::ExitedWithCode(170), "");
  // With no guard begun, the critical error prompts at once instead of returning Fail.
  EXPECT_EXIT(
      {
        platform::CriticalErrorInfo info;
        info.dosError = 21;
        StuffKey('A');
        OnCriticalError(info);
      },
      ::testing::ExitedWithCode(170), "");
}

TEST_F(BreaksDeathTest, TerminationSignalEndsAtTheNextSafePoint) {
  // The exit codes tell the outcomes apart: 1 if the signal counted as a break, 2 if PollBreak
  // returned, 100 for the fatal error.
  EXPECT_EXIT(
      {
        raise(SIGTERM);
        if (BreakPending()) _exit(1);  // not a break
        PollBreak();
        _exit(2);
      },
      ::testing::ExitedWithCode(100), "");
}

TEST_F(BreaksDeathTest, ASecondTerminationSignalEndsAtOnce) {
  // The child must die of the signal itself; reaching _exit(2) would mean the second signal was
  // merely recorded as well.
  EXPECT_EXIT(
      {
        raise(SIGTERM);
        raise(SIGTERM);
        _exit(2);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Setting the state by hand stands in for a failure that strikes while a fatal error or a
// critical-error prompt is already running.
TEST_F(BreaksDeathTest, FailureInsideErrorHandlingIsTheFinalAbort) {
  EXPECT_EXIT(
      {
        FatalInProgress = true;
        platform::CriticalErrorInfo info;
        info.dosError = 29;
        OnCriticalError(info);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(
      {
        GuardState = GUARD_PROMPTING;
        platform::CriticalErrorInfo info;
        info.dosError = 21;
        OnCriticalError(info);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(BreaksDeathTest, AFailureInACleanUpStepGoesOnWithTheNextStep) {
  // After the report, a failing clean-up step asks as anywhere else; Abort
  // goes on with the next step, and the run ends with its first error.
  EXPECT_EXIT(
      {
        RegisterExitStage(STAGE_CLOSE_FILES, [] {
          // Queued inside the step because the prompt opens there. The expected code stays 210,
          // not the 170 that Abort gives elsewhere.
          StuffKey('A');
          WriteFailedPrompt("A.KRX");
        });
        RegisterExitStage(STAGE_TEMP_FILES, [] { std::fputs("next step ran\n", stderr); });
        FatalError(210, "update failed");
      },
      ::testing::ExitedWithCode(210), "next step ran");
}

}  // namespace
}  // namespace krx::shell
