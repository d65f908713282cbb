// The exit path: clean-up stages, the end-of-run summary, the result file.

#include "base/exitprog.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/console.h"
#include "platform/dosfs.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::shell {

uint16_t ExitCode = 0;
uint16_t ShutdownStage = 0;
bool InterfaceMode = false;

namespace {

namespace pf = krx::platform;

// The order the stages run in.
constexpr std::array<uint16_t, 12> STAGE_ORDER = {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9};

constexpr const char* RESULT_FILE = "K$~RESLT.OK";
constexpr uint32_t LOG_SIZE_WARNING = 25000;

struct ExitState {
  std::array<std::vector<ExitStageFn>, 12> steps;  // by position in STAGE_ORDER
  // The stage whose steps are running, and the next of its steps; a step
  // that re-enters ExitProgram resumes after itself.
  int runningPos = -1;
  size_t nextStep = 0;
  bool endStarted = false;
  void (*restoreDirectory)() = nullptr;
};

ExitState& E() {
  static ExitState s;
  return s;
}

int PositionOf(uint16_t stage) {
  for (size_t i = 0; i < STAGE_ORDER.size(); ++i) {
    if (STAGE_ORDER[i] == stage) return static_cast<int>(i);
  }
  return -1;
}

void RunSteps(int pos) {
  ExitState& e = E();
  e.runningPos = pos;
  const auto& steps = e.steps[static_cast<size_t>(pos)];
  while (e.nextStep < steps.size()) {
    ExitStageFn step = steps[e.nextStep++];
    step();
  }
  e.runningPos = -1;
  e.nextStep = 0;
}

void ManageResultFile() {
  const char* ok = std::getenv("KRX_OK");
  bool wanted = true;
  if (ok != nullptr) {
    std::string v(ok);
    for (char& c : v) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    wanted = v != "OFF";
  }
  if (ErrorState == 0) {
    if (!wanted) return;
    pf::DosHandle h = pf::DOS_INVALID_HANDLE;
    if (pf::DosCreate(RESULT_FILE, 0, &h) == pf::DOSERR_NONE) pf::DosClose(h);
  } else {
    pf::DosEntryInfo info;
    if (pf::DosLookup(RESULT_FILE, &info) == pf::DOSERR_NONE) pf::DosDelete(RESULT_FILE);
  }
}

// Shown on standard output and, when that is redirected, on the screen too.
void ShowAndEcho(const std::string& text) {
  ShowMessage(MASK_ALWAYS, "%s", text.c_str());
  EchoToConsole(MASK_ALWAYS, "%s", text.c_str());
}

void Summary() {
  if (InterfaceMode) {
    ManageResultFile();
  } else if (ErrorState == 0) {
    ShowMessage(MASK_NOT_MINIMAL, "\n\r\x05" "Everything went OK");
  } else {
    std::string text = "\x08\n" + SummaryCountText(ErrorCount, WarningCount) + " ";
    if (ErrorState == 1) {
      if (LogFileActive()) {
        text += "\x07(logged to " + LogFileName() + ")";
        uint32_t length = LogFileLength();
        if (length > LOG_SIZE_WARNING) {
          text += "\n\r\x08WARNING: size of logfile is " + FormatGrouped(length) + " bytes";
        }
      }
      WriteLog(nullptr);
    } else {
      text += "\x08(failed to write to logfile)";
    }
    ShowAndEcho(text);
  }
  bool console = OutputKind() == OUTPUT_CONSOLE;
  // After any report, so the shell's prompt does not follow the count text.
  if (ErrorState != 0 || (!PlainOutput && !InterfaceMode && console)) {
    RestoreStartAttribute();
    FlushPlainOutput();
    pf::ConWrite("\n\r \r");
    pf::ConFlush();
  }
  int mode = VideoMode();
  bool colour = mode == VIDEO_COLOR || mode == VIDEO_COLOR_BIOS;
  if (console && !InterfaceMode && (StartAttribute & 0x70) != 0 && colour) {
    DeleteLines(50);
  }
  RestoreStartDirectory();
}

[[noreturn]] void EndProcess() {
  EndPlainOutputLine();
  FlushPlainOutput();
  WriteLog(nullptr);
  pf::ConShutdown();
  std::fflush(nullptr);
  std::exit(ExitCode > 255 ? 255 : ExitCode);
}

}  // namespace

void RegisterExitStage(uint16_t stage, ExitStageFn step) {
  int pos = PositionOf(stage);
  if (pos < 0 || stage == STAGE_SUMMARY || step == nullptr) {
    IntegrityFailure("MAIN", 101);
  }
  auto& steps = E().steps[static_cast<size_t>(pos)];
  for (ExitStageFn s : steps) {
    if (s == step) return;
  }
  steps.push_back(step);
}

void RaiseExitCode(int code) {
  if (code > ExitCode) ExitCode = static_cast<uint16_t>(code);
}

void ExitProgram(int code) {
  RaiseExitCode(code);
  ExitState& e = E();
  // A step that re-entered: finish the rest of its stage first.
  if (e.runningPos >= 0 && STAGE_ORDER[static_cast<size_t>(e.runningPos)] != STAGE_END) {
    RunSteps(e.runningPos);
  }
  for (;;) {
    int pos = PositionOf(ShutdownStage);
    if (pos < 0) pos = static_cast<int>(STAGE_ORDER.size()) - 1;
    uint16_t stage = STAGE_ORDER[static_cast<size_t>(pos)];
    if (stage == STAGE_END) break;
    ShutdownStage = STAGE_ORDER[static_cast<size_t>(pos) + 1];
    if (stage == STAGE_SUMMARY) {
      Summary();
    } else {
      RunSteps(pos);
    }
  }
  // Entering in the last stage ends at once.
  if (!e.endStarted) {
    e.endStarted = true;
    RunSteps(static_cast<int>(STAGE_ORDER.size()) - 1);
  }
  EndProcess();
}

void SetRestoreStartDirectoryHook(void (*restore)()) { E().restoreDirectory = restore; }

void RestoreStartDirectory() {
  if (E().restoreDirectory) E().restoreDirectory();
}

std::string SummaryCountText(uint16_t errors, uint16_t warnings) {
  std::string errorPart = errors == 1 ? "1 error" : std::to_string(errors) + " errors";
  std::string warningPart =
      warnings == 1 ? "1 warning" : std::to_string(warnings) + " warnings";
  if (errors && warnings) return errorPart + " and " + warningPart + " have been reported";
  if (errors) return errors == 1 ? "1 error has been reported" : errorPart + " have been reported";
  if (warnings) {
    return warnings == 1 ? "1 warning has been reported" : warningPart + " have been reported";
  }
  return "";
}

void ResetExitState() {
  ExitState& e = E();
  auto restore = e.restoreDirectory;
  e = ExitState{};
  e.restoreDirectory = restore;
  ExitCode = 0;
  ShutdownStage = 0;
  InterfaceMode = false;
}

}  // namespace krx::shell
