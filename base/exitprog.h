#pragma once
// The single way out of the program after start-up.
//
// ExitProgram runs a fixed sequence of clean-up stages. Subsystems register
// the step they own under its stage number; before a step runs, the stage
// counter already points past it, so a fatal error inside a step re-enters
// ExitProgram and goes on with the next step instead of repeating it. Each
// registered step runs at most once.

#include <cstdint>
#include <string>

namespace krx::shell {

// Stage numbers, in the order they run: 0, 1, 10, 11, 2, 3, ..., 8, 9.
inline constexpr uint16_t STAGE_CLOSE_FILES = 0;      // close files, undo an update
inline constexpr uint16_t STAGE_CONVERT_FILES = 1;    // conversion work files
inline constexpr uint16_t STAGE_FILE_COPY = 10;       // unfinished file copy
inline constexpr uint16_t STAGE_RECOVER_FILE = 11;    // crash-recover file
inline constexpr uint16_t STAGE_PROFILE_FILES = 2;    // compression-profile work files
inline constexpr uint16_t STAGE_OPTIMIZE_FILES = 3;   // optimisation work archive
inline constexpr uint16_t STAGE_ANALYSIS = 4;         // file-analysis state
inline constexpr uint16_t STAGE_TEMP_FILES = 5;       // extraction output, temporary files
inline constexpr uint16_t STAGE_VIRTUAL_MEMORY = 6;   // release virtual memory
inline constexpr uint16_t STAGE_MEMORY = 7;           // release EMS, XMS, upper memory
inline constexpr uint16_t STAGE_SUMMARY = 8;          // summary and result file (built in)
inline constexpr uint16_t STAGE_END = 9;              // leave critical sections, end

// Highest number passed to ExitProgram, ReportError or ReportWarning.
extern uint16_t ExitCode;
// Stage counter of the exit path; starts at 0.
extern uint16_t ShutdownStage;
// Set by the viewer's interface commands: no summary text, and the result
// file K$~RESLT.OK tells the outcome.
extern bool InterfaceMode;

// A clean-up step. It may call FatalError; the run then goes on with the
// next step.
using ExitStageFn = void (*)();

// Registers a step for a stage (STAGE_CLOSE_FILES .. STAGE_END; not
// STAGE_SUMMARY). Steps of one stage run in the order they were registered.
// Registering the same function twice for a stage keeps one.
void RegisterExitStage(uint16_t stage, ExitStageFn step);

// Raises ExitCode to code, runs the stages from ShutdownStage, prints the
// end-of-run summary and ends the process with ExitCode.
[[noreturn]] void ExitProgram(int code);

// Raises ExitCode to code when code is higher.
void RaiseExitCode(int code);

// Hook run where the run goes back to the start drive and directory (after a
// fatal report and at the end). Installed by the directory manager.
void SetRestoreStartDirectoryHook(void (*restore)());
void RestoreStartDirectory();

// The count text of the summary ("1 error and 2 warnings have been
// reported"); empty when nothing was counted.
std::string SummaryCountText(uint16_t errors, uint16_t warnings);

// Test support: forget registrations and state, as at start.
void ResetExitState();

}  // namespace krx::shell
