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

// Makes every write of an open regular file go to its end.
int SetAppending(DosHandle handle) {
  const int flags = fcntl(handle, F_GETFL);
  if (flags >= 0 && fcntl(handle, F_SETFL, flags | O_APPEND) == 0) return DOSERR_NONE;
  const int err = DosErrorFromErrno(errno);
  DosClose(handle);
  return err;
}

// Another run holds it for one write only: a lock not had within about a
// second (a program that keeps it) is gone without, never waited for
// longer.
bool LockHead(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    usleep(1000);
  }
  return false;
}

}  // namespace

int DosOpenAppend(std::string_view dosPath, DosHandle* handle) {
  *handle = DOS_INVALID_HANDLE;
  // Files and devices that are there open as any file does (links to files
  // followed, sharing modes checked); a missing file is made exclusively,
  // never through a link, so that nothing another run wrote meanwhile is
  // cut; one another run made between the two is opened as it is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int err = DosOpen(dosPath, DOS_ACCESS_WRITE | DOS_SHARE_DENY_NONE, handle);
    if (err == DOSERR_NONE)
      return DosHandleKind(*handle) == DeviceKind::FileOrPipe ? SetAppending(*handle) : DOSERR_NONE;
    if (err != DOSERR_FILE_NOT_FOUND) return err;
    std::string hostPath;
    if (err = DosToHostPath(dosPath, &hostPath); err != DOSERR_NONE) return err;
    if (int injected = CheckFault(FaultKind::Create, hostPath); injected != 0)
      return DosErrorFromErrno(injected);
    const int fd =
        open(hostPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      *handle = fd;
      return DOSERR_NONE;
    }
    if (errno != EEXIST) return DosErrorFromErrno(errno);
  }
  return DOSERR_ACCESS_DENIED;  // a link that leads nowhere
}

int DosAppend(DosHandle handle, std::string_view data, std::string_view headIfEmpty,
              uint32_t* written) {
  if (written) *written = 0;
  std::string text;
  const bool withHead = !headIfEmpty.empty();
  // A device takes no lock; it has no length either, so it gets the head.
  const bool locked = withHead && LockHead(handle, F_WRLCK);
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
  if (locked) LockHead(handle, F_UNLCK);
  return err;
}

}  // namespace krx::platform
