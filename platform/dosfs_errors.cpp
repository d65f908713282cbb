// DOS error numbers of host failures, and the route of critical errors
// to their handler.

#include <cerrno>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

// Turns host errno values into DOS error numbers, and asks a handler whether a critical host
// failure should be tried again. The handler is a single pointer shared by the whole process and
// null until one is set. RetryCriticalError judges the raw errno, IsCriticalDosError the
// translated number.
CriticalErrorHandler g_criticalHandler = nullptr;

}  // namespace

namespace dosfs_internal {

// errno of the last host call that failed by itself (0 after an injected
// fault): only the host's own answers tell about stale listings.
int g_hostErrno = 0;

// Returns true only if the errno is critical, a handler is set and it answers Retry; without a
// handler nothing is retried.
bool RetryCriticalError(int hostErrno, int dosError, bool writing, std::string_view hostPath,
                        DosHandle handle) {
  const bool critical = hostErrno == EIO || hostErrno == ENXIO || hostErrno == ENOMEDIUM || hostErrno == EROFS;
  if (!critical || !g_criticalHandler) return false;
  CriticalErrorInfo info;
  info.dosError = dosError;
  info.drive = 2;
  info.writing = writing;
  info.hostErrno = hostErrno;
  info.hostPath = hostPath;
  // Without a valid handle isDevice keeps its default.
  if (handle != DOS_INVALID_HANDLE) info.isDevice = DosHandleKind(handle) != DeviceKind::FileOrPipe;
  return g_criticalHandler(info) == CriticalAnswer::Retry;
}

}  // namespace dosfs_internal

// The operation matters for EIO alone: a write gives DOSERR_WRITE_FAULT, a read DOSERR_READ_FAULT
// and the rest DOSERR_GENERAL_FAILURE.
int DosErrorFromErrno(int hostErrno, DosOp op) {
  switch (hostErrno) {
    case 0: return DOSERR_NONE;
    case ENOENT: return DOSERR_FILE_NOT_FOUND;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return DOSERR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return DOSERR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EISDIR: case ENOTEMPTY: case ETXTBSY: case EMLINK:
      return DOSERR_ACCESS_DENIED;
    case EBADF: return DOSERR_INVALID_HANDLE;
    case ENOMEM: return DOSERR_INSUFFICIENT_MEMORY;
    case EXDEV: return DOSERR_NOT_SAME_DEVICE;
    case EROFS: return DOSERR_WRITE_PROTECTED;
    case ENXIO: case ENOMEDIUM: case ENODEV: return DOSERR_DRIVE_NOT_READY;
    case EIO: return op == DosOp::Write ? DOSERR_WRITE_FAULT
                     : op == DosOp::Read ? DOSERR_READ_FAULT : DOSERR_GENERAL_FAILURE;
    case ESPIPE: return DOSERR_SEEK;
    case EBUSY: return DOSERR_SHARING_VIOLATION;
    case EAGAIN: return DOSERR_LOCK_VIOLATION;
    case ENOSPC: case EDQUOT: case EFBIG: return DOSERR_DISK_FULL;
    case ENOTSUP: return DOSERR_NOT_SUPPORTED;
    case EEXIST: return DOSERR_FILE_EXISTS;
    case EINVAL: return DOSERR_INVALID_PARAMETER;
    default: return DOSERR_GENERAL_FAILURE;
  }
}

// An errno that the table does not know becomes DOSERR_GENERAL_FAILURE and so counts as critical
// here.
bool IsCriticalDosError(int dosError) {
  return dosError == DOSERR_WRITE_PROTECTED || dosError == DOSERR_DRIVE_NOT_READY ||
         dosError == DOSERR_WRITE_FAULT || dosError == DOSERR_READ_FAULT ||
         dosError == DOSERR_GENERAL_FAILURE;
}

// Returns the previous handler so that the caller can put it back; passing null switches retries
// off.
CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler handler) {
  CriticalErrorHandler old = g_criticalHandler;
  g_criticalHandler = handler;
  return old;
}

}  // namespace krx::platform
