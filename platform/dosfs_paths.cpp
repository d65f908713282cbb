// DOS paths resolved to host paths through the kept listings, and the
// current drive and directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace dosfs_internal {

void SplitHostPath(const std::string& hostPath, std::string* dir, std::string* name) {
  size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = hostPath;
  } else if (slash == 0) {
    *dir = "/";
    *name = hostPath.substr(1);
  } else {
    *dir = hostPath.substr(0, slash);
    *name = hostPath.substr(slash + 1);
  }
}

int ParseDosPath(std::string_view path, ParsedPath* out) {
  if (path.find('\0') != std::string_view::npos) return DOSERR_PATH_NOT_FOUND;
  if (path.size() >= 2 && path[1] == ':') {
    if (UpperChar(path[0]) != 'C') return DOSERR_INVALID_DRIVE;
    path.remove_prefix(2);
  }
  out->absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  out->components.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out->components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return DOSERR_NONE;
}

}  // namespace dosfs_internal

namespace {

// The current directory as the host tells it now.
std::string AskHostDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

// The current directory's path, kept while "." stays the same directory
// (only our own chdir moves it in a run; tests move it by themselves). The
// directory is held open meanwhile, so no other directory can take its
// inode number and pass for it.
struct CwdCache {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t checkedIn = 0;  // call sequence in which "." was last checked
};
CwdCache g_cwd;

}  // namespace

namespace dosfs_internal {

void ForgetCwd() {
  if (g_cwd.fd >= 0) close(g_cwd.fd);
  g_cwd.fd = -1;
}

void ForgetCwdWithin(const std::string& hostPath) {
  if (g_cwd.path == hostPath || g_cwd.path.rfind(hostPath + "/", 0) == 0) ForgetCwd();
}

// The current directory as the host tells it; a kept path that differs is
// dropped.
std::string CurrentHostDir() {
  std::string path = AskHostDir();
  if (path != g_cwd.path) ForgetCwd();
  return path;
}

}  // namespace dosfs_internal

namespace {

// The kept path of the current directory; *dot receives the stat of "."
// that vouches for it (*haveDot false when that failed).
// Within a call sequence "." is checked once: only our own change of
// directory moves it meanwhile, and that forgets the kept path. *haveDot is
// then false, as there is no fresh stat to vouch for its listing.
std::string CachedHostDir(struct stat* dot, bool* haveDot) {
  const uint64_t seq = CurrentSequence();
  if (seq != 0 && g_cwd.fd >= 0 && g_cwd.checkedIn == seq) {
    *haveDot = false;
    return g_cwd.path;
  }
  *haveDot = stat(".", dot) == 0;
  if (*haveDot && g_cwd.fd >= 0 && g_cwd.dev == dot->st_dev && g_cwd.ino == dot->st_ino) {
    g_cwd.checkedIn = seq;
    return g_cwd.path;
  }
  ForgetCwd();
  g_cwd.path = AskHostDir();
  if (!*haveDot) return g_cwd.path;
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && fd <= DOS_STDERR) {
    // Never on a standard handle's number.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, DOS_STDERR + 1);
    close(fd);
    fd = high;
  }
  struct stat held;
  if (fd >= 0 && (fstat(fd, &held) != 0 || held.st_dev != dot->st_dev || held.st_ino != dot->st_ino)) {
    close(fd);
    fd = -1;
  }
  g_cwd.fd = fd;
  g_cwd.dev = dot->st_dev;
  g_cwd.ino = dot->st_ino;
  g_cwd.checkedIn = seq;
  return g_cwd.path;
}

}  // namespace

namespace dosfs_internal {

// Resolution takes kept knowledge on trust while this is set (see Trusting).
bool g_trust = false;

// Resolution through the kept listings. While g_trust is set (by
// Trusting), a component found in the listing kept for its directory is
// taken without asking the host whether that directory changed: the host
// call made on the result tells. A miss still asks the host. When the
// result was stale (a host call found nothing there), g_stale asks for one
// more run with every step checked.
bool g_stale = false;

}  // namespace dosfs_internal

namespace {

// Set while a path is resolved whose last listing must be checked with the
// host (or in the open call sequence) even when it has the name: the name a
// call acts on without any host call telling that it was stale.
bool g_checkHits = false;

}  // namespace

namespace dosfs_internal {

// Notes a failure that a stale kept listing explains: nothing at a path
// that was built from kept knowledge.
void NoteMissing(bool trusted, int hostErrno) {
  if (g_trust && trusted && (hostErrno == ENOENT || hostErrno == ENOTDIR)) g_stale = true;
}

std::vector<std::string> SplitHost(const std::string& hostPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= hostPath.size()) {
    size_t end = hostPath.find('/', start);
    if (end == std::string::npos) end = hostPath.size();
    if (end > start) parts.push_back(hostPath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// DOS device names. Only a bare name given without a directory opens a
// device: NUL.TXT and SUB\CON are ordinary files here (host files of those
// names exist), so data meant for a file never vanishes into a device.
bool IsDeviceName(std::string_view component, std::string* device) {
  std::string base = Upper(component);
  static const char* const NAMES[] = {"NUL",  "CON",  "AUX",  "PRN",  "COM1", "COM2", "COM3",
                                      "COM4", "LPT1", "LPT2", "LPT3", "LPT4"};
  for (const char* n : NAMES)
    if (base == n) {
      *device = n;
      return true;
    }
  return false;
}

bool HasDirectoryPart(std::string_view dosPath) {
  return dosPath.find_first_of("\\/:") != std::string_view::npos;
}

}  // namespace dosfs_internal

namespace {

int ResolveSteps(std::string_view dosPath, Resolved* out) {
  ParsedPath parsed;
  if (int err = ParseDosPath(dosPath, &parsed); err != DOSERR_NONE) return err;
  const bool trust = g_trust;
  struct stat dot;
  bool haveDot = false;
  std::string cwd;
  if (!parsed.absolute) {
    cwd = trust ? CachedHostDir(&dot, &haveDot) : CurrentHostDir();
    out->trusted = trust;
  }
  std::vector<std::string> parts = parsed.absolute ? std::vector<std::string>{} : SplitHost(cwd);
  const size_t n = parsed.components.size();
  bool lastIsName = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& comp = parsed.components[i];
    bool isLast = i + 1 == n;
    lastIsName = false;
    if (comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    std::string dir = JoinParts(parts);
    std::string name;
    Listing* l = nullptr;
    // The current directory's listing is checked by the stat of "." made
    // already; another kept listing is taken on trust when it has the name.
    const bool isCwd = haveDot && dir == cwd;
    if (trust && !isCwd && !(g_checkHits && isLast)) {
      if (auto it = Cache().find(dir); it != Cache().end() && MayHold(*it->second, comp)) {
        EnsureReady(*it->second);
        if (FindInListing(*it->second, comp, &name)) {
          l = it->second.get();
          out->trusted = out->trustedListing = true;
        }
      }
    }
    if (!l) {
      // One listing per component: its validation is the only host call
      // while the cache holds it.
      int listErr = DOSERR_NONE;
      // One checked already in this call sequence is taken as it is.
      if (Listing* checked = isCwd ? nullptr : SequenceChecked(dir)) {
        l = checked;
        out->trusted = true;
      } else {
        l = GetListing(dir, &listErr, false, isCwd ? &dot : nullptr);
      }
      // A directory that a kept path leads to but cannot be read may be gone
      // from there (the current directory renamed, say).
      if (!l && trust && out->trusted && !IsCriticalDosError(listErr)) g_stale = true;
      if (!l && (listErr == DOSERR_PATH_NOT_FOUND || IsCriticalDosError(listErr))) return listErr;
      if (isLast) out->lastDirChecked = l != nullptr;
      // A name that cannot be there needs no links followed (a program
      // searched along PATH, a new file).
      if (l && !MayHold(*l, comp)) l = nullptr;
      if (l) EnsureReady(*l);
      if (l && !FindInListing(*l, comp, &name)) name.clear();
    }
    if (l && !name.empty()) {
      const Entry& e = l->entries.at(name);
      if (!isLast && !e.isDirectory) return DOSERR_PATH_NOT_FOUND;
      parts.push_back(name);
      if (isLast) {
        out->exists = true;
        out->isDirectory = e.isDirectory;
        out->alias = e.alias;
        lastIsName = true;
      }
      continue;
    }
    // A linked directory that a path names is followed (to search or enter,
    // never to write through), though searches never show it.
    std::string linked;
    bool isLinkedDir = l && FindLinkedInListing(*l, comp, &linked);
    if (!isLast) {
      if (!isLinkedDir) return DOSERR_PATH_NOT_FOUND;
      parts.push_back(linked);
      continue;
    }
    parts.push_back(isLinkedDir ? linked : comp);
    lastIsName = true;
    out->exists = isLinkedDir;
    out->isDirectory = isLinkedDir;
    out->isLinkedDirectory = isLinkedDir;
    if (isLinkedDir) out->alias = Upper(linked);
  }
  out->hostPath = JoinParts(parts);
  if (out->trusted && !g_trust) out->trusted = false;
  if (parts.empty()) {
    out->hostDir = "/";
    out->hostName.clear();
    out->isRoot = true;
    out->exists = true;
    out->isDirectory = true;
    return DOSERR_NONE;
  }
  SplitHostPath(out->hostPath, &out->hostDir, &out->hostName);
  if (!lastIsName) {
    // The path ended in "." or ".." (or named a directory through them).
    struct stat& st = out->st;
    if (haveDot && out->hostPath == cwd) st = dot;
    else if (stat(out->hostPath.c_str(), &st) != 0) return DOSERR_PATH_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return DOSERR_PATH_NOT_FOUND;
    out->haveStat = true;
    out->exists = true;
    out->isDirectory = true;
    std::string name;
    if (auto it = Cache().find(out->hostDir);
        trust && it != Cache().end() && MayHold(*it->second, out->hostName)) {
      EnsureReady(*it->second);
      if (FindInListing(*it->second, out->hostName, &name)) out->alias = it->second->entries.at(name).alias;
    }
    ResolvedEntry e;
    if (name.empty())
      out->alias = dosfs_internal::LookupInDirectory(out->hostDir, out->hostName, &e)
                       ? e.alias
                       : Upper(out->hostName);
  }
  return DOSERR_NONE;
}

}  // namespace

namespace dosfs_internal {

// Resolves a DOS path. A failure that a listing taken on trust explains
// asks for a checked run (see Trusting).
int Resolve(std::string_view dosPath, Resolved* out) {
  const bool staleBefore = g_stale;
  int err = ResolveSteps(dosPath, out);
  if (err != DOSERR_NONE && out->trustedListing && g_trust) g_stale = true;
  // A call never acts on a result that is already known to be stale.
  if (g_stale && !staleBefore && err == DOSERR_NONE) err = DOSERR_PATH_NOT_FOUND;
  return err;
}

int ResolveCheckingLast(std::string_view dosPath, Resolved* out) {
  g_checkHits = true;
  const int err = Resolve(dosPath, out);
  g_checkHits = false;
  return err;
}

}  // namespace dosfs_internal

int DosToHostPath(std::string_view dosPath, std::string* hostPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  *hostPath = r.hostPath;
  return DOSERR_NONE;
}

std::string HostToDosPath(std::string_view hostPath) {
  bool absolute = !hostPath.empty() && hostPath[0] == '/';
  std::vector<std::string> parts = SplitHost(std::string(hostPath));
  std::string out = absolute ? "C:\\" : "";
  std::vector<std::string> walked;
  bool inView = absolute;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    std::string shown = Upper(p);
    if (inView && p != "." && p != "..") {
      ResolvedEntry e;
      if (dosfs_internal::LookupInDirectory(JoinParts(walked), p, &e) && e.hostName == p)
        shown = e.alias;
    }
    if (p == "..") {
      if (!walked.empty()) walked.pop_back();
    } else if (p != ".") {
      walked.push_back(p);
    }
    if (i > 0) out += '\\';
    out += shown;
  }
  return out;
}

bool HostEntryExists(std::string_view hostPath) {
  struct stat st {};
  return !hostPath.empty() && ::lstat(std::string(hostPath).c_str(), &st) == 0;
}

int DosFullPath(std::string_view dosPath, std::string* fullPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  std::string dosDir = HostToDosPath(r.hostDir);
  if (r.isRoot) {
    *fullPath = "C:\\";
  } else {
    std::string last = r.exists ? r.alias : Upper(r.hostName);
    *fullPath = dosDir + (dosDir.back() == '\\' ? "" : "\\") + last;
  }
  return DOSERR_NONE;
}

int DosGetCurrentDrive() { return 2; }

int DosSetCurrentDrive(int drive) { return drive == 2 ? DOSERR_NONE : DOSERR_INVALID_DRIVE; }

int DosGetCurrentDirectory(int drive, std::string* directory) {
  if (drive != DOS_DRIVE_DEFAULT && drive != DOS_DRIVE_C) return DOSERR_INVALID_DRIVE;
  std::string dos = HostToDosPath(CurrentHostDir());
  *directory = dos.size() > 3 ? dos.substr(3) : std::string{};
  return DOSERR_NONE;
}

int DosChangeDirectory(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists || !r.isDirectory) return DOSERR_PATH_NOT_FOUND;
  int err = HostCall(FaultKind::Chdir, r.hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(chdir(r.hostPath.c_str())); });
  ForgetCwd();
  return err == DOSERR_FILE_NOT_FOUND ? DOSERR_PATH_NOT_FOUND : err;
}

}  // namespace krx::platform
