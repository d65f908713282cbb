#include "base/exitprog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/screen_fixture.h"

namespace krx::shell {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(SummaryTextTest, CountTexts) {
  struct Case {
    uint16_t errors, warnings;
    const char* text;
  } cases[] = {
      {1, 1, "1 error and 1 warning have been reported"},
      {2, 3, "2 errors and 3 warnings have been reported"},
      {1, 0, "1 error has been reported"},
      {3, 0, "3 errors have been reported"},
      {0, 1, "1 warning has been reported"},
      {0, 2, "2 warnings have been reported"},
      {0, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SummaryCountText(c.errors, c.warnings), c.text);
}

// A step that names itself on standard error.
template <int N>
void Step() {
  std::fprintf(stderr, "s%d ", N);
}

void FailingStep() {
  std::fprintf(stderr, "f ");
  FatalError(210, "update failed");
}

void FailingWithLowerNumber() {
  std::fprintf(stderr, "f ");
  FatalError(100, "user discontinued command");
}

class ExitTest : public testing::ScreenFixture {};

TEST_F(ExitTest, StagesRunInTheirFixedOrder) {
  EXPECT_EXIT(
      {
        // Registered out of order; two steps in stage 0, one twice.
        RegisterExitStage(STAGE_END, Step<9>);
        RegisterExitStage(STAGE_MEMORY, Step<7>);
        RegisterExitStage(STAGE_VIRTUAL_MEMORY, Step<6>);
        RegisterExitStage(STAGE_TEMP_FILES, Step<5>);
        RegisterExitStage(STAGE_ANALYSIS, Step<4>);
        RegisterExitStage(STAGE_OPTIMIZE_FILES, Step<3>);
        RegisterExitStage(STAGE_PROFILE_FILES, Step<2>);
        RegisterExitStage(STAGE_RECOVER_FILE, Step<11>);
        RegisterExitStage(STAGE_FILE_COPY, Step<10>);
        RegisterExitStage(STAGE_CONVERT_FILES, Step<1>);
        RegisterExitStage(STAGE_CLOSE_FILES, Step<0>);
        RegisterExitStage(STAGE_CLOSE_FILES, Step<100>);
        RegisterExitStage(STAGE_CLOSE_FILES, Step<0>);
        ExitProgram(0);
      },
      ExitedWithCode(0), "^s0 s100 s1 s10 s11 s2 s3 s4 s5 s6 s7 s9 $");
}

TEST_F(ExitTest, FailingStepIsNotRepeatedAndTheRestStillRuns) {
  EXPECT_EXIT(
      {
        RegisterExitStage(STAGE_CONVERT_FILES, FailingStep);
        RegisterExitStage(STAGE_CONVERT_FILES, Step<1>);
        RegisterExitStage(STAGE_FILE_COPY, Step<10>);
        RegisterExitStage(STAGE_END, Step<9>);
        ExitProgram(20);
      },
      ExitedWithCode(210), "^f s1 s10 s9 $");
}

TEST_F(ExitTest, ExitCodeStaysTheHighest) {
  EXPECT_EXIT(
      {
        RegisterExitStage(STAGE_TEMP_FILES, FailingWithLowerNumber);
        ExitProgram(255);
      },
      ExitedWithCode(255), "^f $");
}

TEST_F(ExitTest, EnteringInTheLastStageEndsAtOnce) {
  EXPECT_EXIT(
      {
        RegisterExitStage(STAGE_MEMORY, Step<7>);
        ShutdownStage = STAGE_END;
        ExitProgram(5);
      },
      ExitedWithCode(5), "^$");
}

TEST_F(ExitTest, EverythingWentOkAtNormalLevelOnly) {
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ExitProgram(0);
      },
      ExitedWithCode(0), "^\nEverything went OK\n$");
  SetOutputLevel(LEVEL_MINIMAL);
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ExitProgram(0);
      },
      ExitedWithCode(0), "^$");
}

TEST_F(ExitTest, SummaryCountsReportsAndNamesTheLog) {
  ScratchDir dir;
  SetLogFileName(dir.Dos("KRXERROR.LOG"));
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ReportWarning(20, "no archive found");
        ReportError(65, "file %s has an unknown format", "A.ARJ");
        ExitProgram(0);
      },
      ExitedWithCode(65),
      "\n1 error and 1 warning have been reported \\(logged to C:/.*/KRXERROR.LOG\\)\n$");
}

TEST_F(ExitTest, NoLoggedToPartWithoutALogFile) {
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ReportError(55, "failed to delete %s", "A");
        ReportError(55, "failed to delete %s", "B");
        ReportError(55, "failed to delete %s", "C");
        ExitProgram(0);
      },
      ExitedWithCode(55), "\n3 errors have been reported \n$");
}

TEST_F(ExitTest, LogSizeWarningAbove25000Bytes) {
  struct Case {
    uint32_t size;
    bool warned;
  } cases[] = {{25000, false}, {25001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScratchDir dir;
    SetLogFileName(dir.Dos("KRXERROR.LOG"));
    auto run = [&] {
      testing::StdoutToStderr();
      ReportWarning(20, "no archive found");
      // Pad the log to the size under test.
      uint32_t now = LogFileLength();
      std::ofstream f(dir.path() + "/KRXERROR.LOG", std::ios::binary | std::ios::app);
      f << std::string(c.size - now, 'x');
      f.close();
      ExitProgram(0);
    };
    if (c.warned) {
      EXPECT_EXIT(run(), ExitedWithCode(20), "\nWARNING: size of logfile is 25,001 bytes\n$");
    } else {
      EXPECT_EXIT(run(), ExitedWithCode(20), Not(HasSubstr("size of logfile")));
    }
  }
}

TEST_F(ExitTest, FailedLogIsNamedInTheSummary) {
  ScratchDir dir;
  SetLogFileName(dir.Dos("NO/SUCH/KRXERROR.LOG"));
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ReportError(55, "failed to delete %s", "A");
      },
      ExitedWithCode(250), "2 errors have been reported \\(failed to write to logfile\\)\n$");
}

TEST_F(ExitTest, ResultFileInInterfaceMode) {
  ScratchDir dir;
  const std::string result = dir.path() + "/K$~RESLT.OK";
  unsetenv("KRX_OK");
  EXPECT_EXIT(
      {
        InterfaceMode = true;
        ExitProgram(0);
      },
      ExitedWithCode(0), "^$");
  EXPECT_TRUE(Exists(result));
  // An error removes a result file left from before.
  EXPECT_EXIT(
      {
        InterfaceMode = true;
        ReportWarning(20, "no archive found");
        ExitProgram(0);
      },
      ExitedWithCode(20), "");
  EXPECT_FALSE(Exists(result));
  setenv("KRX_OK", "off", 1);
  EXPECT_EXIT(
      {
        InterfaceMode = true;
        ExitProgram(0);
      },
      ExitedWithCode(0), "");
  unsetenv("KRX_OK");
  EXPECT_FALSE(Exists(result));
}

TEST_F(ExitTest, NoResultFileOutsideInterfaceMode) {
  ScratchDir dir;
  EXPECT_EXIT(ExitProgram(0), ExitedWithCode(0), "");
  EXPECT_FALSE(Exists(dir.path() + "/K$~RESLT.OK"));
}

void CountRestore() { std::fprintf(stderr, "restored "); }

TEST_F(ExitTest, FatalErrorGoesBackToTheStartDirectory) {
  SetRestoreStartDirectoryHook(CountRestore);
  EXPECT_EXIT(FatalError(185, "failed to change directory into %s", "X"),
              ExitedWithCode(185), "^restored restored $");
  SetRestoreStartDirectoryHook(nullptr);
}

}  // namespace
}  // namespace krx::shell
