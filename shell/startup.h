#pragma once
// The life of one kx run from the process start: argument pre-processing,
// handlers, program path, settings, menus or commands, then ExitProgram.

#include <string>
#include <string_view>
#include <vector>

namespace krx::shell {

// The process entry; ends through ExitProgram or, before start-up is done,
// with the plain exit of help, manual search and the directory probe.
[[noreturn]] void KxMain(int argc, char** argv);

// The help screen, exactly as printed (each line ends with a line feed).
const std::string& HelpScreenText();

// True when the first argument asks for help ("?", "-?", "/?", "h", ...;
// only the first one or two characters count).
bool IsHelpArgument(std::string_view arg);
// True when a help request opens the manual instead of the help screen:
// more than two process arguments, or two '?' among the first three
// characters of the first argument.
bool WantsManual(const std::vector<std::string>& args);
// "KVIS -M K_MANUAL.TXT" and the search words of arguments 2 to 9.
std::string ManualCommandLine(const std::vector<std::string>& args);

// The items of the banner's environment list, in order.
std::vector<std::string> EnvironmentItems();
// The environment list as written: "\x07 [" first, "\x07," between, "]",
// two line breaks; only the line breaks without items.
std::string EnvironmentListText(const std::vector<std::string>& items);

// The banner: logo and environment list.
void PrintBanner();

// The start menu shown when kx runs without arguments.
void StartMenu();

}  // namespace krx::shell
