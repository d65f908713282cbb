#pragma once
// Starting other programs: the swap-and-run kit's stand-in (start a child,
// wait for it, give back its result word) and a small command interpreter
// for "/c" lines when no COMSPEC is set. No host shell is ever involved:
// programs get their arguments as an argument vector.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krx::platform {

struct SpawnRequest {
  std::string hostProgram;         // host path of the executable
  std::vector<std::string> args;   // argument vector, element 0 the name
  std::vector<std::string> env;    // NAME=value; empty: our own environment
  bool useEnv = false;             // take env even when it is empty
  std::string stdinHost;           // host path for standard input ("" keep)
  std::string stdoutHost;          // host path for standard output ("" keep)
  bool appendStdout = false;
};

// Runs the child and waits. Returns 0 and the result word (termination
// type in the high byte: 0 normal, 1 ended by Ctrl-C or a signal; exit code
// in the low byte), or a DOS error (2 not found, 5 access denied, 8 no
// memory, 11 bad format). Breaks typed while the child runs go to it.
int SpawnAndWait(const SpawnRequest& request, uint16_t* resultWord);

// Bytes a swap-out of this program would write (fixed on the host).
uint32_t SpawnImageSize();

// Host path of an executable for a DOS program name: NAME.COM, NAME.EXE and
// then the bare host name in the directory given (a name with an extension
// only as given). Empty when none is an executable file.
std::string FindHostProgram(std::string_view dosPath);

// FindHostProgram in the current directory, then (for a name without a
// directory) in each directory of PATH. Empty when none has it.
std::string LocateHostProgram(std::string_view dosName);

// Host path of the null device, for SpawnRequest redirections.
inline constexpr const char* SPAWN_NULL_DEVICE = "/dev/null";

// The command interpreter stand-in: runs one command line as "COMMAND /c"
// would. Built in: TYPE, COPY, DEL (ERASE), RD (RMDIR), DIR, ECHO, and
// COMMAND /c LINE itself; "<" and ">" (">>") redirect to files, NUL or CON.
// Anything else starts a program found in the current directory and then
// along PATH. Returns the result word.
uint16_t RunInterpreterLine(std::string_view line);

// Runs the user's interactive shell on the terminal: COMSPEC when it is set
// (a host program), else $SHELL, else /bin/sh. Returns the result word.
uint16_t RunInteractiveShell();

// Splits a command line into words: blanks separate, double quotes group
// (and are removed), and "<", ">" and ">>" are words of their own.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace krx::platform
