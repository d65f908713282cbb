/*
 * Turns breaks, termination signals and failed DOS calls into prompts, retries or an orderly end
 * of the program. Signal handlers merely set flags; PollBreak acts on them later at points where
 * stopping is allowed. Critical errors arrive through OnCriticalError, which either asks the user
 * at once or, between BeginGuard and EndGuard, records the failure so that the caller can deal
 * with it. The other prompts show the text left by the last error and share one Abort / Try again
 * / Shell menu. All state is global, and guards must be closed in the reverse order of their
 * opening.
 */
#include "base/breaks.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/spawn.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::shell {

// Goes from NONE to PENDING in the signal handler and from PENDING to PROMPTING in PollBreak.
// While it is not NONE, further breaks have no effect.
volatile std::sig_atomic_t BreakState = BREAK_NONE;
int GuardState = GUARD_NONE;
int GuardNesting = 0;
// CallFailed and ShowPrompt carry the result of a guarded call from OnCriticalError to EndGuard,
// which reads and clears them.
bool CallFailed = false;
bool ShowPrompt = false;
bool AutoSkipPossible = false;
bool UserAborted = false;
int AddPhase = ADD_PHASE_OFF;
bool HideSkipChoice = false;

namespace {

// Starts at 1, so breaks count only after InstallBreakHandler(true).
volatile std::sig_atomic_t breaksIgnored = 1;
volatile std::sig_atomic_t terminationPending = 0;
// Marks that WaitingForKey itself set BREAK_PROMPTING. Without it, the key wait inside PollBreak's
// own menu would reset the state and let a new break in while the menu is still open.
bool waitingSetState = false;

constexpr int MAX_NESTING = 32;
int savedGuard[MAX_NESTING];

std::string errorText;
std::string errorPath;
int lastDosError = 0;

// A directory of that name does not count as an existing file.
bool DefaultFileExists(const char* name) {
  platform::DosEntryInfo info;
  return platform::DosLookup(name, &info) == 0 &&
         (info.attributes & platform::DOS_ATTR_DIRECTORY) == 0;
}
bool (*fileExistsProbe)(const char*) = DefaultFileExists;

// Indexed by the DOS error code, so the gaps must stay filled with "unknown"; removing an entry
// would shift the text of all later codes.
const char* const DOS_ERRORS[] = {
    "no error", "function number invalid", "file not found", "path not found",
    "too many open files (no handles available)", "access denied", "invalid handle",
    "memory control block destroyed", "insufficient memory", "memory block address invalid",
    "environment invalid (usually >32K in length)", "format invalid", "access code invalid",
    "data invalid", "unknown", "invalid drive", "attempted to remove current directory",
    "not same device", "no more files", "disk write-protected", "unknown unit",
    "drive not ready", "unknown command", "data error (CRC)", "bad request structure length",
    "seek error", "unknown media type (non-DOS disk)", "sector not found",
    "printer out of paper", "write fault", "read fault", "general failure",
    "file sharing violation", "file lock violation", "disk change invalid", "FCB unavailable",
    "sharing buffer overflow", "code page mismatch",
    "cannot complete file operation (out of input)", "insufficient disk space",
    "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
    "unknown", "unknown",
    "network request not supported", "remote computer not listening",
    "duplicate name on network", "network name not found", "network busy",
    "network device no longer exists", "network BIOS command limit exceeded",
    "network adapter hardware error", "incorrect response from network",
    "unexpected network error", "incompatible remote adapter", "network connection lost",
    "queue not full", "not enough space to print file", "network name was deleted",
    "(network) access denied", "network device type incorrect", "network name not found",
    "network name limit exceeded", "network BIOS session limit exceeded",
    "temporarily paused", "network request not accepted",
    "network print/disk redirection paused", "(LANtastic) invalid network version",
    "(LANtastic) account expired", "(LANtastic) password expired",
    "(LANtastic) login attempt invalid at this time",
    "(LANtastic) disk limit exceeded on network node",
    "(LANtastic) not logged in to network node", "unknown", "file exists", "reserved",
    "cannot create directory", "fail on INT 24h", "too many redirections",
    "duplicate redirection", "invalid password", "invalid parameter",
    "no space in directory for new entry OR network write fault",
    "function not supported on network", "required system component not installed",
};
constexpr int DOS_ERROR_COUNT = sizeof DOS_ERRORS / sizeof DOS_ERRORS[0];

void SetText(const std::string& text) { errorText = text.substr(0, 100); }

// Access denied, sharing violation, lock violation and network access denied: errors that a file
// in use by someone else can cause.
bool IsAutoSkipError(int e) { return e == 5 || e == 32 || e == 33 || e == 65; }

void SignalBreak(int) { OnCtrlBreak(); }
// A second termination signal before the first was served ends the process
// at once (the program may be waiting for a key that never comes).
void SignalTerminate(int sig) {
  if (terminationPending) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // The signal is blocked while its handler runs, so the raised one is delivered on this return,
    // now with the default action that ends the process.
    return;
  }
  OnTerminationSignal();
}

// Breaks pressed while a key is awaited are dropped, because OnCtrlBreak sets PENDING only from
// NONE. A break already pending before the wait is left as it is.
void WaitingForKey(bool waiting) {
  if (waiting) {
    if (BreakState == BREAK_NONE) {
      BreakState = BREAK_PROMPTING;
      waitingSetState = true;
    }
  } else if (waitingSetState) {
    waitingSetState = false;
    if (BreakState == BREAK_PROMPTING) BreakState = BREAK_NONE;
  }
}

// A prompt that no one can answer ends the run with what failed; the
// user-abort text would name the wrong cause.
[[noreturn]] void Unanswered(const std::string& failure) {
  UserAborted = true;
  FatalError(FATAL_UNANSWERED, "%s, no answer at end of input", failure.c_str());
}

// " (PATH)" for the path of the last critical error, "" without one.
std::string PathPart() { return errorPath.empty() ? std::string() : " (" + errorPath + ")"; }

// Abort / Try again / Shell to DOS around one title; Shell repeats with the
// "(PENDING)" title. Returns the chosen item: 1 Abort, 2 Try again, 4 Skip.
// Without an answer the run ends naming failure.
int SystemChoice(const std::string& title, bool maySkip, const std::string& failure) {
  std::string shown = title;
  for (;;) {
    BeginChoice("\x08%s", shown.c_str());
    AddChoice("", 'A', "bort");
    AddChoice("", 'T', "ry again");
    AddChoice("", 'S', "hell to DOS");
    // Added last, so the numbers of the other three items are the same with and without it.
    if (maySkip) AddChoice("S", 'k', "ip this file");
    int r = RunChoice(true);
    if (r == CHOICE_NO_KEY) Unanswered(failure);
    if (r != 3) return r;
    ShellToDos();
    // Built from the original title, so "(PENDING)" appears once however often the shell is used.
    shown = "(PENDING) " + title;
  }
}

}  // namespace

// The handler is installed even with recording off; Ctrl-C is then swallowed instead of ending the
// process by default. The flag is set first, so the handler finds it right from its first call.
void InstallBreakHandler(bool recording) {
  breaksIgnored = recording ? 0 : 1;
  struct sigaction sa {};
  sa.sa_handler = SignalBreak;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls carry on instead of failing with EINTR, so a break shows its effect
  // at the next PollBreak and not as a false I/O error.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

void InstallErrorHandlers() {
  struct sigaction sa {};
  sa.sa_handler = SignalTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  platform::SetCriticalErrorHandler(OnCriticalError);
  ScreenHooks hooks;
  // The screen code calls back through these hooks, so breaks can be served and key waits
  // announced from there.
  hooks.pollBreak = PollBreak;
  hooks.waitingForKey = WaitingForKey;
  hooks.shellToDos = ShellToDos;
  SetScreenHooks(hooks);
}

// Runs inside a signal handler, so it touches nothing but sig_atomic_t flags.
void OnCtrlBreak() {
  if (breaksIgnored) return;
  if (BreakState == BREAK_NONE) BreakState = BREAK_PENDING;
}

void OnTerminationSignal() { terminationPending = 1; }

bool BreakPending() { return BreakState == BREAK_PENDING; }

// Returning early loses nothing: the flags stay set, and a later poll outside guards and shutdown
// serves them. A termination request goes before a break and ends the run without asking.
void PollBreak() {
  // The exit stages are no safe point: they finish what they undo.
  if (GuardNesting > 0 || FatalInProgress || ShutdownStage > 0) return;
  if (terminationPending) {
    // Cleared first, so one more signal during the shutdown is merely recorded; if the flag were
    // still set, SignalTerminate would kill the process halfway through.
    terminationPending = 0;
    FatalError(100, "program aborted by user");
  }
  if (BreakState != BREAK_PENDING) return;
  // Keeps breaks pressed during the menu from queueing another one.
  BreakState = BREAK_PROMPTING;
  platform::TextAttr saved = platform::ConGetAttr();
  // Skipping is offered only while ADD is compressing; once it is chosen, AddPhase changes and
  // later breaks no longer show the item.
  bool adding = AddPhase == ADD_PHASE_COMPRESSING && !HideSkipChoice;
  // Split in two literals because 'B' is a hex digit and would otherwise become part of the
  // escape.
  const char* title = "\x08" "BREAK detected";
  SetPlainChoicePrompt(true);
  for (;;) {
    BeginChoice("%s", title);
    AddChoice("", 'A', "bort");
    if (adding) AddChoice("S", 'K', "ip rest of ADD command");
    AddChoice("", 'C', "ontinue");
    AddChoice("", 'S', "hell to DOS");
    int r = RunChoice();
    // Without the Skip item, Continue and Shell come back as 2 and 3 and are moved to 3 and 4.
    if (!adding && r >= 2) ++r;  // same numbering with and without Skip
    if (r == 1) {
      // FatalError does not return, so the prompt style and the break state are put back before it
      // and not after the loop.
      SetPlainChoicePrompt(false);
      BreakState = BREAK_NONE;
      FatalError(100, "program aborted by user");
    }
    if (r == 2) {
      ReportWarning(25, "user chose to skip rest of ADD command");
      AddPhase = ADD_PHASE_SKIP;
      break;
    }
    if (r == 3) break;
    ShellToDos();
    title = "\x08(PENDING) BREAK detected";
  }
  SetPlainChoicePrompt(false);
  BreakState = BREAK_NONE;
  platform::ConSetAttr(saved);
}

// Retry makes the platform repeat the failed call; Fail hands the error to the caller. Outside a
// guard, or under GUARD_ALLOW, the user decides; the other guard states answer Fail without a
// prompt here.
platform::CriticalAnswer OnCriticalError(const platform::CriticalErrorInfo& info) {
  AutoSkipPossible = false;
  int code = info.dosError;
  lastDosError = code;
  char text[160];
  if (info.isDevice) {
    std::snprintf(text, sizeof text, "%s (on device)", DosErrorText(code));
  } else {
    // Drives count from 0, so drive 2 shows as "C:".
    std::snprintf(text, sizeof text, "%s (on %c:)", DosErrorText(code), 'A' + info.drive);
    AutoSkipPossible = IsAutoSkipError(code);
  }
  SetText(text);
  errorPath = info.hostPath.empty() ? std::string() : platform::HostToDosPath(info.hostPath);
  // An error raised by the prompt itself or by the fatal exit cannot be prompted for again without
  // recursing, so the process ends here.
  if (FatalInProgress || GuardState == GUARD_PROMPTING) FinalAbort();
  if (GuardState == GUARD_NONE || GuardState == GUARD_ALLOW) {
    int before = GuardState;
    GuardState = GUARD_PROMPTING;
    BeginChoice("\x08" "CRITICAL ERROR: %s", errorText.c_str());
    AddChoice("", 'A', "bort");
    AddChoice("", 'T', "ry again");
    int r = RunChoice(true);
    if (r == CHOICE_NO_KEY) {
      // Restored on each way out, since PROMPTING left behind would turn the next critical error
      // into a FinalAbort.
      GuardState = before;
      Unanswered("critical error '" + errorText + "'" + PathPart());
    }
    if (r == 1) {
      UserAborted = true;
      GuardState = before;
      FatalError(170, "critical error '%s' followed by user abort", errorText.c_str());
    }
    GuardState = before;
    return platform::CriticalAnswer::Retry;
  }
  ShowPrompt = GuardState == GUARD_PROMPT;
  // Only the first failure in a guard is absorbed: a second critical error before EndGuard finds
  // GUARD_NONE and prompts at once.
  GuardState = GUARD_NONE;
  CallFailed = true;
  return platform::CriticalAnswer::Fail;
}

// Saves the outer state and starts with clean result flags. An open guard also holds back
// PollBreak, so a guarded sequence is not broken off by a break. Beyond 32 levels the nesting
// still counts, but the outer state is not saved and EndGuard goes back to GUARD_NONE.
void BeginGuard(int state) {
  if (GuardNesting < MAX_NESTING) savedGuard[GuardNesting] = GuardState;
  ++GuardNesting;
  GuardState = state;
  CallFailed = false;
  ShowPrompt = false;
}

// Returns whether a call failed since BeginGuard. Under GUARD_PROMPT the user has then already
// been asked; Abort does not return, so true after a prompt means try again, and the caller has to
// repeat the call itself.
bool EndGuard() {
  bool failed = CallFailed;
  bool show = ShowPrompt;
  --GuardNesting;
  GuardState = GuardNesting < MAX_NESTING ? savedGuard[GuardNesting] : GUARD_NONE;
  CallFailed = false;
  ShowPrompt = false;
  // Comes after the outer state is back and the flags are cleared, so a critical error during this
  // prompt is not booked on the guard just closed.
  if (failed && show) SystemErrorPrompt();
  return failed;
}

const char* DosErrorText(int dosError) {
  if (dosError < 0 || dosError >= DOS_ERROR_COUNT) return "unknown";
  return DOS_ERRORS[dosError];
}

const std::string& ErrorText() { return errorText; }
const std::string& ErrorPath() { return errorPath; }

// For errors a call reports by its return code. The path is cleared because it belongs to an
// earlier critical error, and PathPart would otherwise name the wrong file.
void SetErrorText(int dosError) {
  lastDosError = dosError;
  errorPath.clear();
  AutoSkipPossible = IsAutoSkipError(dosError);
  SetText(DosErrorText(dosError));
}

int LastDosError() { return lastDosError; }

void SystemErrorPrompt() {
  // Copied, because a critical error during the prompt or the shell would overwrite errorText
  // before it is used below.
  std::string text = errorText;
  int r = SystemChoice("SYSTEM ERROR: " + text, false, "system error '" + text + "'" + PathPart());
  if (r == 1) {
    UserAborted = true;
    FatalError(170, "system error '%s' followed by user abort", text.c_str());
  }
}

// Returns only when the user wants the write tried again; the caller repeats it.
void WriteFailedPrompt(const char* file) {
  if (FatalInProgress) FinalAbort();
  std::string title = std::string("SYSTEM ERROR: write to ") + file + " failed (disk full?)";
  int r = SystemChoice(title, false, std::string("system error 'write to ") + file + " failed'");
  if (r == 1) {
    UserAborted = true;
    FatalError(170, "system error 'write to %s failed' followed by user abort", file);
  }
}

// Returns true to try again and false to skip the file; Abort does not return. With automatic
// networking and a file that may be skipped, two cases skip with a warning instead of a prompt:
// the last error was of the shared-access kind, or the file no longer exists.
bool FileErrorPrompt(const char* verb, const char* file, bool maySkip) {
  bool autoSkip = Config.advancedNetworking == NETWORK_AUTO && maySkip;
  if (autoSkip && AutoSkipPossible) {
    ReportWarning(30, "auto-skip triggered by '%s' (%s %s)", errorText.c_str(), verb, file);
    return false;
  }
  if (autoSkip && !fileExistsProbe(file)) {
    ReportWarning(30, "auto-skip triggered by '%s' (%s)", errorText.c_str(), file);
    return false;
  }
  std::string text = errorText;
  std::string title = "SYSTEM ERROR: " + text + " (attempting to " + verb + " " + file + ")";
  int r = SystemChoice(title, maySkip,
                       "system error '" + text + "' (" + verb + " " + file + ")");
  if (r == 1) {
    UserAborted = true;
    FatalError(170, "system error '%s' (%s %s) followed by user abort", text.c_str(), verb, file);
  }
  // What is left is 2 (Try again) or 4 (Skip).
  return r == 2;
}

void ShellToDos() {
  ShowMessage(MASK_ALWAYS, "\x07Shelling to DOS...\n\rUse\x06 EXIT\x07 to return to Karvex II\n\r");
  std::string saved;
  bool haveSaved = platform::DosGetCurrentDirectory(platform::DOS_DRIVE_DEFAULT, &saved) == 0;
  // The shell opens in the directory the program was started from; the one in use is saved before
  // and set again after, as callers go on with relative paths.
  RestoreStartDirectory();
  FlushPlainOutput();
  platform::RunInteractiveShell();
  // The saved path has neither drive nor leading backslash: "WORK\SUB" becomes "C:\WORK\SUB".
  if (haveSaved) platform::DosChangeDirectory("C:\\" + saved);
}

// Last resort when error handling itself fails. It does not return and runs no exit stages, which
// is why the text warns of leftover temporary files.
void FinalAbort() {
  FlushPlainOutput(false);
  platform::ConSetAttr(0x0C);
  platform::ConWrite("\n\r\n\rFATAL ERROR: error handling&logging failed\n\r");
  platform::ConWrite("Unable to handle error, program aborted\n\r");
  platform::ConWrite("You are advised to reset your computer\n\r");
  platform::ConWrite("Some temporary files (K$??????.TMP) might still exist on your disk\n\r");
  // _exit skips exit handlers and buffered output, so the message has to be flushed here or it
  // would be lost.
  platform::ConFlush();
  ::_exit(255);
}

// Puts the state back to that of a fresh start, except for the installed handlers, the setting
// whether breaks are recorded, and the file probe. savedGuard needs no clearing, since nesting 0
// makes its entries unreachable until they are written again.
void ResetBreakState() {
  BreakState = BREAK_NONE;
  GuardState = GUARD_NONE;
  GuardNesting = 0;
  CallFailed = ShowPrompt = AutoSkipPossible = UserAborted = false;
  AddPhase = ADD_PHASE_OFF;
  HideSkipChoice = false;
  terminationPending = 0;
  waitingSetState = false;
  errorText.clear();
  errorPath.clear();
  lastDosError = 0;
}

// Replaces the existence test FileErrorPrompt uses for its automatic skip; null brings back the
// default.
void SetFileExistsProbe(bool (*probe)(const char* name)) {
  fileExistsProbe = probe != nullptr ? probe : DefaultFileExists;
}

}  // namespace krx::shell
