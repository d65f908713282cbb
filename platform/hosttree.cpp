/*
 * Creates, fills, moves and removes files below a root directory, working from open directory
 * descriptors instead of full paths. Each HostTree change first has OpenParent walk from rootFd_
 * to the directory of the last component, then acts on that one name there and closes the parent.
 * A file is written in the order CreateFile, WriteAll, CloseFile; directory times come last,
 * because adding entries changes them. The removal helpers ignore failures and go on with what is
 * left.
 */
#include "platform/hosttree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace krx::platform {

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Times {
  timespec t[2];
  Times(int64_t seconds, long nanoseconds) {
    t[0].tv_sec = static_cast<time_t>(seconds);
    t[0].tv_nsec = nanoseconds;
    t[1] = t[0];
  }
};

// Sets access and modification time alike; the flag makes a link take the time itself instead of
// passing it to its target.
int SetTimesAt(int dirFd, const char* name, int64_t seconds, long nanoseconds) {
  const Times times(seconds, nanoseconds);
  return utimensat(dirFd, name, times.t, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Removes the entries of the open directory fd, never following links.
void RemoveEntriesAt(int fd) {
  // Takes over fd: after success closedir closes it, and on failure it is closed here, so the
  // caller must not.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  // Names are collected before anything is deleted, since what readdir returns for a directory
  // changed during the scan is not specified.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dirfd(d), n.c_str(), DIR_FLAGS);
      if (sub >= 0) RemoveEntriesAt(sub);
      unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(d), n.c_str(), 0);
    }
  }
  closedir(d);
}

}  // namespace

HostTree::HostTree(const std::string& root) { rootFd_ = open(root.c_str(), DIR_FLAGS); }

HostTree::~HostTree() {
  if (rootFd_ >= 0) close(rootFd_);
}

int HostTree::OpenParent(const std::vector<std::string>& parts, bool make, int* err) {
  // The walk closes each directory once the next is open; starting from a duplicate keeps rootFd_
  // itself open. For {"a b", "c", "file.txt"} it opens "a b", then "c", and returns "c"; with a
  // single part it returns the duplicate of the root. If the root never opened, dup fails and the
  // error goes to the caller.
  int fd = dup(rootFd_);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), DIR_FLAGS);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means another process made the name in between; the openat below then decides
      // whether it is a real directory.
      if (mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        *err = errno;
        close(fd);
        return -1;
      }
      next = openat(fd, parts[i].c_str(), DIR_FLAGS);
    }
    if (next < 0) {
      *err = errno == ELOOP ? ENOTDIR : errno;  // a link where a directory should be
      close(fd);
      return -1;
    }
    close(fd);
    fd = next;
  }
  return fd;
}

int HostTree::MakeDirectory(const std::vector<std::string>& parts) {
  if (parts.empty()) return 0;
  int err = 0;
  const int parent = OpenParent(parts, true, &err);
  if (parent < 0) return err;
  int rc = 0;
  if (mkdirat(parent, parts.back().c_str(), 0755) != 0) {
    rc = errno;
    struct stat st;
    // A directory already there counts as success. A file or a link, even one leading to a
    // directory, keeps EEXIST.
    if (rc == EEXIST && fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      rc = 0;
  }
  close(parent);
  return rc;
}

int HostTree::CreateFile(const std::vector<std::string>& parts, unsigned mode, int* fd) {
  *fd = -1;
  if (parts.empty()) return EINVAL;
  int err = 0;
  const int parent = OpenParent(parts, true, &err);
  if (parent < 0) return err;
  const char* name = parts.back().c_str();
  struct stat st;
  // A directory at the name is left in place, and O_EXCL then makes the open fail with EEXIST.
  // Masking the mode with 0777 drops setuid, setgid and sticky bits.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    unlinkat(parent, name, 0);  // a later entry of the same name wins; a link is removed, not followed
  *fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  const int rc = *fd < 0 ? errno : 0;
  close(parent);
  return rc;
}

int HostTree::WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // write may take only part of the data, so the rest is offered again until nothing remains.
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int HostTree::CloseFile(int fd, int64_t seconds, long nanoseconds) {
  const Times times(seconds, nanoseconds);
  int rc = futimens(fd, times.t) == 0 ? 0 : errno;
  // The descriptor is closed even when setting the time failed, and the first error is the one
  // reported.
  if (close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

int HostTree::SetDirectoryTime(const std::vector<std::string>& parts, int64_t seconds,
                               long nanoseconds) {
  if (parts.empty()) return 0;
  int err = 0;
  const int parent = OpenParent(parts, false, &err);
  if (parent < 0) return err;
  struct stat st;
  // Stays the result when the last component is missing or is not a directory.
  int rc = ENOTDIR;
  if (fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    rc = SetTimesAt(parent, parts.back().c_str(), seconds, nanoseconds);
  close(parent);
  return rc;
}

int HostTree::RemoveFile(const std::vector<std::string>& parts) {
  int err = 0;
  const int parent = OpenParent(parts, false, &err);
  if (parent < 0) return err;
  const int rc = unlinkat(parent, parts.back().c_str(), 0) == 0 ? 0 : errno;
  close(parent);
  return rc;
}

int HostTree::MoveTreeFrom(const std::string& fromDir, std::vector<std::string>* skipped) {
  struct Dir {
    int fd;
    std::vector<std::string> parts;
  };
  const int top = open(fromDir.c_str(), DIR_FLAGS);
  if (top < 0) return errno;
  // A stack of open source directories. Each entry owns its descriptor until fdopendir takes it
  // over.
  std::vector<Dir> pending{{top, {}}};
  std::vector<std::pair<std::vector<std::string>, timespec>> dirTimes;
  int rc = 0;
  while (!pending.empty()) {
    Dir dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = fdopendir(dir.fd);
    if (d == nullptr) {
      close(dir.fd);
      rc = errno;
      continue;
    }
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::vector<std::string> parts = dir.parts;
      parts.push_back(n);
      struct stat st;
      if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (MakeDirectory(parts) != 0) {
          skipped->push_back(n);
          continue;
        }
        // The time is noted now because moving files out of the source directory will change it.
        // It is applied only after all moves, as each file renamed into the new directory changes
        // that one's time too.
        dirTimes.push_back({parts, st.st_mtim});
        const int sub = openat(dirfd(d), n.c_str(), DIR_FLAGS);
        if (sub >= 0) pending.push_back({sub, parts});
      } else if (S_ISREG(st.st_mode)) {
        int err = 0;
        const int parent = OpenParent(parts, true, &err);
        struct stat there;
        if (parent >= 0 && fstatat(parent, n.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(there.st_mode))
          unlinkat(parent, n.c_str(), 0);
        // A rename keeps the file's data and times but cannot cross file systems; there it fails
        // and the file is listed as skipped.
        if (parent < 0 || renameat(dirfd(d), n.c_str(), parent, n.c_str()) != 0) {
          std::string text;
          for (const std::string& p : parts) text += (text.empty() ? "" : "/") + p;
          skipped->push_back(text);
        }
        if (parent >= 0) close(parent);
      } else {
        std::string text;
        for (const std::string& p : parts) text += (text.empty() ? "" : "/") + p;
        skipped->push_back(text);
      }
    }
    closedir(d);
  }
  // Deepest first, so setting a parent's time comes after its children.
  for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it)
    SetDirectoryTime(it->first, it->second.tv_sec, it->second.tv_nsec);
  RemoveHostTree(fromDir);
  return rc;
}

std::string MakeHostPrivateDirectory(const std::string& parent, const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so tmpl holds the real name afterwards.
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

void RemoveHostTree(const std::string& path) {
  const int fd = open(path.c_str(), DIR_FLAGS);
  if (fd >= 0) RemoveEntriesAt(fd);
  // Fails harmlessly when entries remain. If path is itself a link, neither the open nor rmdir
  // acts on its target.
  rmdir(path.c_str());
}

void SyncAllFileSystems() { sync(); }

bool IsHostTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace krx::platform
