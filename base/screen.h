#pragma once
// Screen output and prompts: every text of the program goes through here.
//
// Texts carry colour codes, the bytes 01h-09h, that switch the text attribute
// where they stand (03h product name, 04h headings and progress, 05h results,
// 06h questions and choice keys, 07h normal text, 08h errors and warnings).
// Each output call takes a verbosity mask that is tested against the output
// level. On the screen the codes become attributes; output to files, pipes and
// devices gets the text without them.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "base/config.h"

namespace krx::shell {

// Bits of a verbosity mask; the output level is one of them.
using VerbosityMask = unsigned;
inline constexpr VerbosityMask LEVEL_VERBOSE = 1;
inline constexpr VerbosityMask LEVEL_NORMAL = 2;
inline constexpr VerbosityMask LEVEL_MINIMAL = 4;
inline constexpr VerbosityMask MASK_ALWAYS = 7;
inline constexpr VerbosityMask MASK_NOT_MINIMAL = 3;  // NORMAL and VERBOSE
inline constexpr VerbosityMask MASK_VERBOSE = 1;
inline constexpr VerbosityMask MASK_MINIMAL = 4;

// Values of OutputKind.
inline constexpr int OUTPUT_CONSOLE = 1;
inline constexpr int OUTPUT_NUL = 2;
inline constexpr int OUTPUT_DEVICE = 3;
inline constexpr int OUTPUT_FILE = 4;  // file or pipe

// A formatted message holds at most this many characters (longer ones are cut).
inline constexpr size_t MESSAGE_MAX = 2000;

// Kind of standard output, found at first use; DetectOutputKind finds it
// again (after standard output was reopened).
int OutputKind();
void DetectOutputKind();
// Sets the kind without looking (tests, and start-up when it knows better).
void SetOutputKind(int kind);

// Set by a leading '=' on the first argument: all output goes to standard
// output as plain text, and typed keys are not echoed.
extern bool PlainOutput;

// Text attribute found on the screen at start.
extern uint8_t StartAttribute;

// Video mode in use (VIDEO_* of the settings record); starts as VIDEO_MONO_BIOS until the
// configuration is known.
void SetVideoMode(int mode);
int VideoMode();

// The output level (LEVEL_*), from the configuration's OUTPUT-INFORMATION.
// SetOutputLevel overrides it (0 returns to the configuration's value).
unsigned OutputLevel();
void SetOutputLevel(unsigned level);

// The main output routine: standard output, with colours on the console and
// stripped elsewhere. A running percentage indicator is removed first.
void ShowMessage(VerbosityMask mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void ShowMessageV(VerbosityMask mask, const char* format, va_list args);

// Writes on the screen too when standard output is not the console (errors,
// warnings, the summary), so they are seen when output is redirected.
void EchoToConsole(VerbosityMask mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes only when standard output is the console, or when forced by
// SetConsoleForce; status lines that make no sense in a file.
void ShowOnConsole(VerbosityMask mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void SetConsoleForce(bool force);

// The colour writer: writes on the screen, turning colour codes into
// attributes. With PlainOutput it writes plain text to standard output.
void WriteScreen(VerbosityMask mask, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Removes colour codes for a file: every byte below 0Ah and every CR.
void StripColourCodes(std::string& text);

// With KRX_NO_HIGH_ASCII set (looked at once), replaces bytes above 127:
// FAh '-', FEh '*', C4h '-', CDh '=', B0h and DBh '@', the rest '*'.
void ReplaceHighAscii(std::string& text);
// Test support: forget the first look at KRX_NO_HIGH_ASCII.
void ResetHighAsciiSetting();

// Screen attribute of a colour code (1..9) in the current video mode and
// output level.
uint8_t AttributeForCode(int code);

// One key, upper-cased. An extended key comes back as scan code - 128
// (modulo 256). Stuffed keys are served first, the last stuffed first. At the
// end of keyboard input the run ends with fatal error 100.
int ReadKey();
// Stores a key that the next ReadKey returns.
void StuffKey(int key);
// Drops keys typed ahead (not stuffed keys).
void DiscardKeys();

// Shows the key just typed: "[Enter]", "[Esc]", the key, or FEh for other
// control keys; then a 50 ms pause. Nothing with PlainOutput.
void EchoKey(int key);

// Numbered choice prompt. BeginChoice sets the title and empties the items;
// AddChoice adds an item shown as prefix, highlighted key, rest (at most 8);
// RunChoice asks and returns the item number (from 1). '+' ends the run with
// fatal error 100, '-' shells to DOS and asks again. When no key can come
// any more (no terminal, standard input used up) the run ends with fatal
// error 100, or, with answerAtEnd, RunChoice returns CHOICE_NO_KEY so that
// the caller can name what was asked.
inline constexpr int CHOICE_NO_KEY = 0;
void BeginChoice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AddChoice(const char* prefix, char key, const char* rest);
int RunChoice(bool answerAtEnd = false);
// A yes/no choice prompt with the given title; true for yes.
bool AskYesNo(const char* title);

// While set, RunChoice shows the short prompt "CHOICE ? " (the break prompt
// uses it: no abort or shell offered from inside it).
void SetPlainChoicePrompt(bool plain);

// Percentage indicator, drawn in place on the console.
void StartProgress(long total, VerbosityMask mask);
void StepProgress();
void EndProgress();
bool ProgressActive();

// Cursor shape while menus wait for keys (direct-video modes only).
void HideCursor();
void ShowCursor();

// Screen helpers for full-screen parts.
void ClearScreen();
void DeleteLines(int count);
int WhereX();
int WhereY();
void GotoXY(int col, int row);
void RestoreStartAttribute();

// Parses a KRX_WIN value: four decimal numbers at character positions 0, 4,
// 8 and 12 (left, top, right, bottom). False when it has not four numbers.
bool ParseWindowSpec(std::string_view value, int& left, int& top, int& right,
                     int& bottom);
// Confines all screen output to a window (1-based screen coordinates).
void SetTextWindow(int left, int top, int right, int bottom);

// Digit groups: 1234567 -> "1,234,567".
std::string FormatGrouped(int64_t value);

// Services of the break handling that screen output needs. The break module
// installs them; unset hooks do nothing.
struct ScreenHooks {
  // Safe point after a guarded output: serve a pending Ctrl-Break.
  void (*pollBreak)() = nullptr;
  // Tell the break handling that the program waits for a key (true) or no
  // longer (false).
  void (*waitingForKey)(bool waiting) = nullptr;
  // Run the command interpreter for the user and return afterwards.
  void (*shellToDos)() = nullptr;
};
void SetScreenHooks(const ScreenHooks& hooks);
// Runs the installed pollBreak hook (a safe point for a pending Ctrl-Break).
void CallPollBreak();
// Writes out plain output still collected for standard output; unguarded
// only where error handling itself has failed.
void FlushPlainOutput(bool guarded = true);
// Plain output is written as it comes unless buffering is switched on (the
// program does so at start; a buffer is written out at least every clock
// tick, before any key is read, any program run, any screen text and at the
// end).
void SetPlainOutputBuffered(bool buffered);

// Ends plain output (a file or pipe on standard output) with a line feed
// when its last line has none; the exit path calls it.
void EndPlainOutputLine();

// Test support: back to the state at start (no stuffed keys, no indicator,
// levels and modes from the start, console not forced).
void ResetScreenState();

}  // namespace krx::shell
