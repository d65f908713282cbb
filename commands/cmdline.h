#pragma once
// The command line: one token list from the process arguments and the
// scripts they name, cut into commands at '&', and the option parser that
// fills CommandOptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krx::commands {

// Builds the token list from the arguments after the program name (already
// upper case), expanding @NAME and !@NAME scripts. Resets the position.
// typed: the same arguments as typed, when known.
void BuildTokenList(const std::vector<std::string>& args, const std::vector<std::string>* typed = nullptr);
// The whole list (tests).
const std::vector<std::string>& TokenList();
// Number of script files read so far.
int ScriptFilesRead();

// Makes the next token current; false at the end of the list or at '&'
// (which it consumes).
bool NextToken();
// True when the list has no token left (not even '&').
bool AtEndOfList();
// The current token (may be edited by the command layer).
std::string& CurrentToken();
// The current token as typed (its case kept); the current token itself
// when the command layer has edited it since.
const std::string& CurrentTypedToken();

// For options whose value may stand in the next token: unless text holds
// '=' at keywordLength, the next token is fetched and text becomes keyword,
// "=", next token. Fatal 120 "incomplete command line" without one.
void JoinNextToken(std::string& text, std::size_t keywordLength);

// Parses the option letters of the current token from start, then the
// following option tokens; stops at the first token that is no option.
// True when that token (the archive name) is current, false at the end.
bool ParseOptions(std::size_t start);
// One named option, text without the '!'.
void ParseNamedOption(std::string_view text);
// True when a '!' token after the archive name is a named option rather than
// an exclusion: its text holds '=' or is exactly a keyword without value.
bool IsNamedOptionToken(std::string_view token);

// A moment text ("DTT=19950630120000", keyword included) as DOS date-time;
// missing parts take their smallest values, or their largest with
// fillLatest. Fatal 120 for bad digits and out-of-range parts.
std::uint32_t ParseMoment(std::string_view text, bool fillLatest);

}  // namespace krx::commands
