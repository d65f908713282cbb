#pragma once
// The two options every program of the suite answers as host programs do:
// "--help" and "--version" as the first argument print their text on
// standard output and end the run with exit code 0.

#include <string_view>

namespace krx::shell {

// The suite's name and revision, as the banner and the log header give it.
inline constexpr std::string_view SUITE_VERSION = "Karvex II (tm) revision 3.05 BETA";

enum class StandardOption { NONE, HELP, VERSION };

// Which standard option the first argument is (case as typed).
StandardOption StandardOptionOf(std::string_view firstArgument);

// Writes text to standard output (code page 437 bytes in the host's
// character set, with a final line feed) and returns exit code 0.
int AnswerStandardOption(std::string_view text);

}  // namespace krx::shell
