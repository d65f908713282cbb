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

// Builds the token list from the arguments after the program name,
// expanding @NAME and !@NAME scripts. Tokens are upper case; each keeps its
// text as typed beside it (TypedToken). Resets the position.
void BuildTokenList(const std::vector<std::string>& args);
// The whole list, upper case (tests).
const std::vector<std::string>& TokenList();
// Number of script files read so far.
int ScriptFilesRead();

// Makes the next token current; false at the end of the list or at '&'
// (which it consumes).
bool NextToken();
// True when the list has no token left (not even '&').
bool AtEndOfList();
// The current token (may be edited by the command layer, which only ever
// cuts characters from its front).
std::string& CurrentToken();
// The current token as the user typed it (on the command line or in a
// script), cut at the front as CurrentToken was. Names that make files or
// directories on the host take it, so they keep the user's case.
std::string TypedToken();
// The current token as a file token after the archive name, as typed: a
// destination ('#') may make directories, and a specification matches real
// names by its case.
std::string FileToken();

// Where the option letters of the current token start when it is an option
// token: 1 after '-' or '/', 0 for '!' and '#'. NO_OPTION for any other
// token, and for a '/' token that is an absolute host path: one that holds
// a further '/' or names an existing host entry exactly as typed ("/tmp",
// "/home/ann/DOC"; "/S" and "/TMP" stay options).
inline constexpr std::size_t NO_OPTION = static_cast<std::size_t>(-1);
std::size_t OptionStart();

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
