/*
 * Finds the host path of the running program, first from the kernel's /proc/self/exe link and,
 * when that gives no usable file, from argv0 and PATH. Failure at any step ends in an empty
 * string, not an error code.
 */
#include "platform/hostproc.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/names.h"

namespace krx::platform {
namespace {

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Directories can carry the execute bit too, hence the test for a regular file.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string HostProgramPath(const char* argv0) {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
  // taken as possibly cut and not used.
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    std::string self(buf.data(), static_cast<size_t>(n));
    // A file replaced while running shows as "PATH (deleted)": take argv0.
    if (self[0] == '/' && IsExecutableFile(self)) return self;
  }
  return ProgramPathFromArgv(argv0);
}

std::string ProgramPathFromArgv(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return {};
  std::string_view name = argv0;
  if (name.find('/') != std::string_view::npos) return RealPath(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // The <= lets an empty last element count: "/nowhere::" has size 10 and yields elements at 0, 9
  // and 10, the last two empty. An unset PATH yields one empty element.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";  // an empty PATH element is the current directory
    std::string candidate = JoinHost(dir, name);
    if (IsExecutableFile(candidate)) return RealPath(candidate);
    start = end + 1;
  }
  return {};
}

}  // namespace krx::platform
