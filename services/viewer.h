#pragma once
// The companion viewer KVIS: the command lines kx starts it with. Its exit
// code is never looked at, and a viewer that cannot be started changes
// nothing in the run.

#include <string>
#include <string_view>

namespace krx::shell {

inline constexpr const char* VIEWER_START = "KVIS";
inline constexpr const char* VIEWER_MANUAL = "KVIS -M K_MANUAL.TXT";
inline constexpr const char* VIEWER_EDIT_COMMENT = "KVIS -E K$~COMM.TXT";
inline constexpr const char* VIEWER_AFTER_CONVERT = "KVIS -I AFTER-CONVERT";
inline constexpr const char* VIEWER_VIRUS_SCAN = "KVIS -I VIRUS-SCAN";
inline constexpr const char* VIEWER_PRINT_FILE = "KVIS -I PRINT-FILE K$$PRF.TMP";
inline constexpr const char* VIEWER_FLUSH_CACHE = "KVIS -I FLUSH-CACHE";
inline constexpr const char* VIEWER_FLUSH_CACHE_QUIET = "command /cKVIS -I FLUSH-CACHE > NUL";

// "KVIS -V NAME": show a file (also the banners K$~BAN.GIF, .JPG, .MOD).
std::string ViewFileLine(std::string_view name);
// "KVIS -H EXPANDERS NAME": expand a foreign archive into the current
// directory.
std::string ExpandersLine(std::string_view archiveCopy);
// The cache-flush line for the output level (quiet at MINIMAL).
std::string FlushCacheLine(bool minimalOutput);

// Runs a viewer line through the command runner and waits for it.
void RunViewer(const std::string& line);
// Runs a viewer line before the settings are known (the manual of "-??"):
// always through the command interpreter, swapped out.
void RunViewerNow(const std::string& line);

// Test support: runs viewer lines through runner instead (nullptr: the
// real runner). The runner's result is ignored like the viewer's.
using ViewerRunner = void (*)(const std::string& line);
void SetViewerRunner(ViewerRunner runner);

}  // namespace krx::shell
