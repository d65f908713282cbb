#pragma once
// Writing a tree of files strictly below one host directory, for unpacking
// archives of other programs: every component is opened relative to its
// parent without following links, so neither a name nor a link planted by an
// earlier entry leads a write outside the root.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krx::platform {

class HostTree {
 public:
  // Opens root (a directory, not a link). ok() tells whether it worked.
  explicit HostTree(const std::string& root);
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;
  bool ok() const { return rootFd_ >= 0; }

  // parts: the components of a relative path, each non-empty and neither
  // "." nor ".." (the caller has checked). Results are 0 or an errno.
  int MakeDirectory(const std::vector<std::string>& parts);
  // Creates the file new (an existing file of that name is replaced, a link
  // or directory there is not written through); *fd is then open for writing.
  int CreateFile(const std::vector<std::string>& parts, unsigned mode, int* fd);
  static int WriteAll(int fd, const void* data, size_t size);
  // Sets the modification time (seconds, nanoseconds) and closes.
  static int CloseFile(int fd, int64_t seconds, long nanoseconds);
  // Sets a directory's modification time (after its files are written).
  int SetDirectoryTime(const std::vector<std::string>& parts, int64_t seconds, long nanoseconds);
  // Removes a file made by CreateFile (after a failed write).
  int RemoveFile(const std::vector<std::string>& parts);
  // Moves every directory and regular file under fromDir (a host path)
  // into this tree, keeping times; links and special files are left out
  // and named in *skipped (relative paths). fromDir is removed afterwards.
  int MoveTreeFrom(const std::string& fromDir, std::vector<std::string>* skipped);

 private:
  // The directory holding the last component, made when missing; an fd the
  // caller closes, or -1 with *err set.
  int OpenParent(const std::vector<std::string>& parts, bool make, int* err);
  int rootFd_ = -1;
};

// A new private directory PARENT/PREFIX-XXXXXX (host path); empty on failure.
std::string MakeHostPrivateDirectory(const std::string& parent, const std::string& prefix);
// Removes a host tree without entering linked directories.
void RemoveHostTree(const std::string& path);
// Every file system writes its cached data to disk.
void SyncAllFileSystems();
// True when the descriptor is a terminal.
bool IsHostTerminal(int fd);

}  // namespace krx::platform
