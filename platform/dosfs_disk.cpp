// Free space of the host file system, and the volume label kept in a
// state file of our own.

#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

// Answers free-space queries from the host's statvfs figures, and keeps the label of drive C as a
// line of text in a state file below the user's state directory. Both free-space calls first
// settle on a host directory, then share one conversion into DOS sectors and clusters. Reading and
// setting the label share one path builder, whose empty result means that there is no place to
// keep a label.
int DiskFreeOfHost(const std::string& cwd, DosDiskFree* info) {
  struct statvfs vfs;
  int err = HostCall(FaultKind::DiskFree, cwd, DosOp::Other,
                     [&] { return static_cast<long long>(statvfs(cwd.c_str(), &vfs)); });
  if (err != DOSERR_NONE) return err;
  // The block counts of statvfs are in units of f_frsize, so that is the cluster size; f_bsize
  // only stands in when it is zero.
  uint32_t cluster = static_cast<uint32_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  if (cluster == 0) cluster = 4096;
  info->bytesPerSector = 512;
  info->bytesPerCluster = cluster;
  // A 4096-byte cluster gives 8 sectors. Below 512 the division would give 0, so 1 is reported
  // instead.
  info->sectorsPerCluster = cluster >= 512 ? cluster / 512 : 1;
  // f_bavail leaves out the blocks that the host reserves for privileged users.
  info->freeClusters = vfs.f_bavail;
  info->totalClusters = vfs.f_blocks;
  info->freeBytes = static_cast<uint64_t>(vfs.f_bavail) * cluster;
  return DOSERR_NONE;
}

}  // namespace

int DosGetDiskFree(int drive, DosDiskFree* info) {
  if (drive != DOS_DRIVE_DEFAULT && drive != DOS_DRIVE_C) return DOSERR_INVALID_DRIVE;
  return DiskFreeOfHost(CurrentHostDir(), info);
}

int DosGetDiskFreeOf(std::string_view dosPath, DosDiskFree* info) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  // The nearest existing directory decides which host file system it is.
  std::string dir = r.exists && r.isDirectory ? r.hostPath : r.hostDir;
  return DiskFreeOfHost(dir, info);
}

namespace {

// A relative XDG_STATE_HOME is ignored and HOME is tried next.
std::string LabelFilePath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.local/state";
  else return {};
  return base + "/karvex/volume-labels";
}

}  // namespace

namespace dosfs_internal {

// A missing file or an unknown state directory is no error: the label is simply empty.
int ReadLabel(std::string* label) {
  label->clear();
  std::string path = LabelFilePath();
  if (path.empty()) return DOSERR_NONE;
  if (int e = CheckFault(FaultKind::Label, path); e != 0) return DosErrorFromErrno(e, DosOp::Read);
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return DOSERR_NONE;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The drive letter matches in either case, and a later matching line overrides an earlier one.
    // "c=GAMES" yields "GAMES".
    if (text.size() >= 2 && UpperChar(text[0]) == 'C' && text[1] == '=') {
      *label = text.substr(2, 11);
    }
  }
  std::fclose(f);
  return DOSERR_NONE;
}

}  // namespace dosfs_internal

namespace {

// Creates each directory above the last component: for /a/b/f it makes /a and /a/b. Starting at 1
// skips the leading slash, and directories that exist already are accepted.
int MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return DosErrorFromErrno(errno);
    }
  return DOSERR_NONE;
}

}  // namespace

int DosGetVolumeLabel(int drive, std::string* label) {
  if (drive != DOS_DRIVE_DEFAULT && drive != DOS_DRIVE_C) return DOSERR_INVALID_DRIVE;
  return ReadLabel(label);
}

int DosSetVolumeLabel(int drive, std::string_view label) {
  if (drive != DOS_DRIVE_DEFAULT && drive != DOS_DRIVE_C) return DOSERR_INVALID_DRIVE;
  // The cut to 11 characters comes before the trim, so "ABCDEFGHIJ KL" ends up as "ABCDEFGHIJ".
  std::string text(label.substr(0, 11));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // A line break would split the record that ReadLabel reads line by line.
  if (text.find_first_of("\n\r") != std::string::npos) return DOSERR_ACCESS_DENIED;
  std::string path = LabelFilePath();
  if (path.empty()) return DOSERR_PATH_NOT_FOUND;
  if (int e = CheckFault(FaultKind::Label, path); e != 0) return DosErrorFromErrno(e, DosOp::Write);
  if (int err = MakeParents(path); err != DOSERR_NONE) return err;
  // The new text goes to a file of its own and is renamed over the old one, so a failed write
  // leaves the previous label in place.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "we");
  if (!f) return DosErrorFromErrno(errno);
  // An empty label writes an empty file, which ReadLabel reads back as no label.
  bool ok = text.empty() || std::fprintf(f, "C=%s\n", text.c_str()) > 0;
  // The call stands before "&& ok" here and below so that it runs even after an earlier failure;
  // fclose must run in any case.
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because remove may change errno.
    int e = errno;
    std::remove(temp.c_str());
    return DosErrorFromErrno(e ? e : EIO, DosOp::Write);
  }
  return DOSERR_NONE;
}

}  // namespace krx::platform
