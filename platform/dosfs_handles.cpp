// Open handles: opening, creating, reading, writing, seeking and the
// sharing modes between open descriptions.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

struct HandleInfo {
  std::string hostPath;
  bool regular = false;     // fstat at the open found a regular file
  long long position = -1;  // host offset of a regular file; -1 when not known
};

std::unordered_map<int, HandleInfo>& Handles() {
  static std::unordered_map<int, HandleInfo> handles;
  return handles;
}

HandleInfo* InfoOf(DosHandle h) {
  auto it = Handles().find(h);
  return it == Handles().end() ? nullptr : &it->second;
}

std::string PathOfHandle(DosHandle h) {
  const HandleInfo* info = InfoOf(h);
  return info ? info->hostPath : std::string{};
}

// Moves the known position of a handle by n bytes (nothing when unknown).
void MovePosition(DosHandle h, long long n) {
  if (HandleInfo* info = InfoOf(h); info && info->position >= 0) info->position += n;
}

// What fstat told of a standard handle we were given: 0 not asked yet, 1 a
// regular file, 2 something else. For writes the answer is kept (it only
// decides whether the 4 GiB end applies); a read asks again when it was a
// file, since reading a pipe as a file would wait for the whole count.
int g_standardKind[3] = {0, 0, 0};

// 1 when a handle we did not open is a regular file, 0 when it is not, -1
// when it is not open.
int ForeignKind(DosHandle h, bool forRead = false) {
  if (h >= 0 && h <= DOS_STDERR && g_standardKind[h] != 0 && !(forRead && g_standardKind[h] == 1))
    return g_standardKind[h] == 1;
  struct stat st;
  if (fstat(h, &st) != 0) return -1;
  const bool regular = S_ISREG(st.st_mode);
  if (h >= 0 && h <= DOS_STDERR) g_standardKind[h] = regular ? 1 : 2;
  return regular;
}

// Files are opened non-blocking so that nothing can stall the open; on a
// regular file the flag does nothing, except on a file system that honours
// it anyway: there the first EAGAIN clears it.
bool ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Sharing modes are held as shared OFD locks on marker bytes far beyond any
// data: one each for "has read access", "has write access", "denies read"
// and "denies write". An open conflicts when another open description holds
// the opposite marker. The order of the bytes puts what the common modes
// test, and what they hold, side by side, so that one lock call covers each.
constexpr off_t LOCK_BASE = static_cast<off_t>(0x7FFFFFFF00000000LL);
enum : unsigned {
  MARK_WRITE = 1u << 0,
  MARK_DENY_READ = 1u << 1,
  MARK_DENY_WRITE = 1u << 2,
  MARK_READ = 1u << 3,
};

// Calls f(start, length) once per run of adjacent markers in the set.
template <typename F>
void ForEachRun(unsigned markers, F f) {
  for (int i = 0; i < 4;) {
    if (!(markers & (1u << i))) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 4 && (markers & (1u << j))) ++j;
    f(i, j - i);
    i = j;
  }
}

bool AnyMarkerHeld(int fd, unsigned markers) {
  bool held = false;
  ForEachRun(markers, [&](int start, int length) {
    if (held) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = LOCK_BASE + start;
    fl.l_len = length;
    held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  });
  return held;
}

void HoldMarkers(int fd, unsigned markers) {
  ForEachRun(markers, [&](int start, int length) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = LOCK_BASE + start;
    fl.l_len = length;
    fcntl(fd, F_OFD_SETLK, &fl);
  });
}

// Checks the sharing mode against other opens and takes the markers. A
// file that the open itself created has no other opens to check.
int ApplySharing(int fd, bool canLock, unsigned access, unsigned share, bool created = false) {
  bool wantsRead = access == DOS_ACCESS_READ || access == DOS_ACCESS_READ_WRITE;
  bool wantsWrite = access == DOS_ACCESS_WRITE || access == DOS_ACCESS_READ_WRITE;
  bool denyRead = share == DOS_SHARE_DENY_ALL || share == DOS_SHARE_DENY_READ;
  bool denyWrite = share == DOS_SHARE_DENY_ALL || share == DOS_SHARE_DENY_WRITE;
  unsigned conflicts = (wantsRead ? MARK_DENY_READ : 0u) | (wantsWrite ? MARK_DENY_WRITE : 0u) |
                       (denyRead ? MARK_READ : 0u) | (denyWrite ? MARK_WRITE : 0u);
  if (!created && AnyMarkerHeld(fd, conflicts)) return DOSERR_SHARING_VIOLATION;
  if (!canLock) return DOSERR_NONE;
  HoldMarkers(fd, (wantsRead ? MARK_READ : 0u) | (wantsWrite ? MARK_WRITE : 0u) |
                      (denyRead ? MARK_DENY_READ : 0u) | (denyWrite ? MARK_DENY_WRITE : 0u));
  return DOSERR_NONE;
}

int OpenDevice(const std::string& device, unsigned access, DosHandle* handle) {
  const char* hostDevice = device == "NUL" ? "/dev/null" : device == "CON" ? "/dev/tty" : nullptr;
  if (!hostDevice) return DOSERR_ACCESS_DENIED;
  int flags = O_CLOEXEC | O_NOCTTY |
              (access == DOS_ACCESS_READ ? O_RDONLY : access == DOS_ACCESS_WRITE ? O_WRONLY : O_RDWR);
  if (device == "CON") {
    // Without a terminal the console is standard input or output.
    int fd = open(hostDevice, flags);
    if (fd < 0) fd = fcntl(access == DOS_ACCESS_READ ? 0 : 1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return DosErrorFromErrno(errno);
    Handles()[fd] = HandleInfo{hostDevice};
    if (fd <= DOS_STDERR) g_standardKind[fd] = 0;
    *handle = fd;
    return DOSERR_NONE;
  }
  long long fd = -1;
  int err = HostCall(FaultKind::Open, hostDevice, DosOp::Other,
                     [&] { return static_cast<long long>(open(hostDevice, flags)); }, &fd);
  if (err != DOSERR_NONE) return err;
  Handles()[static_cast<int>(fd)] = HandleInfo{hostDevice};
  if (fd <= DOS_STDERR) g_standardKind[fd] = 0;
  *handle = static_cast<int>(fd);
  return DOSERR_NONE;
}

// Opens a host file for DOS: name in the directory dirFd (a host path with
// AT_FDCWD). The file must be regular (links to files are followed unless
// O_NOFOLLOW, which refuses a link as access denied); FIFOs and devices
// never block the open. With needWrite a file without the owner's write bit
// is refused.
int OpenHostFile(const std::string& hostPath, int dirFd, const char* name, FaultKind kind, int flags,
                 mode_t mode, unsigned access, unsigned share, DosHandle* handle, bool needWrite = false,
                 uint32_t* length = nullptr) {
  long long fd = -1;
  int err = HostCall(kind, hostPath, DosOp::Other,
                     [&] {
                       const int f = openat(dirFd, name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
                       if (f < 0 && errno == ELOOP && (flags & O_NOFOLLOW)) errno = EACCES;
                       return static_cast<long long>(f);
                     },
                     &fd);
  if (err != DOSERR_NONE) return err;
  int f = static_cast<int>(fd);
  // What an exclusive create made is a new empty regular file.
  const bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  struct stat st;
  if (!created && (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || (needWrite && !(st.st_mode & S_IWUSR)))) {
    close(f);
    return DOSERR_ACCESS_DENIED;
  }
  if (length) *length = created ? 0 : st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  bool canLock = (flags & O_ACCMODE) != O_WRONLY;
  if (int shareErr = ApplySharing(f, canLock, access, share, created); shareErr != DOSERR_NONE) {
    close(f);
    return shareErr;
  }
  Handles()[f] = HandleInfo{hostPath, true, 0};
  if (f <= DOS_STDERR) g_standardKind[f] = 0;
  *handle = f;
  return DOSERR_NONE;
}

// look: look at the name on the host before the create even when a listing
// checked just now lacks it.
int CreateOnce(std::string_view dosPath, unsigned attributes, DosHandle* handle,
               unsigned share, bool exclusive, bool look = false) {
  *handle = DOS_INVALID_HANDLE;
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (std::string device;
      !HasDirectoryPart(dosPath) && IsDeviceName(r.hostName, &device) && !r.isRoot) {
    if (exclusive) return DOSERR_FILE_EXISTS;
    return OpenDevice(device, DOS_ACCESS_READ_WRITE, handle);
  }
  if (r.isRoot) return DOSERR_ACCESS_DENIED;
  HeldDir dir;
  if (int err = OpenDirOf(r, r.lastDirChecked, &dir); err != DOSERR_NONE) return err;
  const char* name = r.hostName.c_str();
  struct stat lst;
  bool present = false;
  // A name that a listing checked just now lacks is created exclusively
  // without a look first: whatever is there after all (a link or FIFO
  // outside the view, a newcomer) fails the create and is looked at then.
  const bool looked = look || r.exists || !r.lastDirChecked;
  if (looked) {
    present = fstatat(dir.fd(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && r.exists) {
      // Listed but gone: the kept listing is stale.
      NoteMissing(r.trusted, errno);
      if (g_stale) return DOSERR_FILE_NOT_FOUND;
    }
  }
  if (exclusive && (r.exists || present)) return DOSERR_FILE_EXISTS;
  if (r.exists && r.isDirectory) return DOSERR_ACCESS_DENIED;
  if (present && S_ISDIR(lst.st_mode)) return DOSERR_ACCESS_DENIED;
  // A listing checked while resolving needs no second check.
  bool wasValid = r.lastDirChecked ? Cache().count(r.hostDir) != 0 : dosfs_internal::BeforeChange(r.hostDir);
  if (present && S_ISLNK(lst.st_mode)) {
    // Never write through a link: the new file replaces it.
    if (int err = HostCall(FaultKind::Delete, r.hostPath, DosOp::Other,
                           [&] { return static_cast<long long>(unlinkat(dir.fd(), name, 0)); });
        err != DOSERR_NONE)
      return err;
    present = false;
  } else if (present && S_ISREG(lst.st_mode) && !(lst.st_mode & S_IWUSR)) {
    return DOSERR_ACCESS_DENIED;
  } else if (present && !S_ISREG(lst.st_mode)) {
    return DOSERR_ACCESS_DENIED;
  }
  // The sharing check comes before the truncation, so a file that another
  // open protects is never emptied.
  // Where nothing is there, the file is created exclusively, so that the
  // open knows it made the file; one that appeared meanwhile is opened as
  // it is.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | (exclusive || !present ? O_EXCL : 0);
  mode_t mode = exclusive ? 0600 : 0666;
  int err = OpenHostFile(r.hostPath, dir.fd(), name, FaultKind::Create, flags, mode, DOS_ACCESS_READ_WRITE,
                         share, handle);
  if (err == DOSERR_FILE_EXISTS && !exclusive && g_hostErrno == EEXIST && !looked) {
    // Something the listing did not show: the create again, looking first.
    dosfs_internal::AfterChange(r.hostDir, false, {}, {});
    return CreateOnce(dosPath, attributes, handle, share, exclusive, true);
  }
  if (err == DOSERR_FILE_EXISTS && !exclusive && g_hostErrno == EEXIST) {
    present = fstatat(dir.fd(), name, &lst, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && !S_ISREG(lst.st_mode)) return DOSERR_ACCESS_DENIED;
    if (present && !(lst.st_mode & S_IWUSR)) return DOSERR_ACCESS_DENIED;
    wasValid = false;  // the directory changed behind us
    err = OpenHostFile(r.hostPath, dir.fd(), name, FaultKind::Create, flags & ~O_EXCL, mode,
                       DOS_ACCESS_READ_WRITE, share, handle);
  }
  if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
  if (err == DOSERR_NONE && present) {
    // Part of the create: the fault hook counted it already.
    if (ftruncate(*handle, 0) != 0) err = DosErrorFromErrno(errno, DosOp::Write);
    if (err != DOSERR_NONE) {
      Handles().erase(*handle);
      close(*handle);
      *handle = DOS_INVALID_HANDLE;
    }
  }
  if (err != DOSERR_NONE) {
    dosfs_internal::AfterChange(r.hostDir, false, {}, {});
    return err;
  }
  dosfs_internal::AfterChange(r.hostDir, wasValid, present ? std::string_view{} : r.hostName, {},
                              dosfs_internal::AddedKind::File);
  if (attributes & DOS_ATTR_READ_ONLY) {
    struct stat st;
    if (fstat(*handle, &st) == 0) fchmod(*handle, st.st_mode & 07555);
  }
  if (attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM))
    WriteStored(r.hostPath, attributes | DOS_ATTR_ARCHIVE, false, *handle);
  else if (present)
    fremovexattr(*handle, XATTR_NAME);
  return DOSERR_NONE;
}

}  // namespace

int DosOpen(std::string_view dosPath, unsigned mode, DosHandle* handle, uint32_t* length) {
  *handle = DOS_INVALID_HANDLE;
  if (length) *length = 0;
  unsigned access = mode & DOS_ACCESS_MASK;
  unsigned share = mode & DOS_SHARE_MASK;
  if (access > DOS_ACCESS_READ_WRITE || (mode & ~(DOS_ACCESS_MASK | DOS_SHARE_MASK | 0x80u)) != 0)
    return DOSERR_INVALID_ACCESS;
  return Trusting([&]() -> int {
    Resolved r;
    if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
    if (std::string device; !r.isRoot && !HasDirectoryPart(dosPath) && IsDeviceName(r.hostName, &device))
      return OpenDevice(device, access, handle);
    if (!r.exists) return DOSERR_FILE_NOT_FOUND;
    if (r.isDirectory) return DOSERR_ACCESS_DENIED;
    if (access == DOS_ACCESS_READ) {
      // Reads follow a link the path names.
      int err = OpenHostFile(r.hostPath, AT_FDCWD, r.hostPath.c_str(), FaultKind::Open, O_RDONLY, 0, access,
                             share, handle, false, length);
      if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
      return err;
    }
    // A write goes through no link, in the directories nor at the name.
    HeldDir dir;
    if (int err = OpenDirOf(r, r.lastDirChecked, &dir); err != DOSERR_NONE) return err;
    // Write-only opens read too where allowed: the sharing markers need it.
    int flags = O_RDWR | O_NOFOLLOW;
    if (access == DOS_ACCESS_WRITE && faccessat(dir.fd(), r.hostName.c_str(), R_OK, AT_SYMLINK_NOFOLLOW) != 0)
      flags = O_WRONLY | O_NOFOLLOW;
    int err = OpenHostFile(r.hostPath, dir.fd(), r.hostName.c_str(), FaultKind::Open, flags, 0, access, share,
                           handle, true, length);
    if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
    return err;
  });
}

int DosCreate(std::string_view dosPath, unsigned attributes, DosHandle* handle, unsigned share) {
  return Trusting([&]() -> int { return CreateOnce(dosPath, attributes, handle, share, false); });
}

int DosCreateNew(std::string_view dosPath, unsigned attributes, DosHandle* handle, unsigned share) {
  return Trusting([&]() -> int { return CreateOnce(dosPath, attributes, handle, share, true); });
}

int DosRead(DosHandle handle, void* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  bool regular = false;
  std::string path;
  if (const HandleInfo* info = InfoOf(handle)) {
    regular = info->regular;
    path = info->hostPath;
  } else {
    int kind = ForeignKind(handle, true);
    if (kind < 0) return DOSERR_INVALID_HANDLE;
    regular = kind == 1;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (*got < count) {
    long long n = 0;
    int err = HostCall(FaultKind::Read, path, DosOp::Read, [&] {
      long long r;
      do r = read(handle, out + *got, count - *got);
      while ((r < 0 && errno == EINTR) || (r < 0 && errno == EAGAIN && regular && ClearNonBlocking(handle)));
      return r;
    }, &n);
    if (err != DOSERR_NONE) return *got > 0 ? DOSERR_NONE : err;
    if (n == 0) break;
    *got += static_cast<uint32_t>(n);
    MovePosition(handle, n);
    if (!regular) break;  // a terminal or pipe gives what it has
  }
  return DOSERR_NONE;
}

int DosWrite(DosHandle handle, const void* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  const HandleInfo* info = InfoOf(handle);
  std::string path = info ? info->hostPath : std::string{};
  // Position of a regular file of ours, -1 when not known.
  const long long known = info && info->regular ? info->position : -1;
  if (count == 0) {
    // Standard handles we were given are never cut: they may share their
    // offset with the shell and other programs, so a stale position there
    // would destroy a user's file. (A file we opened may get 0-2 when the
    // standard handles were closed.)
    if (handle >= 0 && handle <= DOS_STDERR && !info) return DOSERR_NONE;
    if (known >= 0)
      return HostCall(FaultKind::Write, path, DosOp::Write,
                      [&] { return static_cast<long long>(ftruncate(handle, known)); });
    off_t pos = lseek(handle, 0, SEEK_CUR);
    if (pos < 0) return errno == ESPIPE ? DOSERR_NONE : DosErrorFromErrno(errno);
    struct stat st;
    if (fstat(handle, &st) != 0) return DOSERR_INVALID_HANDLE;
    if (!S_ISREG(st.st_mode)) return DOSERR_NONE;
    // An appending descriptor (a shell's >>) always writes at the end, so a
    // zero-byte write there cuts nothing; its offset would be a stale 0.
    const int flags = fcntl(handle, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) return DOSERR_NONE;
    return HostCall(FaultKind::Write, path, DosOp::Write,
                    [&] { return static_cast<long long>(ftruncate(handle, pos)); });
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t limit = count;
  // A file ends at 4 GiB - 1 as on DOS: a write that would pass it stores
  // what fits, like a full disk. Only regular files have an end to pass.
  long long pos = known;
  if (pos < 0 && (info ? info->regular : ForeignKind(handle) != 0)) pos = lseek(handle, 0, SEEK_CUR);
  if (pos >= 0) {
    const long long room = 0xFFFFFFFFLL - pos;
    if (room < static_cast<long long>(limit)) limit = room > 0 ? static_cast<uint32_t>(room) : 0;
    if (limit == 0) return DOSERR_NONE;
  }
  const bool regular = info && info->regular;
  while (*written < limit) {
    int injected = CheckFault(FaultKind::Write, path);
    if (injected == ENOSPC || injected == EDQUOT) {
      // A full disk takes part of the data and reports no error.
      limit = *written + (limit - *written) / 2;
      injected = 0;
      if (*written >= limit) break;
    }
    long long n = -1;
    int err = DOSERR_NONE;
    if (injected != 0) {
      errno = injected;
    } else {
      do n = write(handle, in + *written, limit - *written);
      while ((n < 0 && errno == EINTR) || (n < 0 && errno == EAGAIN && regular && ClearNonBlocking(handle)));
    }
    if (n >= 0) {
      *written += static_cast<uint32_t>(n);
      MovePosition(handle, n);
      if (n == 0) break;
      continue;
    }
    int e = errno;
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) break;
    err = DosErrorFromErrno(e, DosOp::Write);
    if (RetryCriticalError(e, err, true, path, handle)) continue;
    return *written > 0 ? DOSERR_NONE : err;
  }
  return DOSERR_NONE;
}

int DosSeek(DosHandle handle, int64_t offset, int whence, uint32_t* newPosition) {
  int how = whence == DOS_SEEK_SET ? SEEK_SET : whence == DOS_SEEK_CUR ? SEEK_CUR
            : whence == DOS_SEEK_END ? SEEK_END : -1;
  if (how < 0) return DOSERR_INVALID_FUNCTION;
  const HandleInfo* info = InfoOf(handle);
  std::string path = info ? info->hostPath : std::string{};
  const long long known = info && info->regular ? info->position : -1;
  long long old = known;
  if (old < 0) {
    old = lseek(handle, 0, SEEK_CUR);
    if (old < 0) return errno == EBADF ? DOSERR_INVALID_HANDLE : DosErrorFromErrno(errno);
  }
  // With the position known, a move from the start or the current position
  // is worked out here; only a real move reaches the host, and a target
  // outside the 32-bit range never does.
  constexpr long long LIMIT = 0xFFFFFFFFLL;
  long long pos = 0;
  bool moved = true;
  int err = HostCall(FaultKind::Seek, path, DosOp::Other, [&]() -> long long {
    if (known < 0 || how == SEEK_END) return static_cast<long long>(lseek(handle, static_cast<off_t>(offset), how));
    moved = false;
    if (offset < -LIMIT - 1 || offset > LIMIT + 1) return LIMIT + 1;
    long long target = how == SEEK_SET ? offset : known + offset;
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    if (target > LIMIT || target == known) return target;
    moved = true;
    return static_cast<long long>(lseek(handle, static_cast<off_t>(target), SEEK_SET));
  }, &pos);
  if (err != DOSERR_NONE) return err == DOSERR_INVALID_PARAMETER ? DOSERR_SEEK : err;
  if (pos > LIMIT) {
    if (moved) lseek(handle, old, SEEK_SET);
    return DOSERR_SEEK;
  }
  if (HandleInfo* now = InfoOf(handle); now && now->regular) now->position = pos;
  if (newPosition) *newPosition = static_cast<uint32_t>(pos);
  return DOSERR_NONE;
}

int DosFileLength(DosHandle handle, uint32_t* length) {
  struct stat st;
  if (fstat(handle, &st) != 0) return DOSERR_INVALID_HANDLE;
  *length = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
  return DOSERR_NONE;
}

int DosClose(DosHandle handle) {
  std::string path = PathOfHandle(handle);
  int injected = CheckFault(FaultKind::Close, path);
  Handles().erase(handle);
  if (handle >= 0 && handle <= DOS_STDERR) g_standardKind[handle] = 0;
  // The handle is gone afterwards in every case, as on DOS.
  if (close(handle) != 0 && errno == EBADF) return DOSERR_INVALID_HANDLE;
  return injected ? DosErrorFromErrno(injected, DosOp::Write) : DOSERR_NONE;
}

int DosCommit(DosHandle handle) {
  std::string path = PathOfHandle(handle);
  return HostCall(FaultKind::Commit, path, DosOp::Write, [&]() -> long long {
    if (fsync(handle) == 0) return 0;
    return errno == EINVAL || errno == EROFS ? 0 : -1;  // pipes and terminals
  });
}

int DosGetFileTime(DosHandle handle, uint32_t* dosDateTime) {
  struct stat st;
  int err = HostCall(FaultKind::GetTime, PathOfHandle(handle), DosOp::Other,
                     [&] { return static_cast<long long>(fstat(handle, &st)); });
  if (err != DOSERR_NONE) return err;
  *dosDateTime = HostTimeToDosDateTime(st.st_mtim.tv_sec);
  return DOSERR_NONE;
}

int DosSetFileTime(DosHandle handle, uint32_t dosDateTime) {
  timespec times[2];
  TimesOfDosDateTime(dosDateTime, times);
  return HostCall(FaultKind::SetTime, PathOfHandle(handle), DosOp::Other,
                  [&] { return static_cast<long long>(futimens(handle, times)); });
}

std::string DosHandlePath(DosHandle handle) { return PathOfHandle(handle); }

DeviceKind DosHandleKind(DosHandle handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return DeviceKind::FileOrPipe;
  if (!S_ISCHR(st.st_mode)) return DeviceKind::FileOrPipe;
  if (isatty(handle)) return DeviceKind::Console;
  if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return DeviceKind::Nul;
  return DeviceKind::OtherDevice;
}

int DosDeviceInfo(DosHandle handle, uint16_t* info) {
  struct stat st;
  if (fstat(handle, &st) != 0) return DOSERR_INVALID_HANDLE;
  switch (DosHandleKind(handle)) {
    case DeviceKind::Console: *info = 0x80D3; break;
    case DeviceKind::Nul: *info = 0x8084; break;
    case DeviceKind::OtherDevice: *info = 0x80C0; break;
    case DeviceKind::FileOrPipe: *info = 0x0002; break;
  }
  return DOSERR_NONE;
}

}  // namespace krx::platform
