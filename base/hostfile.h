#pragma once
// The few whole-file operations the start-up and the configuration need, on
// DOS names through the platform's DOS view of the host.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krx::shell {

// Whole text file; false when it cannot be opened or read.
bool HostReadTextFile(std::string_view dosName, std::string& out);
// Replaces the file (through a new file and a rename); false on failure.
bool HostWriteTextFile(std::string_view dosName, std::string_view text);

// name looked for in the current directory, along PATH, then in the program
// directory; the DOS name found, or "".
std::string HostFindFile(std::string_view name);
// name in the program directory.
std::string HostProgramDirFile(std::string_view name);

// Result of the tail operations on the program file.
enum class TailResult { OK, CANNOT_OPEN, TOO_SHORT, CANNOT_WRITE };

// Reads the last out.size() bytes of the file.
TailResult ReadFileTail(std::string_view dosName, std::span<std::uint8_t> out);
// Replaces the last tail.size() bytes of the file through a copy of it and a
// rename, so a running executable can be rewritten; the copy is durable
// before the rename and keeps the file's permissions.
TailResult ReplaceFileTail(std::string_view dosName, std::span<const std::uint8_t> tail);

// DOS name of the running executable: the host's record of it, else argv0.
std::string RunningExecutable(const char* argv0);

// Full DOS form of a DOS name ("C:\DIR\NAME"); the name itself when it
// cannot be resolved.
std::string DosFullName(std::string_view dosName);

}  // namespace krx::shell
