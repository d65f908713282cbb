#pragma once
// Break, critical-error and system-error handling.
//
// Ctrl-Break (SIGINT) only records a request; PollBreak serves it at safe
// points with the break prompt. Termination signals (SIGTERM, SIGHUP) are
// recorded the same way and end the run at the next safe point with fatal
// error 100. Critical errors of the DOS layer either prompt Abort / Try
// again at once (no guarded call running) or make the guarded call fail,
// after which the caller or Guarded shows a system-error prompt.

#include <csignal>
#include <cstdint>
#include <string>

#include "platform/dosfs.h"

namespace krx::shell {

enum : int { BREAK_NONE = 0, BREAK_PENDING = 1, BREAK_PROMPTING = 2 };
enum : int {
  GUARD_NONE = 0,     // no guarded call
  GUARD_PROMPT = 1,   // failure shown in a system-error prompt ("ask")
  GUARD_PROMPTING = 2,  // the critical-error prompt is running
  GUARD_FILE = 3,     // the caller handles the failure ("report")
  GUARD_ALLOW = 4,    // prompts allowed (as 0)
};
enum : int { ADD_PHASE_OFF = 0, ADD_PHASE_COMPRESSING = 1, ADD_PHASE_SKIP = 2 };

// Run-wide state, read by other modules.
extern volatile std::sig_atomic_t BreakState;
extern int GuardState;
extern int GuardNesting;
extern bool CallFailed;
extern bool ShowPrompt;
extern bool AutoSkipPossible;
extern bool UserAborted;
extern int AddPhase;
extern bool HideSkipChoice;  // set by conversion: no "Skip rest of ADD"

// Installs the SIGINT handler: ignoring (argument preparation) or recording.
void InstallBreakHandler(bool recording);
// Installs the SIGTERM / SIGHUP recorder and the critical-error handler of
// the DOS layer, and the screen hooks.
void InstallErrorHandlers();

void OnCtrlBreak();
// A termination signal: recorded, served by PollBreak as fatal error 100.
void OnTerminationSignal();
void PollBreak();
// True while a Ctrl-Break waits to be served.
bool BreakPending();
// The DOS layer's critical-error callback.
platform::CriticalAnswer OnCriticalError(const platform::CriticalErrorInfo& info);

// Guarded DOS call. state is GUARD_PROMPT ("ask") or GUARD_FILE ("report").
// Returns true when the call failed through a critical error; in "ask" mode
// the system-error prompt has run by then (Abort does not return), so the
// caller repeats the call.
void BeginGuard(int state);
bool EndGuard();
template <class F>
bool Guarded(int state, F&& call) {
  BeginGuard(state);
  call();
  return EndGuard();
}

// Error text of the last failure ("drive not ready (on C:)"), at most 100
// characters, and the table text of a DOS error number.
const char* DosErrorText(int dosError);
const std::string& ErrorText();
// The DOS path of the file or directory of the last critical error, "" when
// the failed call named none (a call on a handle).
const std::string& ErrorPath();
// Sets the error text from a DOS error of a plain (not critical) failure.
void SetErrorText(int dosError);
// The DOS error last given to SetErrorText or met as a critical error.
int LastDosError();

// The system-error prompts. When no answer can be read (no terminal and
// standard input used up) they end the run with fatal error
// FATAL_UNANSWERED, naming the error and what failed, instead of the
// user-abort error a prompt meets at the end of its input.
inline constexpr int FATAL_UNANSWERED = 171;
void SystemErrorPrompt();
void WriteFailedPrompt(const char* file);
// Returns true to retry, false to skip. verb: "read from", "write to",
// "create".
bool FileErrorPrompt(const char* verb, const char* file, bool maySkip);
void ShellToDos();

// Ends the process at once with 255 after a failure inside error handling.
[[noreturn]] void FinalAbort();

// Test support: back to the state at start (handlers stay installed).
void ResetBreakState();
// Test support: whether a file exists, for the auto-skip rule (default: the
// DOS layer's look-up).
void SetFileExistsProbe(bool (*probe)(const char* name));

}  // namespace krx::shell
