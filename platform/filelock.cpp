#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dosfs.h"
#include "platform/fault.h"

namespace krx::platform {

namespace {

// The lock is on the file's first byte; the sharing markers of open files
// lie far beyond it.
bool SetLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

short LockType(NameLockKind kind) { return kind == NameLockKind::Exclusive ? F_WRLCK : F_RDLCK; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while the name still leads to the open file (the last holder may
// have removed it, and a newcomer made another, between our open and our
// lock).
bool NameStillOpen(int fd, const std::string& hostPath) {
  struct stat open {
  }, named{};
  return fstat(fd, &open) == 0 && lstat(hostPath.c_str(), &named) == 0 && SameFile(open, named);
}

// Whoever may change the directory may take the exclusive lock: the new
// file gets the directory's read and write bits (the umask would keep
// others' runs from writing it, and so from locking it exclusively).
void GiveDirectoryMode(int fd, const std::string& hostPath) {
  const size_t cut = hostPath.rfind('/');
  const std::string dir = cut == 0 ? "/" : hostPath.substr(0, cut);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) fchmod(fd, (st.st_mode & 0666) | 0600);
}

// Opens the lock file, making it when missing; -1 with errno on failure.
int OpenLockFile(const std::string& hostPath, NameLockKind kind) {
  constexpr int COMMON = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(hostPath.c_str(), O_RDWR | O_CREAT | O_EXCL | COMMON, 0600);
    if (fd >= 0) {
      GiveDirectoryMode(fd, hostPath);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = open(hostPath.c_str(), O_RDWR | COMMON);
    // A shared lock needs only reading.
    if (fd < 0 && errno == EACCES && kind == NameLockKind::Shared)
      fd = open(hostPath.c_str(), O_RDONLY | COMMON);
    if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: make it again
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

int DosTryNameLock(std::string_view dosPath, NameLockKind kind, DosNameLock* lock) {
  std::string hostPath;
  if (lock->fd >= 0) {
    hostPath = lock->hostPath;
  } else if (int err = DosToHostPath(dosPath, &hostPath); err != DOSERR_NONE) {
    return err;
  }
  if (int injected = CheckFault(FaultKind::Lock, hostPath); injected != 0)
    return DosErrorFromErrno(injected);
  if (lock->fd >= 0) {
    if (SetLock(lock->fd, LockType(kind))) return DOSERR_NONE;
    return errno == EAGAIN || errno == EACCES ? DOSERR_LOCK_VIOLATION : DosErrorFromErrno(errno);
  }
  // A few rounds: each lost round means the file was removed and made anew
  // between our open and our lock.
  for (int round = 0; round < 4; ++round) {
    const int fd = OpenLockFile(hostPath, kind);
    if (fd < 0) return errno == EAGAIN ? DOSERR_LOCK_VIOLATION : DosErrorFromErrno(errno);
    if (!SetLock(fd, LockType(kind))) {
      const int e = errno;
      close(fd);
      return e == EAGAIN || e == EACCES ? DOSERR_LOCK_VIOLATION : DosErrorFromErrno(e);
    }
    if (NameStillOpen(fd, hostPath)) {
      lock->fd = fd;
      lock->hostPath = hostPath;
      return DOSERR_NONE;
    }
    close(fd);
  }
  return DOSERR_LOCK_VIOLATION;
}

void DosReleaseNameLock(DosNameLock* lock) {
  if (lock->fd < 0) return;
  // The file goes only while we hold it alone (the exclusive lock proves
  // it). Of two sharers leaving at once each may see the other's lock at
  // the first try; after letting go, at most one of them still sees one.
  bool alone = SetLock(lock->fd, F_WRLCK);
  if (!alone) {
    SetLock(lock->fd, F_UNLCK);
    alone = SetLock(lock->fd, F_WRLCK);
  }
  // Someone waiting on the removed file notices the change and makes it anew.
  if (alone && NameStillOpen(lock->fd, lock->hostPath)) unlink(lock->hostPath.c_str());
  close(lock->fd);
  lock->fd = -1;
  lock->hostPath.clear();
}

}  // namespace krx::platform
