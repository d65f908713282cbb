#pragma once
// The extraction module: the program at the front of a self-extracting
// archive. It finds the header behind its own image, shows the banner and
// menu, and unpacks the payload into the destination, across volume files.

#include <cstdint>
#include <string>
#include <vector>

namespace krx::sea {

// Exit codes.
inline constexpr int SEA_EXIT_OK = 0;
inline constexpr int SEA_EXIT_QUIT = 1;        // usage, Escape, Q, no memory
inline constexpr int SEA_EXIT_NO_DIRECTORY = 3;
inline constexpr int SEA_EXIT_DAMAGED = 13;    // no header, length or checksum wrong

// Runs the module. programPath is the module's own file as DOS names it
// (the first volume); args are the arguments after the program name.
int RunSeaModule(const std::string& programPath, const std::vector<std::string>& args);

}  // namespace krx::sea
