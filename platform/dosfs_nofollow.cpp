// Directories held open for a change: every write of the DOS view acts
// relative to the directory that holds its entry, found one component at a
// time without following a link, so a directory swapped for a link after
// a look-up (or a linked directory that a path names) never leads a change
// elsewhere.
//
// The last few directories stay open. One is taken again while the listing
// of its path, checked with the host for the call, still shows the same
// directory; a link put in its way since then shows another one (or none),
// and the path is walked again. A kept directory that moved meanwhile
// takes the change where it is now: wherever that is, it was reached
// without a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

struct KeptDir {
  std::string hostDir;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned pins = 0;     // HeldDirs using it now: never closed meanwhile
  uint64_t lastUse = 0;
};

constexpr size_t KEPT_DIRS = 4;
std::array<KeptDir, KEPT_DIRS> g_kept;
uint64_t g_uses = 0;

// One openat per component from the root, each refusing a link; -1 with
// errno set (ENOTDIR for a link or a file in the way).
int WalkNoFollow(const std::string& hostDir) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : SplitHost(hostDir)) {
    if (fd < 0) return -1;
    const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(fd);
    errno = e;
    fd = next;
  }
  if (fd >= 0 && fd <= DOS_STDERR) {
    // Never on a standard handle's number.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, DOS_STDERR + 1);
    const int e = errno;
    close(fd);
    errno = e;
    fd = high;
  }
  return fd;
}

// True when the listing of k's path, checked for this call (vouched) or in
// the open call sequence, shows k's directory.
bool StillShown(const KeptDir& k, bool vouched) {
  auto it = Cache().find(k.hostDir);
  if (it == Cache().end()) return false;
  const Listing& l = *it->second;
  const uint64_t seq = CurrentSequence();
  if (!vouched && !(seq != 0 && l.checkedIn == seq)) return false;
  return l.dev == k.dev && l.ino == k.ino;
}

// The slot a new directory takes: its own path's, a free one, or the one
// used longest ago; nullptr when all are in use.
KeptDir* SlotFor(const std::string& hostDir) {
  KeptDir* best = nullptr;
  for (KeptDir& k : g_kept) {
    if (k.pins != 0) continue;
    if (k.fd >= 0 && k.hostDir == hostDir) return &k;
    if (!best || (best->fd >= 0 && (k.fd < 0 || k.lastUse < best->lastUse))) best = &k;
  }
  return best;
}

}  // namespace

namespace dosfs_internal {

HeldDir::~HeldDir() {
  if (owned_) close(fd_);
  if (kept_) --static_cast<KeptDir*>(kept_)->pins;
}

int OpenDirNoFollow(const std::string& hostDir, bool vouched, HeldDir* out) {
  for (KeptDir& k : g_kept) {
    if (k.fd < 0 || k.hostDir != hostDir || !StillShown(k, vouched)) continue;
    ++k.pins;
    k.lastUse = ++g_uses;
    out->fd_ = k.fd;
    out->kept_ = &k;
    return DOSERR_NONE;
  }
  for (;;) {
    g_hostErrno = 0;
    const int fd = WalkNoFollow(hostDir);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      KeptDir* k = SlotFor(hostDir);
      if (!k) {
        out->fd_ = fd;
        out->owned_ = true;
        return DOSERR_NONE;
      }
      if (k->fd >= 0) close(k->fd);
      *k = KeptDir{hostDir, fd, st.st_dev, st.st_ino, 1, ++g_uses};
      out->fd_ = fd;
      out->kept_ = k;
      return DOSERR_NONE;
    }
    const int err = g_hostErrno = errno;
    if (fd >= 0) close(fd);
    const int dosError = DosErrorFromErrno(err);
    if (RetryCriticalError(err, dosError, false, hostDir)) continue;
    errno = err;
    return dosError;
  }
}

int OpenDirOf(const Resolved& r, bool vouched, HeldDir* out) {
  const int err = OpenDirNoFollow(r.hostDir, vouched, out);
  if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
  return err;
}

void ForgetKeptDirs() {
  for (KeptDir& k : g_kept) {
    if (k.pins != 0 || k.fd < 0) continue;
    close(k.fd);
    k = KeptDir{};
  }
}

std::string PathInHeldDir(const HeldDir& dir, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + std::string(name);
}

}  // namespace dosfs_internal
}  // namespace krx::platform
