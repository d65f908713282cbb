#pragma once
// The few host services kxexe needs: whole-file reads, exclusive creation,
// renames, directory listings, starting a program and reading a key.

#include <cstdint>
#include <string>
#include <vector>

namespace krx::exepack {

// A DOS-form path ("C:\DIR\NAME", "DIR/NAME") as a host path.
std::string HostPath(const std::string& dosPath);

// False when the file cannot be opened (*openFailed set) or read.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, bool* openFailed = nullptr);
// Creates path (it must not exist), writes data and makes it durable.
bool CreateNewFile(const std::string& path, const std::vector<std::uint8_t>& data);
bool PathExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames from to a name that must not exist yet; syncs the directory.
bool RenameFile(const std::string& from, const std::string& to);
std::uint64_t FileLength(const std::string& path, bool* ok);

struct DirEntry {
  std::string name;
  bool isDir = false;
};
std::vector<DirEntry> ListDirectory(const std::string& dir);
// The entry of dir whose name equals name ignoring case (exact case
// first), or name itself when there is none.
std::string FindEntryName(const std::string& dir, const std::string& name);

// Runs program with args, standard output sent to the null device.
// Returns the exit code, or -1 when the program could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

// One key from the console; with no terminal, the first character of the
// next input line ('\r' for an empty one). -1 at end of input or when a
// break interrupts the wait.
int ReadKey();

// Ctrl-C handling: installed once, polled at safe points.
void InstallBreakHandler();
bool BreakPending();

}  // namespace krx::exepack
