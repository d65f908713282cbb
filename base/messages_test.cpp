#include "base/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "base/screen_fixture.h"

namespace krx::shell {
namespace {

using testing::CapturedStdout;
using testing::ReadWholeFile;
using testing::ScratchDir;

// 1996-01-05 14:03:07 local time.
std::time_t StampTime() {
  std::tm t{};
  t.tm_year = 96;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

const std::string HEADER(LOG_HEADER);
const std::string STAMP = "   JAN-05-1996 14:03:07 ";

class LogTest : public testing::ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    platform::SetFixedNow(StampTime());
    SetOutputKind(OUTPUT_FILE);
    StartRun();
  }
  void TearDown() override {
    platform::SetFixedNow(std::nullopt);
    ScreenFixture::TearDown();
  }
  // What start-up tells the log at the start of a run.
  void StartRun() {
    SetLogFileName(dir_.Dos("KRXERROR.LOG"));
    SetLogArguments({"C:\\KX\\KX.EXE", "A", "ARCH", "*.TXT"});
    SetStartDirectory("C:\\WORK");
  }
  std::string Log() const { return ReadWholeFile(dir_.path() + "/KRXERROR.LOG"); }

  ScratchDir dir_;
  CapturedStdout out_;
};

const std::string COMMAND_LINE =
    "\r\n\r\nCOMMAND C:\\KX\\KX.EXE A ARCH *.TXT  (called from C:\\WORK\\)\r\n";

TEST_F(LogTest, WarningThenErrorGivesTheDocumentedLog) {
  ReportWarning(20, "no file found matching %s", "*.TXT");
  ReportError(55, "failed to delete %s", "X.TXT");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP +
                       " WARNING 20: no file found matching *.TXT\r\n" + STAMP +
                       " ERROR 55: failed to delete X.TXT\r\n");
  EXPECT_EQ(ExitCode, 55);
  EXPECT_EQ(ErrorState, 1);
  EXPECT_EQ(ErrorCount, 1);
  EXPECT_EQ(WarningCount, 1);
  // Standard output has a blank between the colour code and the word; the
  // screen gets the echo.
  EXPECT_EQ(out_.Text(),
            " WARNING 20: no file found matching *.TXT\n ERROR 55: failed to delete X.TXT\n");
  EXPECT_EQ(ScreenRow(1), "WARNING 20: no file found matching *.TXT");
  EXPECT_EQ(ScreenRow(2), "ERROR 55: failed to delete X.TXT");
  EXPECT_EQ(platform::ConTestAttrAt(1, 2), 0x0C);
}

TEST_F(LogTest, ExitCodeIsTheHighestNumber) {
  ReportError(65, "file %s has an unknown format", "A.ARJ");
  ReportWarning(20, "no archive found");
  EXPECT_EQ(ExitCode, 65);
}

TEST_F(LogTest, SecondRunAppendsUnderTheSingleHeader) {
  ReportError(55, "failed to delete %s", "X.TXT");
  ResetMessageState();  // a new run
  StartRun();
  SetStartDirectory("C:\\");
  ReportWarning(30, "skipped file %s", "Y.TXT");
  std::string log = Log();
  EXPECT_EQ(log.rfind(HEADER), 0u);
  EXPECT_EQ(log, HEADER + COMMAND_LINE + STAMP + " ERROR 55: failed to delete X.TXT\r\n" +
                     "\r\n\r\nCOMMAND C:\\KX\\KX.EXE A ARCH *.TXT  (called from C:\\)\r\n" +
                     STAMP + " WARNING 30: skipped file Y.TXT\r\n");
}

TEST_F(LogTest, StartDirectoryWithTrailingSeparator) {
  SetStartDirectory("C:\\WORK\\");
  ReportWarning(20, "no archive found");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP + " WARNING 20: no archive found\r\n");
}

TEST_F(LogTest, BusyWithTextGoesToEchoAndLogAndIsCleared) {
  SetBusyWith("decompressing %s", "A.TXT");
  ReportError(65, "something went wrong during decompression of %s", "A.TXT");
  EXPECT_TRUE(BusyWith().empty());
  ReportError(55, "failed to delete %s", "B.TXT");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP +
                       " ERROR 65: something went wrong during decompression of A.TXT "
                       "(busy with decompressing A.TXT)\r\n" +
                       STAMP + " ERROR 55: failed to delete B.TXT\r\n");
  std::string screen = ScreenText();
  std::string joined = screen.substr(0, 80) + screen.substr(81, 80);
  EXPECT_NE(joined.find("ERROR 65: something went wrong during decompression of A.TXT "
                        "(busy with decompressing A.TXT)"),
            std::string::npos);
  EXPECT_EQ(out_.Text().find("busy"), std::string::npos);
}

TEST_F(LogTest, ReportTextsAreCutTo200AndBusyTextsTo199Characters) {
  const std::string name(300, 'N');
  SetBusyWith("reading %s", name.c_str());
  ReportError(55, "failed to delete %s", name.c_str());
  const std::string text = ("failed to delete " + name).substr(0, 200);
  const std::string busy = ("reading " + name).substr(0, 199);
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP + " ERROR 55: " + text + " (busy with " + busy + ")\r\n");
  EXPECT_EQ(out_.Text(), " ERROR 55: " + text + "\n");
}

TEST_F(LogTest, ProcessingArchiveLineWhenTheArchiveChanges) {
  SetCurrentArchive("C:\\WORK\\ONE.KRX");
  ReportWarning(30, "skipped file %s", "A");
  ReportWarning(30, "skipped file %s", "B");
  SetCurrentArchive("C:\\WORK\\TWO.KRX");
  WriteLog("\x05MESSAGE: %s\n\r", "repaired");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + " Processing archive C:\\WORK\\ONE.KRX\r\n" +
                       STAMP + " WARNING 30: skipped file A\r\n" + STAMP +
                       " WARNING 30: skipped file B\r\n" +
                       " Processing archive C:\\WORK\\TWO.KRX\r\n" + STAMP +
                       "MESSAGE: repaired\n\r\n");
}

TEST_F(LogTest, StarMeansNoLogFile) {
  SetLogFileName("C:\\*");
  ReportError(55, "failed to delete %s", "X.TXT");
  EXPECT_FALSE(LogFileActive());
  struct stat st {};
  EXPECT_NE(stat((dir_.path() + "/KRXERROR.LOG").c_str(), &st), 0);
  EXPECT_EQ(ErrorCount, 1);
}

TEST_F(LogTest, RelativeNameIsInTheStartDirectory) {
  mkdir((dir_.path() + "/SUB").c_str(), 0700);
  ASSERT_EQ(chdir((dir_.path() + "/SUB").c_str()), 0);
  SetLogFileName("C:ERRORS.LOG");
  SetStartDirectory("C:" + dir_.path());
  ReportWarning(20, "no archive found");
  WriteLog(nullptr);
  EXPECT_EQ(ReadWholeFile(dir_.path() + "/ERRORS.LOG").rfind(HEADER, 0), 0u);
}

TEST_F(LogTest, ForeignFileIsAppendedToNotOverwritten) {
  {
    std::ofstream f(dir_.path() + "/KRXERROR.LOG", std::ios::binary);
    f << "precious data";
  }
  ReportError(55, "failed to delete %s", "X.TXT");
  EXPECT_EQ(Log(), "precious data" + COMMAND_LINE + STAMP +
                       " ERROR 55: failed to delete X.TXT\r\n");
}

TEST_F(LogTest, ClosedLogIsReopenedWithoutANewHeader) {
  ReportWarning(20, "no archive found");
  WriteLog(nullptr);
  EXPECT_FALSE(LogFileActive());
  ReportWarning(20, "no archive found");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP + " WARNING 20: no archive found\r\n" +
                       STAMP + " WARNING 20: no archive found\r\n");
}

TEST_F(LogTest, LogThatCannotBeOpenedEndsWith250) {
  SetLogFileName(dir_.Dos("MISSING/KRXERROR.LOG"));
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        ReportWarning(20, "no archive found");
      },
      ::testing::ExitedWithCode(250), "FATAL ERROR 250: cannot open logfile .*MISSING");
}

TEST_F(LogTest, FatalErrorIsShownLoggedAndEndsWithItsNumber) {
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        SetBusyWith("reading %s", "ARCH.KRX");
        FatalError(130, "file %s does not exist", "X.KRX");
      },
      ::testing::ExitedWithCode(130), "FATAL ERROR 130: file X.KRX does not exist");
  EXPECT_EQ(Log(), HEADER + COMMAND_LINE + STAMP +
                       " FATAL ERROR 130: file X.KRX does not exist (busy with reading "
                       "ARCH.KRX)\r\n");
}

// Runs that log at once (each a child process here) keep every entry,
// each whole, under one header.
TEST_F(LogTest, EntriesOfRunsLoggingAtOnceAreAllKeptWhole) {
  constexpr int RUNS = 20, ENTRIES = 10;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int run = 0; run < RUNS; ++run) {
    const pid_t child = fork();
    if (child == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // all start together
      ResetMessageState();
      StartRun();
      // Texts stay below the 200 characters a report keeps.
      for (int i = 0; i < ENTRIES; ++i)
        ReportWarning(20, "entry %d-%d %s", run, i, std::string(run * 3 + i * 7, 'x').c_str());
      _exit(0);
    }
    children.push_back(child);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  const std::string log = Log();
  EXPECT_EQ(log.rfind(HEADER), 0u);
  EXPECT_EQ(log.find(HEADER, 1), std::string::npos) << "one header";
  std::set<std::string> seen;
  int commands = 0;
  const std::regex entry(R"(   JAN-05-1996 14:03:07  WARNING 20: entry (\d+)-(\d+) (x*))");
  std::size_t from = HEADER.size();
  for (std::size_t end; (end = log.find("\r\n", from)) != std::string::npos; from = end + 2) {
    const std::string line = log.substr(from, end - from);
    if (line.empty()) continue;
    if (line.starts_with("COMMAND ")) {
      ++commands;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << "a broken entry: " << line;
    EXPECT_EQ(m[3].length(), std::stoi(m[1]) * 3 + std::stoi(m[2]) * 7) << line;
    seen.insert(m[1].str() + "-" + m[2].str());
  }
  EXPECT_EQ(from, log.size());
  EXPECT_EQ(commands, RUNS);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(RUNS * ENTRIES));
}

TEST(IntegrityCodeTest, LettersOneTwoFourAndHexNumber) {
  struct Case {
    const char* module;
    uint16_t line;
    uint16_t high;
    const char* code;
  } cases[] = {
      {"MAIN", 198, 0, "MAN0C6"},     {"LLIO", 5, 0, "LLO005"},
      {"MEM", 0x123, 0, "ME.123"},    {"SUPERMAN", 0xABCD, 0, "SUEABCD"},
      {"VMEM", 1, 0, "VMM001"},       {"TAGMAN", 0x10, 2, "TAM20010"},
      {"DIRMAN", 4095, 0, "DIMFFF"},  {"NEUROMAN", 4096, 0, "NER1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(IntegrityCode(c.module, c.line, c.high), c.code);
  }
}

using IntegrityTest = testing::ScreenFixture;

TEST_F(IntegrityTest, FailureShowsTheCodeAndEndsWith255) {
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        IntegrityFailure("MAIN", 198);
      },
      ::testing::ExitedWithCode(255),
      "FATAL ERROR: internal error code MAN0C6\n\nThe internal integrity protection");
}

TEST_F(IntegrityTest, MinimalOutputShowsOnlyTheCode) {
  SetOutputLevel(LEVEL_MINIMAL);
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        IntegrityFailure("COMPINT", 0x2A);
      },
      ::testing::ExitedWithCode(255),
      ::testing::AllOf(::testing::HasSubstr("internal error code COP02A"),
                       ::testing::Not(::testing::HasSubstr("integrity protection"))));
}

TEST(VisibleName, ControlBytesShowAsHexEscapesAndTheRestStays) {
  const struct {
    std::string_view name, shown;
  } rows[] = {
      {"README.TXT", "README.TXT"},
      {"a\nb", "a\\x0Ab"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {std::string_view("\0\x01\x1F\x7F", 4), "\\x00\\x01\\x1F\\x7F"},
      {"caf\xC3\xA9 ~ \x80", "caf\xC3\xA9 ~ \x80"},  // high bytes are not control bytes
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.shown));
    EXPECT_EQ(VisibleName(r.name), r.shown);
    EXPECT_EQ(HasControlBytes(r.name), r.name != r.shown);
  }
}

}  // namespace
}  // namespace krx::shell
