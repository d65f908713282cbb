#pragma once
// Problem reports and the error log.
//
// Every problem is reported through one of four calls with one numbering:
// warnings below 50, errors after which work goes on 50-99, fatal errors
// 100-250, and 255 for a broken internal invariant. Each report is shown,
// echoed on the screen when standard output is redirected, counted, logged
// when a log file is configured, and raises the exit code to its number.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace krx::shell {

// 0 nothing reported, 1 something reported, 2 the log file failed.
extern uint16_t ErrorState;
// Counted by the reports (errors include fatal errors, integrity failures and
// a log file that cannot be opened).
extern uint16_t ErrorCount;
extern uint16_t WarningCount;
// Set while FatalError reports (until the exit stages start); error handling
// reads it to recognise a failure inside a fatal report.
extern bool FatalInProgress;

// The formatted text of a report is cut to this many characters, the
// busy-with text to BUSY_TEXT_MAX.
inline constexpr std::size_t REPORT_TEXT_MAX = 200;
inline constexpr std::size_t BUSY_TEXT_MAX = 199;

// Reports a fatal error and ends the run through ExitProgram(number).
[[noreturn]] void FatalError(int number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Reports an error or a warning and returns.
void ReportError(int number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void ReportWarning(int number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Reports a broken invariant of a module (MAIN, VMEM, SUPERMAN, LLIO,
// DIVERSE, COMPINT, NEUROMAN, MEM, DIRMAN, TAGMAN) at a line and ends the
// run with 255. The screen shows the code: letters 1, 2 and 4 of the module
// name and high * 65536 + line in hexadecimal, at least three digits (MAN0C6).
[[noreturn]] void IntegrityFailure(const char* module, uint16_t line,
                                   uint16_t high = 0);
// The code shown for an integrity failure ("MAN0C6").
std::string IntegrityCode(const char* module, uint16_t line, uint16_t high = 0);

// Names the current activity; it is added to the next report's echoed and
// logged form and then cleared. SetBusyWith(nullptr) clears it.
void SetBusyWith(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The busy-with text, empty when not set.
const std::string& BusyWith();

// Names from archives and from the host shown on the screen, in reports and
// in the log: a control byte (0x00-0x1F, 0x7F) shows as \xHH (upper-case
// hex), so it neither moves the cursor, nor colours the screen, nor breaks
// a line. Everything else is kept as it is.
std::string VisibleName(std::string_view name);
// True when the text holds a control byte (0x00-0x1F, 0x7F).
bool HasControlBytes(std::string_view text);
// Columns a name takes on a terminal: one per UTF-8 character, two for the
// wide East Asian ones.
std::size_t DisplayWidth(std::string_view text);
// text followed by blanks up to width columns (nothing added when wider).
std::string PadToWidth(std::string_view text, std::size_t width);

// Appends one entry to the error log; WriteLog(nullptr) closes the log file.
// The first entry of a run writes the header (once per file) and the
// COMMAND line; a new archive name gives a " Processing archive" line.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the log needs from start-up and the command layer.
// The process arguments left after output redirection, program name first.
void SetLogArguments(const std::vector<std::string>& args);
// The start drive and directory in DOS form ("C:\WORK" or "C:\"). A relative
// log file name resolves against it.
void SetStartDirectory(std::string_view dosDirectory);
// The archive currently worked on (empty: none).
void SetCurrentArchive(std::string_view archiveName);
// Overrides the configured log file name (test support; empty: configured).
void SetLogFileName(std::string_view dosName);
// The log file name in use (DOS form), as shown in the summary.
std::string LogFileName();
// True while the log file is open.
bool LogFileActive();
// Length of the open log file in bytes (0 when none is open).
uint32_t LogFileLength();

// The log's time stamp: "JAN-05-1996 14:03:07".
std::string LogTimeStamp(uint32_t dosDateTime);
std::string LogTimeStamp(const platform::ClockTime& time);

// The header at the start of every log file (no line end of its own).
inline constexpr std::string_view LOG_HEADER =
    "Karvex II (tm) revision 3.05 BETA => error logfile <=";

// Test support: clears the counters, the busy-with text and the log state.
void ResetMessageState();

}  // namespace krx::shell
