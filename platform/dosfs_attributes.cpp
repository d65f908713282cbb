// DOS attributes and times of named files: read-only from the mode bits,
// hidden, system and a cleared archive bit in an extended attribute.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

constexpr unsigned char XFLAG_ARCHIVE_CLEARED = 0x20;

struct StoredAttributes {
  unsigned char flags = 0;  // DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | XFLAG_ARCHIVE_CLEARED
  long long clearedUntilNs = 0;  // ctime may not pass this while the bit stays clear
  long long mtimeNs = 0;
  long long size = 0;
};

void PutI64(unsigned char* p, long long v) {
  auto u = static_cast<unsigned long long>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

long long GetI64(const unsigned char* p) {
  unsigned long long u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<unsigned long long>(p[i]) << (8 * i);
  return static_cast<long long>(u);
}

StoredAttributes ReadStored(const std::string& hostPath) {
  StoredAttributes s;
  unsigned char buf[25];
  ssize_t n = getxattr(hostPath.c_str(), XATTR_NAME, buf, sizeof buf);
  if (n < 1) return s;
  s.flags = buf[0] & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | XFLAG_ARCHIVE_CLEARED);
  if ((s.flags & XFLAG_ARCHIVE_CLEARED) && n == 25) {
    s.clearedUntilNs = GetI64(buf + 1);
    s.mtimeNs = GetI64(buf + 9);
    s.size = GetI64(buf + 17);
  } else {
    s.flags &= static_cast<unsigned char>(~XFLAG_ARCHIVE_CLEARED);
  }
  return s;
}

}  // namespace

namespace dosfs_internal {

unsigned AttributesOf(const std::string& hostPath, const struct stat& st) {
  unsigned attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= DOS_ATTR_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) attrs |= DOS_ATTR_READ_ONLY;
  StoredAttributes s = ReadStored(hostPath);
  attrs |= s.flags & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM);
  if (!S_ISDIR(st.st_mode)) {
    // DOS sets the archive bit on every write: it stays clear only while the
    // file has not changed since it was cleared.
    bool clear = (s.flags & XFLAG_ARCHIVE_CLEARED) && ToNs(st.st_ctim) <= s.clearedUntilNs &&
                 ToNs(st.st_mtim) == s.mtimeNs && static_cast<long long>(st.st_size) == s.size;
    if (!clear) attrs |= DOS_ATTR_ARCHIVE;
  }
  return attrs;
}

void TimesOfDosDateTime(uint32_t dosDateTime, timespec times[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = DosDateTimeToHostTime(dosDateTime);
  times[1].tv_nsec = 0;
}

// Stores hidden, system and a cleared archive bit; silently nothing where
// the file system keeps no extended attributes. A link at hostPath is not
// followed; with fd (an open file) the path is not used.
void WriteStored(const std::string& hostPath, unsigned attributes, bool isDirectory, int fd) {
  unsigned char buf[25] = {};
  buf[0] = static_cast<unsigned char>(attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM));
  size_t len = 1;
  if (!isDirectory && !(attributes & DOS_ATTR_ARCHIVE)) {
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : lstat(hostPath.c_str(), &st)) == 0) {
      buf[0] |= XFLAG_ARCHIVE_CLEARED;
      // The extended attribute itself moves ctime; allow for that step.
      PutI64(buf + 1, RealNowNs() + RACY_NS);
      PutI64(buf + 9, ToNs(st.st_mtim));
      PutI64(buf + 17, static_cast<long long>(st.st_size));
      len = 25;
    }
  }
  if (buf[0] == 0) {
    if (fd >= 0) fremovexattr(fd, XATTR_NAME);
    else lremovexattr(hostPath.c_str(), XATTR_NAME);
    return;
  }
  if (fd >= 0) fsetxattr(fd, XATTR_NAME, buf, len, 0);
  else lsetxattr(hostPath.c_str(), XATTR_NAME, buf, len, 0);
}

}  // namespace dosfs_internal

// Resolves a path that must exist and stats it as a host call of the given
// kind; a stat that finds nothing there tells that a kept listing was stale.
static int StatExisting(std::string_view dosPath, FaultKind kind, Resolved* r, struct stat* st) {
  if (int err = Resolve(dosPath, r); err != DOSERR_NONE) return err;
  if (!r->exists) return DOSERR_FILE_NOT_FOUND;
  int err = HostCall(kind, r->hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(stat(r->hostPath.c_str(), st)); });
  if (err != DOSERR_NONE) NoteMissing(r->trusted, g_hostErrno);
  return err;
}

int DosGetAttributes(std::string_view dosPath, unsigned* attributes) {
  return Trusting([&]() -> int {
    Resolved r;
    struct stat st;
    if (int err = StatExisting(dosPath, FaultKind::GetAttr, &r, &st); err != DOSERR_NONE) return err;
    *attributes = AttributesOf(r.hostPath, st);
    return DOSERR_NONE;
  });
}

static int SetAttributesOnce(std::string_view dosPath, unsigned attributes) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists) return DOSERR_FILE_NOT_FOUND;
  if (r.isRoot) return DOSERR_ACCESS_DENIED;
  HeldDir dir;
  if (int err = OpenDirOf(r, r.lastDirChecked, &dir); err != DOSERR_NONE) return err;
  struct stat st;
  if (fstatat(dir.fd(), r.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    NoteMissing(r.trusted, errno);
    return DosErrorFromErrno(errno);
  }
  // A link's attributes would be its target's: never changed through it.
  if (S_ISLNK(st.st_mode)) return DOSERR_ACCESS_DENIED;
  bool readOnly = attributes & DOS_ATTR_READ_ONLY;
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  auto changeMode = [&]() -> int {
    if (wanted == mode) return DOSERR_NONE;
    return HostCall(FaultKind::SetAttr, r.hostPath, DosOp::Other, [&] {
      return static_cast<long long>(fchmodat(dir.fd(), r.hostName.c_str(), wanted, AT_SYMLINK_NOFOLLOW));
    });
  };
  const std::string held = PathInHeldDir(dir, r.hostName);
  // The extended attribute needs write permission: write it while we have it.
  if (readOnly) {
    if (int e = CheckFault(FaultKind::SetAttr, r.hostPath); e != 0) return DosErrorFromErrno(e);
    WriteStored(held, attributes, r.isDirectory);
    return changeMode();
  }
  if (int err = changeMode(); err != DOSERR_NONE) return err;
  WriteStored(held, attributes, r.isDirectory);
  return DOSERR_NONE;
}

int DosSetAttributes(std::string_view dosPath, unsigned attributes) {
  return Trusting([&]() -> int { return SetAttributesOnce(dosPath, attributes); });
}

int DosGetPathTime(std::string_view dosPath, uint32_t* dosDateTime) {
  return Trusting([&]() -> int {
    Resolved r;
    struct stat st;
    if (int err = StatExisting(dosPath, FaultKind::GetTime, &r, &st); err != DOSERR_NONE) return err;
    *dosDateTime = HostTimeToDosDateTime(st.st_mtim.tv_sec);
    return DOSERR_NONE;
  });
}

int DosSetPathTime(std::string_view dosPath, uint32_t dosDateTime) {
  return Trusting([&]() -> int {
    Resolved r;
    if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
    if (!r.exists) return DOSERR_FILE_NOT_FOUND;
    if (r.isRoot) return DOSERR_ACCESS_DENIED;
    HeldDir dir;
    if (int err = OpenDirOf(r, r.lastDirChecked, &dir); err != DOSERR_NONE) return err;
    timespec times[2];
    TimesOfDosDateTime(dosDateTime, times);
    // A link takes the time itself; its target is left alone.
    int err = HostCall(FaultKind::SetTime, r.hostPath, DosOp::Other, [&] {
      return static_cast<long long>(utimensat(dir.fd(), r.hostName.c_str(), times, AT_SYMLINK_NOFOLLOW));
    });
    if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
    return err;
  });
}

}  // namespace krx::platform
