#include "platform/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fault.h"

namespace krx::platform {

namespace {

// Host path of a descriptor, for the fault hook's path rules.
std::string PathOf(DosHandle handle) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Keeps only regular files; clears the non-blocking flag the open used so
// that nothing (a FIFO planted at the name) could stall it.
int Accept(int fd, DosHandle* handle) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DOSERR_ACCESS_DENIED;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *handle = fd;
  return DOSERR_NONE;
}

bool LockHead(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do rc = fcntl(fd, F_OFD_SETLKW, &fl);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

int DosOpenAppend(std::string_view dosPath, DosHandle* handle) {
  *handle = DOS_INVALID_HANDLE;
  std::string hostPath;
  if (int err = DosToHostPath(dosPath, &hostPath); err != DOSERR_NONE) return err;
  if (int injected = CheckFault(FaultKind::Open, hostPath); injected != 0)
    return DosErrorFromErrno(injected);
  constexpr int COMMON = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Opened when there (links to files followed, as every open does), else
  // made exclusively, never through a link; a file another run made
  // between the two is opened as it is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(hostPath.c_str(), COMMON);
    if (fd >= 0) return Accept(fd, handle);
    if (errno != ENOENT) return DosErrorFromErrno(errno);
    if (int injected = CheckFault(FaultKind::Create, hostPath); injected != 0)
      return DosErrorFromErrno(injected);
    fd = open(hostPath.c_str(), COMMON | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return Accept(fd, handle);
    if (errno != EEXIST) return DosErrorFromErrno(errno);
  }
  return DOSERR_ACCESS_DENIED;  // a link that leads nowhere
}

int DosAppend(DosHandle handle, std::string_view data, std::string_view headIfEmpty,
              uint32_t* written) {
  if (written) *written = 0;
  std::string text;
  const bool withHead = !headIfEmpty.empty();
  if (withHead && !LockHead(handle, F_WRLCK)) return DosErrorFromErrno(errno, DosOp::Write);
  struct stat st {};
  if (withHead && fstat(handle, &st) == 0 && st.st_size == 0) text = headIfEmpty;
  text += data;
  size_t count = text.size();
  int err = DOSERR_NONE;
  if (int injected = CheckFault(FaultKind::Write, PathOf(handle)); injected != 0) {
    // A full disk takes part of the data and reports no error.
    if (injected == ENOSPC || injected == EDQUOT)
      count /= 2;
    else
      err = DosErrorFromErrno(injected, DosOp::Write);
  }
  if (err == DOSERR_NONE && count > 0) {
    ssize_t n;
    do n = write(handle, text.data(), count);
    while (n < 0 && errno == EINTR);
    if (n >= 0 && written) *written = static_cast<uint32_t>(n);
    if (n < 0 && errno != ENOSPC && errno != EDQUOT && errno != EFBIG)
      err = DosErrorFromErrno(errno, DosOp::Write);
  }
  if (withHead) LockHead(handle, F_UNLCK);
  return err;
}

}  // namespace krx::platform
