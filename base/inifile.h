#pragma once
// The INI engine of TROVEK.INI: one open file at a time, kept as its lines
// (each with its own line end) so that comments and unknown lines survive a
// rewrite untouched.

#include <string>
#include <string_view>
#include <vector>

namespace krx::shell {

// Lines are cut at this many characters, as the reader of the file does.
inline constexpr std::size_t INI_LINE_MAX = 255;

// The text of a file as lines; each keeps its line end ("\n", "\r\n", or none
// on a last line without one).
std::vector<std::string> IniSplitLines(std::string_view text);
std::string IniJoinLines(const std::vector<std::string>& lines);

// Value of key in section, "" when missing. Names match without regard to
// case; a line "A, B = v" defines both A and B.
std::string IniLookup(const std::vector<std::string>& lines, std::string_view section,
                      std::string_view key);
// Sets key in section: an existing key line keeps everything up to its old
// value; otherwise a "   KEY = value" line goes after the section's last line,
// and a missing section is appended first as "[SECTION]".
void IniAssign(std::vector<std::string>& lines, std::string_view section,
               std::string_view key, std::string_view value);

// The open file. IniOpen chooses it (current directory, PATH, program
// directory; else the program directory, where it will be created) and
// loads it unless KRX_NOINI is ON, and registers an at-exit save. The
// self-extracting-archive builder passes honourNoIni false: it reads and
// saves the file whatever KRX_NOINI says.
void IniOpen(std::string_view name, bool honourNoIni = true);
std::string IniGet(std::string_view section, std::string_view key);
void IniSet(std::string_view section, std::string_view key, std::string_view value);
// Rewrites the file when it changed (never under KRX_NOINI=ON), then frees
// the lines. A file that cannot be written is silently left alone.
void IniSave();
// The DOS name IniOpen chose.
const std::string& IniFileName();

// Searches name in the current directory, along PATH, then in the program
// directory; returns its DOS name, or "" when it is nowhere.
std::string FindFile(std::string_view name);

// True when KRX_NOINI is ON (any case).
bool IniDisabled();

}  // namespace krx::shell
