#pragma once
// Facts about the running program that the host keeps.

#include <string>

namespace krx::platform {

// Absolute host path of the running executable: the kernel's record of it
// where the host has one (/proc/self/exe), else argv0 (relative names are
// taken from the current directory, bare names searched in PATH). Empty when
// nothing is found.
std::string HostProgramPath(const char* argv0);

// The argv0 half of HostProgramPath: where a host without /proc finds it.
std::string ProgramPathFromArgv(const char* argv0);

}  // namespace krx::platform
