#include "platform/dosfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"
#include "platform/longname.h"

namespace krx::platform {

namespace dosfs_internal {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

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

}  // namespace dosfs_internal

namespace {

using dosfs_internal::ResolvedEntry;
using dosfs_internal::SplitHostPath;
using dosfs_internal::Upper;

// --- Errors and the critical-error route ------------------------------------

CriticalErrorHandler g_criticalHandler = nullptr;

std::string JoinHost(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Runs one host call. `call` returns >= 0 on success or -1 with errno set.
// An injected fault stands in for the host's errno. Critical errors go to
// the installed handler, which may ask for the call to be repeated.
// errno of the last host call that failed by itself (0 after an injected
// fault): only the host's own answers tell about stale listings.
int g_hostErrno = 0;

template <typename Call>
int HostCall(FaultKind kind, std::string_view hostPath, DosOp op, Call call,
             long long* result = nullptr) {
  for (;;) {
    int err = CheckFault(kind, hostPath);
    g_hostErrno = 0;
    long long r = -1;
    if (err == 0) {
      r = call();
      if (r >= 0) {
        if (result) *result = r;
        return DOSERR_NONE;
      }
      err = g_hostErrno = errno;
    }
    int dosError = DosErrorFromErrno(err, op);
    bool critical = err == EIO || err == ENXIO || err == ENOMEDIUM || err == EROFS;
    if (critical && g_criticalHandler) {
      CriticalErrorInfo info;
      info.dosError = dosError;
      info.drive = 2;
      info.writing = op == DosOp::Write;
      info.hostErrno = err;
      info.hostPath = hostPath;
      if (g_criticalHandler(info) == CriticalAnswer::Retry) continue;
    }
    errno = err;
    return dosError;
  }
}

// --- Directory listings -----------------------------------------------------

// Age of an entry: its birth time where the file system keeps one, then its
// inode number. Older entries keep their alias when a newcomer wants it.
struct Age {
  long long birthNs = 0;
  unsigned long long ino = 0;
  bool operator<(const Age& o) const {
    return birthNs != o.birthNs ? birthNs < o.birthNs : ino < o.ino;
  }
};

struct Entry {
  std::string alias;
  bool isDirectory = false;
  bool isLink = false;    // a symbolic link to a file
  bool ageKnown = false;  // age is read only when two entries compete for an alias
  unsigned salt = 0;      // which hashed candidate it holds (0: the first)
  Age age;
};

struct Listing {
  std::string hostDir;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool racy = false;          // read while the directory was just changed
  uint64_t checkedIn = 0;     // call sequence in which it was last checked with the host
  bool aliasesDirty = true;   // aliases need to be assigned again
  std::map<std::string, Entry> entries;  // by host name, byte order
  std::unordered_map<std::string, std::string> byAlias;  // alias -> host name
  std::unordered_map<std::string, std::vector<std::string>> byUpper;  // upper -> names
  std::set<std::string> salted;  // entries that hold a later candidate
  // Links to directories: not in the view, but followed when a path names
  // them (upper-case name -> host name).
  std::map<std::string, std::string> linkedDirs;
  // Other links outside the view (dangling, or to a FIFO or device).
  std::set<std::string> strayLinks;
  // Links not yet followed: where they lead is read only when a caller
  // needs the whole listing. Meanwhile upperNames (every name in upper case)
  // answers that a name is not there.
  std::vector<std::string> pendingLinks;
  std::unordered_set<std::string> upperNames;
};

constexpr long long RACY_NS = 20'000'000;  // larger than the file system's clock step

// The open call sequence (see DosCallSequence): 0 outside one. A new number
// voids every check made under the old one.
int g_sequenceDepth = 0;
uint64_t g_sequenceNumber = 0;

uint64_t g_sequenceKeyReads = 0;  // key reads when the number was taken
long long g_sequenceSince = 0;     // when it was taken (coarse monotonic ns)

// What one number vouches for stays young: a long sequence checks again
// after this long.
constexpr long long SEQUENCE_NS = 50'000'000;

long long CoarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void NewSequenceNumber() {
  ++g_sequenceNumber;
  g_sequenceKeyReads = ConKeyReadCount();
  g_sequenceSince = CoarseNowNs();
}

uint64_t CurrentSequence() {
  if (g_sequenceDepth == 0) return 0;
  // A key read in between (a question) ends what was checked before it.
  if (ConKeyReadCount() != g_sequenceKeyReads || CoarseNowNs() - g_sequenceSince >= SEQUENCE_NS)
    NewSequenceNumber();
  return g_sequenceNumber;
}

// Resolution takes kept knowledge on trust while this is set (see Trusting).
bool g_trust = false;

std::unordered_map<std::string, std::unique_ptr<Listing>>& Cache() {
  static std::unordered_map<std::string, std::unique_ptr<Listing>> cache;
  return cache;
}

long long ToNs(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

long long RealNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ToNs(ts);
}

// Whether a directory entry belongs to the view, and whether it is a
// directory. Links to files count as files; linked directories, FIFOs,
// devices, sockets and dangling links are left out.
bool ViewType(int dirFd, const char* name, unsigned char dType, bool* isDirectory,
              bool* linkedDirectory = nullptr, bool* isLink = nullptr) {
  if (dType == DT_REG) {
    *isDirectory = false;
    return true;
  }
  if (dType == DT_DIR) {
    *isDirectory = true;
    return true;
  }
  struct stat st;
  if (dType == DT_UNKNOWN) {
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(st.st_mode)) return *isDirectory = false, true;
    if (S_ISDIR(st.st_mode)) return *isDirectory = true, true;
    if (!S_ISLNK(st.st_mode)) return false;
  } else if (dType != DT_LNK) {
    return false;
  }
  if (isLink) *isLink = true;
  if (fstatat(dirFd, name, &st, 0) != 0) return false;
  *isDirectory = false;
  if (linkedDirectory) *linkedDirectory = S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode);
}

Age AgeOfPath(const std::string& hostPath) {
  Age age;
  struct statx sx;
  if (statx(AT_FDCWD, hostPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME)
      age.birthNs = static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
    age.ino = sx.stx_ino;
  }
  return age;
}

// Age of a listed entry, read from the host on first use.
const Age& AgeOfEntry(const Listing& l, const std::string& name, Entry& e) {
  if (!e.ageKnown) {
    e.age = AgeOfPath(JoinHost(l.hostDir, name));
    e.ageKnown = true;
  }
  return e.age;
}

// True when the alias is free, or held by an entry younger than the
// newcomer (who would lose it to us when the listing is built afresh).
// Ages are read only when the alias is held.
template <typename NewcomerAge>
bool AliasFreeFor(Listing& l, const std::string& alias, NewcomerAge newcomerAge, bool* displaces) {
  auto holder = l.byAlias.find(alias);
  if (holder == l.byAlias.end()) return true;
  if (!IsValidShortName(holder->second)) {
    Entry& h = l.entries.at(holder->second);
    if (newcomerAge() < AgeOfEntry(l, holder->second, h)) *displaces = true;
  }
  return false;
}

// Gives every entry its alias. Names already in 8.3 upper case keep
// themselves; then, oldest first, a case variant of a valid 8.3 name
// (readme.txt) takes the plain name when it is free, and every other name
// the first free hashed candidate. So a newcomer never moves an older
// entry's alias.
//
// The order by age matters only among entries that compete for an alias, so
// ages are read for those alone: every other entry gets its first choice
// whatever the order.
void AssignAliases(Listing& l) {
  l.byAlias.clear();
  l.byUpper.clear();
  l.salted.clear();
  struct Rest {
    const std::string* name;
    Entry* e;
    std::string first;  // first choice against the plain names alone
    unsigned firstSalt = 0;
    bool competing = false;
  };
  std::vector<Rest> rest;
  for (auto& [name, e] : l.entries) {
    e.alias.clear();
    e.salt = 0;
    l.byUpper[Upper(name)].push_back(name);
    if (IsValidShortName(name)) {
      e.alias = name;
      l.byAlias.emplace(name, name);
    } else {
      rest.push_back({&name, &e, {}, 0, false});
    }
  }
  // Next choice of an entry against a set of taken aliases.
  auto choose = [](const std::string& name, auto&& taken, std::string* alias, unsigned* salt) {
    std::string upper = Upper(name);
    if (IsValidShortName(upper) && !taken(upper)) {
      *alias = upper;
      *salt = 0;
      return;
    }
    for (unsigned s = 0;; ++s) {
      std::string cand = AliasCandidate(name, s);
      if (taken(cand)) continue;
      *alias = cand;
      *salt = s;
      return;
    }
  };
  auto plainTaken = [&](const std::string& a) { return l.byAlias.count(a) != 0; };
  std::unordered_map<std::string, size_t> firstOwner;  // first choice -> index in rest
  for (size_t i = 0; i < rest.size(); ++i) {
    choose(*rest[i].name, plainTaken, &rest[i].first, &rest[i].firstSalt);
    auto [it, inserted] = firstOwner.emplace(rest[i].first, i);
    if (!inserted) rest[i].competing = rest[it->second].competing = true;
  }
  std::unordered_map<std::string, std::pair<std::string, unsigned>> won;  // competing: result
  for (;;) {
    std::vector<size_t> order;
    for (size_t i = 0; i < rest.size(); ++i)
      if (rest[i].competing) {
        AgeOfEntry(l, *rest[i].name, *rest[i].e);
        order.push_back(i);
      }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rest[a].e->age < rest[b].e->age; });
    std::unordered_map<std::string, size_t> simTaken;
    auto taken = [&](const std::string& a) { return l.byAlias.count(a) != 0 || simTaken.count(a) != 0; };
    bool again = false;
    won.clear();
    for (size_t i : order) {
      std::string alias;
      unsigned salt = 0;
      choose(*rest[i].name, taken, &alias, &salt);
      // Taking the first choice of an entry outside the contest draws that
      // entry in: the order between the two decides.
      if (auto o = firstOwner.find(alias); o != firstOwner.end() && !rest[o->second].competing) {
        rest[o->second].competing = true;
        again = true;
        break;
      }
      simTaken.emplace(alias, i);
      won[*rest[i].name] = {alias, salt};
    }
    if (!again) break;
  }
  for (Rest& r : rest) {
    std::string alias = r.first;
    unsigned salt = r.firstSalt;
    if (r.competing) std::tie(alias, salt) = won.at(*r.name);
    r.e->alias = alias;
    r.e->salt = salt;
    if (salt > 0) l.salted.insert(*r.name);
    l.byAlias.emplace(alias, *r.name);
  }
  l.aliasesDirty = false;
}

// Reads a directory's entries; -1 with errno set when the host fails.
long long ReadEntries(const std::string& hostDir, Listing* out) {
  out->entries.clear();
  out->linkedDirs.clear();
  out->strayLinks.clear();
  out->pendingLinks.clear();
  out->upperNames.clear();
  int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  for (;;) {
    errno = 0;
    dirent* de = readdir(d);
    if (!de) break;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    if (de->d_type == DT_LNK) {
      out->pendingLinks.emplace_back(de->d_name);
      continue;
    }
    bool isDir = false, linkedDir = false, isLink = false;
    if (!ViewType(dirfd(d), de->d_name, de->d_type, &isDir, &linkedDir, &isLink)) {
      if (linkedDir) out->linkedDirs.emplace(Upper(de->d_name), de->d_name);
      else if (isLink) out->strayLinks.insert(de->d_name);
      continue;
    }
    Entry& e = out->entries[de->d_name];
    e.isDirectory = isDir;
    e.isLink = isLink;
  }
  int e = errno;
  closedir(d);
  if (!out->pendingLinks.empty()) {
    for (const auto& [name, entry] : out->entries) out->upperNames.insert(Upper(name));
    for (const std::string& name : out->pendingLinks) out->upperNames.insert(Upper(name));
    for (const auto& [key, name] : out->linkedDirs) out->upperNames.insert(key);
    for (const std::string& name : out->strayLinks) out->upperNames.insert(Upper(name));
  }
  errno = e;
  return e == 0 ? 0 : -1;
}

// Follows the pending links and assigns aliases where needed.
void EnsureReady(Listing& l) {
  if (!l.pendingLinks.empty()) {
    for (const std::string& name : l.pendingLinks) {
      std::string path = JoinHost(l.hostDir, name);
      bool isDir = false, linkedDir = false, isLink = false;
      if (!ViewType(AT_FDCWD, path.c_str(), DT_LNK, &isDir, &linkedDir, &isLink)) {
        if (linkedDir) l.linkedDirs.emplace(Upper(name), name);
        else l.strayLinks.insert(name);
        continue;
      }
      Entry& e = l.entries[name];
      e.isDirectory = isDir;
      e.isLink = true;
    }
    l.pendingLinks.clear();
    l.upperNames.clear();
    l.aliasesDirty = true;
  }
  if (l.aliasesDirty) AssignAliases(l);
}

// False when a component cannot be in a listing whose links are still
// pending: aliases without '~' are their names in upper case.
bool MayHold(const Listing& l, std::string_view component) {
  if (l.pendingLinks.empty() || component.find('~') != std::string_view::npos) return true;
  return l.upperNames.count(Upper(component)) != 0;
}

int ReadListing(const std::string& hostDir, const struct stat& st, Listing* out) {
  long long readStart = RealNowNs();
  // A failing read goes the critical-error route like any other disk read.
  int err = HostCall(FaultKind::ListDir, hostDir, DosOp::Read,
                     [&] { return ReadEntries(hostDir, out); });
  if (err != DOSERR_NONE) return err;
  out->hostDir = hostDir;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->mtime = st.st_mtim;
  out->racy = ToNs(st.st_mtim) >= readStart - RACY_NS;
  out->aliasesDirty = true;
  return DOSERR_NONE;
}

bool SameStat(const Listing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// True when a kept listing still shows the directory that st describes.
bool Fresh(const Listing& l, const struct stat& st) {
  return SameStat(l, st) && !(l.racy && RealNowNs() >= ToNs(l.mtime) + RACY_NS);
}

// The current listing of a host directory, read again when it changed.
// With ready false, links may still be pending (see MayHold). known, when
// given, is a stat of the directory just made.
Listing* GetListing(const std::string& hostDir, int* error, bool ready = true,
                    const struct stat* known = nullptr) {
  struct stat st;
  if (known) {
    st = *known;
  } else if (stat(hostDir.c_str(), &st) != 0) {
    *error = errno == ENOENT ? DOSERR_PATH_NOT_FOUND : DosErrorFromErrno(errno);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = DOSERR_PATH_NOT_FOUND;
    return nullptr;
  }
  auto& cache = Cache();
  auto it = cache.find(hostDir);
  if (it != cache.end()) {
    Listing& l = *it->second;
    if (Fresh(l, st)) {
      l.checkedIn = CurrentSequence();
      if (ready) EnsureReady(l);
      return &l;
    }
  }
  if (cache.size() > 4096) cache.clear();
  auto listing = std::make_unique<Listing>();
  if (int err = ReadListing(hostDir, st, listing.get()); err != DOSERR_NONE) {
    *error = err;
    return nullptr;
  }
  Listing* result = listing.get();
  result->checkedIn = CurrentSequence();
  cache[hostDir] = std::move(listing);
  if (ready) EnsureReady(*result);
  return result;
}

// A kept listing already checked with the host in the open call sequence,
// taken as it is while resolution trusts kept knowledge; nullptr otherwise.
Listing* SequenceChecked(const std::string& hostDir) {
  const uint64_t seq = CurrentSequence();
  if (seq == 0 || !g_trust) return nullptr;
  auto it = Cache().find(hostDir);
  if (it == Cache().end() || it->second->checkedIn != seq) return nullptr;
  return it->second.get();
}

bool FindInListing(Listing& l, std::string_view component, std::string* hostName) {
  std::string comp(component);
  if (l.entries.count(comp)) {
    *hostName = comp;
    return true;
  }
  std::string upper = Upper(component);
  if (auto a = l.byAlias.find(upper); a != l.byAlias.end()) {
    *hostName = a->second;
    return true;
  }
  if (auto u = l.byUpper.find(upper); u != l.byUpper.end() && !u->second.empty()) {
    *hostName = u->second.front();
    return true;
  }
  return false;
}

// A link to a directory named by a component: exact name first, then
// ignoring case.
bool FindLinkedInListing(const Listing& l, std::string_view component, std::string* hostName) {
  for (const auto& [key, name] : l.linkedDirs)
    if (name == component) {
      *hostName = name;
      return true;
    }
  auto it = l.linkedDirs.find(Upper(component));
  if (it == l.linkedDirs.end()) return false;
  *hostName = it->second;
  return true;
}

}  // namespace

namespace dosfs_internal {

bool LookupInDirectory(const std::string& hostDir, std::string_view component,
                       ResolvedEntry* entry, int* error, bool kept) {
  int err = DOSERR_NONE;
  Listing* l = nullptr;
  if (auto it = Cache().find(hostDir); kept && it != Cache().end()) {
    l = it->second.get();
    EnsureReady(*l);
  } else {
    l = GetListing(hostDir, &err);
  }
  if (error) *error = err;
  if (!l) return false;
  std::string name;
  if (!FindInListing(*l, component, &name)) return false;
  const Entry& e = l->entries.at(name);
  entry->hostName = name;
  entry->alias = e.alias;
  entry->isDirectory = e.isDirectory;
  return true;
}

bool FindLinkedDirectory(const std::string& hostDir, std::string_view component,
                         std::string* hostName) {
  int err = 0;
  Listing* l = GetListing(hostDir, &err);
  return l && FindLinkedInListing(*l, component, hostName);
}

bool BeforeChange(const std::string& hostDir) {
  auto& cache = Cache();
  auto it = cache.find(hostDir);
  if (it == cache.end()) return false;
  if (SequenceChecked(hostDir)) return true;
  struct stat st;
  if (stat(hostDir.c_str(), &st) != 0 || !SameStat(*it->second, st)) {
    cache.erase(it);
    return false;
  }
  return true;
}

void AfterChange(const std::string& hostDir, bool wasValid, std::string_view added,
                 std::string_view removed, AddedKind addedKind) {
  auto& cache = Cache();
  auto it = cache.find(hostDir);
  if (it == cache.end()) return;
  struct stat st;
  if (!wasValid || stat(hostDir.c_str(), &st) != 0) {
    cache.erase(it);
    return;
  }
  Listing& l = *it->second;
  EnsureReady(l);
  if (!removed.empty()) {
    std::string name(removed);
    l.strayLinks.erase(name);
    if (auto ld = l.linkedDirs.find(Upper(name)); ld != l.linkedDirs.end() && ld->second == name)
      l.linkedDirs.erase(ld);
    auto e = l.entries.find(name);
    if (e != l.entries.end()) {
      std::string upper = Upper(name);
      auto& group = l.byUpper[upper];
      bool shared = group.size() > 1;
      std::string freed = e->second.alias;
      l.byAlias.erase(freed);
      l.salted.erase(name);
      group.erase(std::remove(group.begin(), group.end(), name), group.end());
      if (group.empty()) l.byUpper.erase(upper);
      l.entries.erase(e);
      // The freed alias goes back to whoever would have had it first: a case
      // variant of the same name, or an entry that had to take a later
      // candidate because of it.
      bool wanted = shared;
      for (const std::string& other : l.salted) {
        const Entry& o = l.entries.at(other);
        for (unsigned salt = 0; salt < o.salt && !wanted; ++salt)
          wanted = AliasCandidate(other, salt) == freed;
      }
      if (wanted) l.aliasesDirty = true;
    }
  }
  if (!added.empty()) {
    std::string name(added);
    std::string path = JoinHost(hostDir, name);
    bool isDir = addedKind == AddedKind::Directory;
    bool isLink = false, linkedDir = false;
    bool inView = addedKind != AddedKind::Unknown ||
                  ViewType(AT_FDCWD, path.c_str(), DT_UNKNOWN, &isDir, &linkedDir, &isLink);
    if (!inView) {
      // A link renamed in: kept with the other links outside the view.
      if (linkedDir) l.linkedDirs.emplace(Upper(name), name);
      else if (isLink) l.strayLinks.insert(name);
    }
    if (inView && !l.entries.count(name)) {
      std::string upper = Upper(name);
      Entry e;
      e.isDirectory = isDir;
      e.isLink = isLink;
      auto age = [&]() -> const Age& {
        if (!e.ageKnown) {
          e.age = AgeOfPath(path);
          e.ageKnown = true;
        }
        return e.age;
      };
      auto& group = l.byUpper[upper];
      group.insert(std::upper_bound(group.begin(), group.end(), name), name);
      // The newcomer takes what a fresh listing would give it; when that
      // means taking an alias from someone (a plain name, or an older
      // entry renamed in), the whole directory is assigned again.
      bool displaces = false;
      if (IsValidShortName(name)) {
        if (!l.byAlias.count(name)) e.alias = name;
        else displaces = true;
      } else {
        if (IsValidShortName(upper) && AliasFreeFor(l, upper, age, &displaces)) e.alias = upper;
        for (unsigned salt = 0; e.alias.empty() && !displaces; ++salt) {
          std::string cand = AliasCandidate(name, salt);
          if (AliasFreeFor(l, cand, age, &displaces)) {
            e.alias = cand;
            e.salt = salt;
          }
        }
      }
      if (displaces || e.alias.empty()) {
        l.entries[name] = e;
        l.aliasesDirty = true;
      } else {
        l.byAlias.emplace(e.alias, name);
        if (e.salt > 0) l.salted.insert(name);
        l.entries[name] = e;
      }
    } else if (inView) {
      l.entries[name].isDirectory = isDir;
      l.entries[name].isLink = isLink;
    }
  }
  l.mtime = st.st_mtim;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.checkedIn = CurrentSequence();
}

}  // namespace dosfs_internal

namespace {

// --- Paths ------------------------------------------------------------------

struct ParsedPath {
  bool absolute = false;
  std::vector<std::string> components;
};

int ParseDosPath(std::string_view path, ParsedPath* out) {
  if (path.find('\0') != std::string_view::npos) return DOSERR_PATH_NOT_FOUND;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter != 'C') return DOSERR_INVALID_DRIVE;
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

void ForgetCwd() {
  if (g_cwd.fd >= 0) close(g_cwd.fd);
  g_cwd.fd = -1;
}

// The current directory as the host tells it; a kept path that differs is
// dropped.
std::string CurrentHostDir() {
  std::string path = AskHostDir();
  if (path != g_cwd.path) ForgetCwd();
  return path;
}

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

// Resolution through the kept listings. While g_trust is set (by
// Trusting), a component found in the listing kept for its directory is
// taken without asking the host whether that directory changed: the host
// call made on the result tells. A miss still asks the host. When the
// result was stale (a host call found nothing there), g_stale asks for one
// more run with every step checked.
bool g_stale = false;
// Set while a path is resolved whose last listing must be checked with the
// host (or in the open call sequence) even when it has the name: the name a
// call acts on without any host call telling that it was stale.
bool g_checkHits = false;

template <typename Op>
int Trusting(Op op) {
  const bool outer = g_trust;
  g_trust = true;
  g_stale = false;
  int err = op();
  g_trust = outer;
  if (g_stale) {
    // What the open sequence checked may be what went stale.
    if (g_sequenceDepth > 0) NewSequenceNumber();
    g_stale = false;
    g_trust = false;
    err = op();
    g_trust = outer;
  }
  return err;
}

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

// A path resolved to the host.
struct Resolved {
  std::string hostPath;
  std::string hostDir;      // directory that holds the last component
  std::string hostName;     // last component on the host (empty for the root)
  std::string alias;        // its 8.3 name when it exists
  bool exists = false;      // the last component is in the view
  bool isDirectory = false;
  bool isLinkedDirectory = false;  // the last component is a link to a directory
  bool isRoot = false;
  bool trusted = false;     // built from kept knowledge the host did not confirm
  bool trustedListing = false;  // a kept listing answered without a check
  bool lastDirChecked = false;  // the listing of hostDir was checked with the host just now
  bool haveStat = false;    // st holds a stat of hostPath made while resolving
  struct stat st {};
};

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

// --- DOS attributes kept in an extended attribute ---------------------------

constexpr const char* XATTR_NAME = "user.karvex.dos";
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

// Stores hidden, system and a cleared archive bit; silently nothing where
// the file system keeps no extended attributes.
void WriteStored(const std::string& hostPath, unsigned attributes, bool isDirectory) {
  unsigned char buf[25] = {};
  buf[0] = static_cast<unsigned char>(attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM));
  size_t len = 1;
  if (!isDirectory && !(attributes & DOS_ATTR_ARCHIVE)) {
    struct stat st;
    if (stat(hostPath.c_str(), &st) == 0) {
      buf[0] |= XFLAG_ARCHIVE_CLEARED;
      // The extended attribute itself moves ctime; allow for that step.
      PutI64(buf + 1, RealNowNs() + RACY_NS);
      PutI64(buf + 9, ToNs(st.st_mtim));
      PutI64(buf + 17, static_cast<long long>(st.st_size));
      len = 25;
    }
  }
  if (buf[0] == 0) {
    removexattr(hostPath.c_str(), XATTR_NAME);
    return;
  }
  setxattr(hostPath.c_str(), XATTR_NAME, buf, len, 0);
}

// --- Open handles -----------------------------------------------------------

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

// Opens a host file for DOS. The file must be regular (links to files are
// followed unless noFollow); FIFOs and devices never block the open. With
// needWrite a file without the owner's write bit is refused.
int OpenHostFile(const std::string& hostPath, FaultKind kind, int flags, mode_t mode,
                 unsigned access, unsigned share, DosHandle* handle, bool needWrite = false,
                 uint32_t* length = nullptr) {
  long long fd = -1;
  int err = HostCall(kind, hostPath, DosOp::Other,
                     [&] {
                       return static_cast<long long>(
                           open(hostPath.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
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
  struct stat lst;
  bool present = false;
  // A name that a listing checked just now lacks is created exclusively
  // without a look first: whatever is there after all (a link or FIFO
  // outside the view, a newcomer) fails the create and is looked at then.
  const bool looked = look || r.exists || !r.lastDirChecked;
  if (looked) {
    present = lstat(r.hostPath.c_str(), &lst) == 0;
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
                           [&] { return static_cast<long long>(unlink(r.hostPath.c_str())); });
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
  int err = OpenHostFile(r.hostPath, FaultKind::Create, flags, mode, DOS_ACCESS_READ_WRITE,
                         share, handle);
  if (err == DOSERR_FILE_EXISTS && !exclusive && g_hostErrno == EEXIST && !looked) {
    // Something the listing did not show: the create again, looking first.
    dosfs_internal::AfterChange(r.hostDir, false, {}, {});
    return CreateOnce(dosPath, attributes, handle, share, exclusive, true);
  }
  if (err == DOSERR_FILE_EXISTS && !exclusive && g_hostErrno == EEXIST) {
    present = lstat(r.hostPath.c_str(), &lst) == 0;
    if (present && !S_ISREG(lst.st_mode)) return DOSERR_ACCESS_DENIED;
    if (present && !(lst.st_mode & S_IWUSR)) return DOSERR_ACCESS_DENIED;
    wasValid = false;  // the directory changed behind us
    err = OpenHostFile(r.hostPath, FaultKind::Create, flags & ~O_EXCL, mode, DOS_ACCESS_READ_WRITE, share,
                       handle);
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
    WriteStored(r.hostPath, attributes | DOS_ATTR_ARCHIVE, false);
  else if (present)
    removexattr(r.hostPath.c_str(), XATTR_NAME);
  return DOSERR_NONE;
}

}  // namespace
// --- Public calls -----------------------------------------------------------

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

bool IsCriticalDosError(int dosError) {
  return dosError == DOSERR_WRITE_PROTECTED || dosError == DOSERR_DRIVE_NOT_READY ||
         dosError == DOSERR_WRITE_FAULT || dosError == DOSERR_READ_FAULT ||
         dosError == DOSERR_GENERAL_FAILURE;
}

CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler handler) {
  CriticalErrorHandler old = g_criticalHandler;
  g_criticalHandler = handler;
  return old;
}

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

int DosMakeDirectory(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (r.exists || r.isRoot) return DOSERR_ACCESS_DENIED;
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  int err = HostCall(FaultKind::Mkdir, r.hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(mkdir(r.hostPath.c_str(), 0777)); });
  if (err == DOSERR_FILE_EXISTS) err = DOSERR_ACCESS_DENIED;
  if (err == DOSERR_FILE_NOT_FOUND) err = DOSERR_PATH_NOT_FOUND;
  dosfs_internal::AfterChange(r.hostDir, wasValid && err == DOSERR_NONE,
                              err == DOSERR_NONE ? std::string_view(r.hostName) : std::string_view{}, {},
                              dosfs_internal::AddedKind::Directory);
  return err;
}

int DosRemoveDirectory(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists || !r.isDirectory) return DOSERR_PATH_NOT_FOUND;
  if (r.isRoot) return DOSERR_ACCESS_DENIED;
  struct stat target, cwd;
  if (stat(r.hostPath.c_str(), &target) == 0 && stat(".", &cwd) == 0 &&
      target.st_dev == cwd.st_dev && target.st_ino == cwd.st_ino)
    return DOSERR_CURRENT_DIRECTORY;
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  int err = HostCall(FaultKind::Rmdir, r.hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(rmdir(r.hostPath.c_str())); });
  if (err == DOSERR_FILE_EXISTS) err = DOSERR_ACCESS_DENIED;
  dosfs_internal::AfterChange(r.hostDir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(r.hostName) : std::string_view{});
  Cache().erase(r.hostPath);
  return err;
}

namespace {

int RenameHost(const std::string& oldHost, const std::string& newHost, bool noReplace) {
  std::string oldDir, oldName, newDir, newName;
  SplitHostPath(oldHost, &oldDir, &oldName);
  SplitHostPath(newHost, &newDir, &newName);
  bool oldValid = dosfs_internal::BeforeChange(oldDir);
  bool newValid = oldDir == newDir ? oldValid : dosfs_internal::BeforeChange(newDir);
  // The moved entry stays what the listing knows it as (unless a link).
  dosfs_internal::AddedKind kind = dosfs_internal::AddedKind::Unknown;
  if (oldValid) {
    const Listing& l = *Cache().at(oldDir);
    if (auto e = l.entries.find(oldName); e != l.entries.end() && !e->second.isLink && l.pendingLinks.empty())
      kind = e->second.isDirectory ? dosfs_internal::AddedKind::Directory : dosfs_internal::AddedKind::File;
  }
  int err = HostCall(FaultKind::Rename, oldHost, DosOp::Other, [&]() -> long long {
    if (!noReplace) return rename(oldHost.c_str(), newHost.c_str());
    int r = renameat2(AT_FDCWD, oldHost.c_str(), AT_FDCWD, newHost.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // The file system cannot refuse to replace: check first instead.
      struct stat st;
      if (lstat(newHost.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
      }
      r = rename(oldHost.c_str(), newHost.c_str());
    }
    return r;
  });
  bool ok = err == DOSERR_NONE;
  if (oldDir == newDir) {
    dosfs_internal::AfterChange(oldDir, oldValid && ok, ok ? std::string_view(newName) : std::string_view{},
                                ok ? std::string_view(oldName) : std::string_view{}, kind);
  } else {
    dosfs_internal::AfterChange(oldDir, oldValid && ok, {}, ok ? std::string_view(oldName) : std::string_view{});
    dosfs_internal::AfterChange(newDir, newValid && ok, ok ? std::string_view(newName) : std::string_view{}, {},
                                kind);
  }
  if (ok) {
    if (g_cwd.path == oldHost || g_cwd.path.rfind(oldHost + "/", 0) == 0) ForgetCwd();
    // Listings below a moved directory are keyed by their old paths.
    auto& cache = Cache();
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->first == oldHost || it->first.rfind(oldHost + "/", 0) == 0) it = cache.erase(it);
      else ++it;
    }
  }
  return err;
}

}  // namespace

namespace dosfs_internal {
int RenameHostNoReplace(const std::string& oldHost, const std::string& newHost) {
  int err = RenameHost(oldHost, newHost, true);
  return err == DOSERR_FILE_EXISTS ? DOSERR_FILE_EXISTS : err;
}
}  // namespace dosfs_internal

int DosRename(std::string_view oldPath, std::string_view newPath) {
  Resolved from, to;
  if (int err = Resolve(oldPath, &from); err != DOSERR_NONE) return err;
  if (!from.exists) return DOSERR_FILE_NOT_FOUND;
  if (from.isRoot) return DOSERR_ACCESS_DENIED;
  if (int err = Resolve(newPath, &to); err != DOSERR_NONE) return err;
  if (to.isRoot) return DOSERR_ACCESS_DENIED;
  // The new name is taken exactly as given, also for a change of case only.
  ParsedPath parsed;
  ParseDosPath(newPath, &parsed);
  if (parsed.components.empty() || parsed.components.back() == "." || parsed.components.back() == "..")
    return DOSERR_ACCESS_DENIED;
  const std::string& newName = parsed.components.back();
  std::string target = JoinHost(to.hostDir, newName);
  if (to.exists && to.hostPath != from.hostPath) return DOSERR_ACCESS_DENIED;
  if (target == from.hostPath) return DOSERR_NONE;
  int err = RenameHost(from.hostPath, target, true);
  return err == DOSERR_FILE_EXISTS ? DOSERR_ACCESS_DENIED : err;
}

static int ReplaceFileOnce(std::string_view sourcePath, std::string_view targetPath) {
  Resolved from, to;
  if (int err = Resolve(sourcePath, &from); err != DOSERR_NONE) return err;
  if (!from.exists) return DOSERR_FILE_NOT_FOUND;
  if (from.isDirectory) return DOSERR_ACCESS_DENIED;
  // A stale target name would succeed beside the real one: its listing is
  // checked.
  g_checkHits = true;
  const int toErr = Resolve(targetPath, &to);
  g_checkHits = false;
  if (int err = toErr; err != DOSERR_NONE) return err;
  if (to.isDirectory) return DOSERR_ACCESS_DENIED;
  if (to.hostPath == from.hostPath) return DOSERR_NONE;
  // The new file takes over the permission bits of the one it replaces; in
  // place of none it gets those of a plain create, not the owner-only bits
  // of the work file it was written as.
  struct stat old;
  mode_t mode;
  if (to.exists && stat(to.hostPath.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(077);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (int err = HostCall(FaultKind::SetAttr, from.hostPath, DosOp::Other, [&] {
        return static_cast<long long>(chmod(from.hostPath.c_str(), mode));
      });
      err != DOSERR_NONE) {
    NoteMissing(from.trusted, g_hostErrno);
    return err;
  }
  const int err = RenameHost(from.hostPath, to.hostPath, false);
  if (err != DOSERR_NONE) NoteMissing(from.trusted || to.trusted, g_hostErrno);
  return err;
}

int DosReplaceFile(std::string_view sourcePath, std::string_view targetPath) {
  return Trusting([&]() -> int { return ReplaceFileOnce(sourcePath, targetPath); });
}

static int DeleteOnce(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists) return DOSERR_FILE_NOT_FOUND;
  if (r.isDirectory) return DOSERR_ACCESS_DENIED;
  struct stat lst;
  if (lstat(r.hostPath.c_str(), &lst) != 0) {
    NoteMissing(r.trusted, errno);
    return DosErrorFromErrno(errno);
  }
  if (S_ISREG(lst.st_mode) && !(lst.st_mode & S_IWUSR)) return DOSERR_ACCESS_DENIED;
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  int err = HostCall(FaultKind::Delete, r.hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(unlink(r.hostPath.c_str())); });
  dosfs_internal::AfterChange(r.hostDir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(r.hostName) : std::string_view{});
  if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
  return err;
}

int DosDelete(std::string_view dosPath) {
  return Trusting([&]() -> int { return DeleteOnce(dosPath); });
}

int DosDeleteLink(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (r.isRoot) return DOSERR_ACCESS_DENIED;
  std::string hostPath = r.hostPath;
  struct stat lst;
  if (lstat(hostPath.c_str(), &lst) != 0) {
    // A stray link shows under its host name; find it ignoring case.
    int listErr = DOSERR_NONE;
    Listing* l = GetListing(r.hostDir, &listErr);
    if (!l) return listErr;
    std::string upper = Upper(r.hostName);
    auto it = std::find_if(l->strayLinks.begin(), l->strayLinks.end(),
                           [&](const std::string& n) { return Upper(n) == upper; });
    if (it == l->strayLinks.end()) return DOSERR_FILE_NOT_FOUND;
    hostPath = JoinHost(r.hostDir, *it);
    if (lstat(hostPath.c_str(), &lst) != 0) return DOSERR_FILE_NOT_FOUND;
  }
  if (!S_ISLNK(lst.st_mode)) return DOSERR_ACCESS_DENIED;
  std::string dir, name;
  SplitHostPath(hostPath, &dir, &name);
  bool wasValid = dosfs_internal::BeforeChange(dir);
  int err = HostCall(FaultKind::Delete, hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(unlink(hostPath.c_str())); });
  dosfs_internal::AfterChange(dir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(name) : std::string_view{});
  return err;
}

int DosSyncDirectoryOf(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  const std::string& dir = r.isRoot ? r.hostPath : r.hostDir;
  long long fd = -1;
  int err = HostCall(FaultKind::Commit, dir, DosOp::Write,
                     [&] { return static_cast<long long>(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
                     &fd);
  if (err != DOSERR_NONE) return err;
  int f = static_cast<int>(fd);
  int r2 = fsync(f) == 0 || errno == EINVAL ? DOSERR_NONE : DosErrorFromErrno(errno, DosOp::Write);
  close(f);
  return r2;
}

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
  struct stat st;
  if (stat(r.hostPath.c_str(), &st) != 0) {
    NoteMissing(r.trusted, errno);
    return DosErrorFromErrno(errno);
  }
  bool readOnly = attributes & DOS_ATTR_READ_ONLY;
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  auto changeMode = [&]() -> int {
    if (wanted == mode) return DOSERR_NONE;
    return HostCall(FaultKind::SetAttr, r.hostPath, DosOp::Other,
                    [&] { return static_cast<long long>(chmod(r.hostPath.c_str(), wanted)); });
  };
  // The extended attribute needs write permission: write it while we have it.
  if (readOnly) {
    if (int e = CheckFault(FaultKind::SetAttr, r.hostPath); e != 0) return DosErrorFromErrno(e);
    WriteStored(r.hostPath, attributes, r.isDirectory);
    return changeMode();
  }
  if (int err = changeMode(); err != DOSERR_NONE) return err;
  WriteStored(r.hostPath, attributes, r.isDirectory);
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
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = DosDateTimeToHostTime(dosDateTime);
    times[1].tv_nsec = 0;
    int err = HostCall(FaultKind::SetTime, r.hostPath, DosOp::Other, [&] {
      return static_cast<long long>(utimensat(AT_FDCWD, r.hostPath.c_str(), times, 0));
    });
    if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
    return err;
  });
}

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
    // Write-only opens read too where allowed: the sharing markers need it.
    int flags = access == DOS_ACCESS_READ ? O_RDONLY : O_RDWR;
    if (access == DOS_ACCESS_WRITE && ::access(r.hostPath.c_str(), R_OK) != 0) flags = O_WRONLY;
    int err = OpenHostFile(r.hostPath, FaultKind::Open, flags, 0, access, share, handle,
                           access != DOS_ACCESS_READ, length);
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
    bool critical = e == EIO || e == ENXIO || e == ENOMEDIUM || e == EROFS;
    if (critical && g_criticalHandler) {
      CriticalErrorInfo info2;
      info2.dosError = err;
      info2.writing = true;
      info2.hostErrno = e;
      info2.hostPath = path;
      info2.isDevice = DosHandleKind(handle) != DeviceKind::FileOrPipe;
      if (g_criticalHandler(info2) == CriticalAnswer::Retry) continue;
    }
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
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = DosDateTimeToHostTime(dosDateTime);
  times[1].tv_nsec = 0;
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

// --- Searches ---------------------------------------------------------------

namespace {

// 8 + 3 field of a short name ("NAME.EXT" -> "NAME    EXT"); "." and ".."
// fill the name part.
std::string ToField(std::string_view name) {
  std::string field(11, ' ');
  if (name == "." || name == "..") {
    for (size_t i = 0; i < name.size(); ++i) field[i] = '.';
    return field;
  }
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (size_t i = 0; i < base.size() && i < 8; ++i) field[i] = base[i];
  for (size_t i = 0; i < ext.size() && i < 3; ++i) field[8 + i] = ext[i];
  return Upper(field);
}

// A search pattern in field form: '*' fills the rest of its part with '?'.
std::string PatternField(std::string_view pattern) {
  std::string field(11, ' ');
  size_t dot = pattern.find('.');
  std::string_view parts[2] = {pattern.substr(0, dot),
                               dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1)};
  size_t offsets[2] = {0, 8}, widths[2] = {8, 3};
  for (int p = 0; p < 2; ++p)
    for (size_t i = 0; i < parts[p].size() && i < widths[p]; ++i) {
      if (parts[p][i] == '*') {
        for (size_t j = i; j < widths[p]; ++j) field[offsets[p] + j] = '?';
        break;
      }
      field[offsets[p] + i] = parts[p][i];
    }
  return Upper(field);
}

bool FieldMatches(const std::string& pattern, const std::string& field) {
  for (size_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != field[i]) return false;
  return true;
}

// A pattern that fits the 8 + 3 form; longer ones match host names instead.
bool IsShortPattern(std::string_view pattern) {
  size_t dot = pattern.find('.');
  if (dot != std::string_view::npos && pattern.find('.', dot + 1) != std::string_view::npos) return false;
  std::string_view base = pattern.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3) return false;
  return pattern.find(' ') == std::string_view::npos;
}

bool GlobMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || up(pattern[p]) == up(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct Candidate {
  std::string hostName;  // "." and ".." as they are; empty for the label
  std::string shown;     // name in the find record
  bool isLink = false;   // a symbolic link (shown as itself, never followed into)
  bool outsideView = false;  // a link to a directory or to nothing
};

struct Search {
  std::string hostDir;
  unsigned mask = 0;
  std::vector<Candidate> candidates;
  size_t next = 0;
};

std::map<uint32_t, Search>& Searches() {
  static std::map<uint32_t, Search> searches;
  return searches;
}

uint32_t g_nextSearchId = 1;
constexpr size_t MAX_SEARCHES = 256;

int ReadLabel(std::string* label);

bool Fill(Search& s, const Candidate& c, DosFindData* data) {
  if (c.hostName.empty()) {
    data->attributes = DOS_ATTR_LABEL;
    data->dateTime = DOS_DATETIME_MIN;
    data->size = 0;
    data->hostSize = 0;
    data->name = c.shown;
    data->longName = c.shown;
    return true;
  }
  std::string hostPath = c.hostName == "." ? s.hostDir
                         : c.hostName == ".." ? (s.hostDir == "/" ? s.hostDir : s.hostDir + "/..")
                                              : JoinHost(s.hostDir, c.hostName);
  struct stat st;
  unsigned attrs = 0;
  if (c.outsideView) {
    // The link itself: a directory when it leads to one, else a plain entry.
    struct stat target;
    if (lstat(hostPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (stat(hostPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) attrs = DOS_ATTR_DIRECTORY;
    else attrs = DOS_ATTR_ARCHIVE;
    st.st_size = 0;
  } else {
    if (stat(hostPath.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    attrs = AttributesOf(hostPath, st);
  }
  unsigned special = attrs & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
  if ((special & ~s.mask) != 0) return false;
  if (s.mask == DOS_ATTR_LABEL) return false;
  data->attributes = attrs;
  data->dateTime = HostTimeToDosDateTime(st.st_mtim.tv_sec);
  data->hostSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->size = data->hostSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data->hostSize);
  data->name = c.shown;
  data->longName = c.hostName;
  data->isLink = c.isLink;
  return true;
}

int Advance(DosFindData* data) {
  auto& searches = Searches();
  auto it = searches.find(data->searchId);
  if (it == searches.end()) return DOSERR_NO_MORE_FILES;
  Search& s = it->second;
  while (s.next < s.candidates.size()) {
    const Candidate& c = s.candidates[s.next++];
    if (Fill(s, c, data)) return DOSERR_NONE;
  }
  searches.erase(it);
  data->searchId = 0;
  return DOSERR_NO_MORE_FILES;
}

}  // namespace

int DosFindFirst(std::string_view pattern, unsigned attributeMask, DosFindData* data) {
  DosFindClose(data);
  // Split off the last component: the part that may hold wildcards.
  size_t cut = pattern.find_last_of("\\/");
  std::string dirPart, namePart;
  if (cut == std::string_view::npos) {
    if (pattern.size() >= 2 && pattern[1] == ':') {
      dirPart = std::string(pattern.substr(0, 2));
      namePart = std::string(pattern.substr(2));
    } else {
      namePart = std::string(pattern);
    }
  } else {
    dirPart = std::string(pattern.substr(0, cut + 1));
    namePart = std::string(pattern.substr(cut + 1));
  }
  if (dirPart.empty()) dirPart = ".";
  if (namePart.empty()) namePart = "*.*";
  Resolved dir;
  Listing* listing = nullptr;
  // A directory found on trust is checked by reading its listing, before
  // the search counts as made.
  if (int err = Trusting([&]() -> int {
        dir = Resolved{};
        listing = nullptr;
        if (int e = Resolve(dirPart, &dir); e != DOSERR_NONE) return e;
        if (!dir.exists || !dir.isDirectory) return DOSERR_PATH_NOT_FOUND;
        if (!dir.trusted) return DOSERR_NONE;
        int listErr = DOSERR_NONE;
        listing = GetListing(dir.hostPath, &listErr, true, dir.haveStat ? &dir.st : nullptr);
        if (!listing && listErr == DOSERR_PATH_NOT_FOUND) NoteMissing(true, ENOENT);
        return listing ? DOSERR_NONE : listErr;
      });
      err != DOSERR_NONE)
    return err;
  if (int e = CheckFault(FaultKind::Find, dir.hostPath); e != 0) return DosErrorFromErrno(e);
  int err = 0;
  if (!listing) listing = GetListing(dir.hostPath, &err, true, dir.haveStat ? &dir.st : nullptr);
  if (!listing) return err;

  Search s;
  s.hostDir = dir.hostPath;
  s.mask = attributeMask;
  bool wild = namePart.find_first_of("?*") != std::string::npos;
  bool isRoot = dir.hostPath == "/";
  if ((attributeMask & DOS_ATTR_LABEL) && isRoot) {
    std::string label;
    if (ReadLabel(&label) == DOSERR_NONE && !label.empty()) s.candidates.push_back({"", label});
  }
  if (attributeMask != DOS_ATTR_LABEL) {
    if (!wild) {
      std::string hostName;
      if (namePart != "." && namePart != ".." && FindInListing(*listing, namePart, &hostName))
        s.candidates.push_back({hostName, listing->entries.at(hostName).alias,
                                listing->entries.at(hostName).isLink});
      else if ((namePart == "." || namePart == "..") && !isRoot && (attributeMask & DOS_ATTR_DIRECTORY))
        s.candidates.push_back({namePart, namePart});
    } else if (IsShortPattern(namePart)) {
      std::string field = PatternField(namePart);
      if (!isRoot && (attributeMask & DOS_ATTR_DIRECTORY)) {
        for (const char* dots : {".", ".."})
          if (FieldMatches(field, ToField(dots))) s.candidates.push_back({dots, dots});
      }
      // Long host names also match by themselves when the pattern has an
      // extension part ("report-*.txt"); "*" alone keeps its DOS meaning.
      bool globLong = namePart.find('.') != std::string::npos;
      for (const auto& [name, e] : listing->entries)
        if (FieldMatches(field, ToField(e.alias)) ||
            (globLong && name != e.alias && GlobMatches(namePart, name)))
          s.candidates.push_back({name, e.alias, e.isLink});
    } else {
      for (const auto& [name, e] : listing->entries)
        if (GlobMatches(namePart, name) || GlobMatches(namePart, e.alias))
          s.candidates.push_back({name, e.alias, e.isLink});
    }
    if (wild && (attributeMask & DOS_FIND_LINKS)) {
      // Links outside the view, for callers that must remove them.
      std::vector<std::string> links(listing->strayLinks.begin(), listing->strayLinks.end());
      for (const auto& [key, name] : listing->linkedDirs) links.push_back(name);
      std::sort(links.begin(), links.end());
      bool shortPattern = IsShortPattern(namePart);
      std::string field = shortPattern ? PatternField(namePart) : std::string{};
      for (const std::string& name : links) {
        std::string shown = IsValidShortName(Upper(name)) ? Upper(name) : AliasCandidate(name);
        if ((shortPattern && FieldMatches(field, ToField(shown))) || GlobMatches(namePart, name))
          s.candidates.push_back({name, shown, true, true});
      }
    }
  }
  auto& searches = Searches();
  while (searches.size() >= MAX_SEARCHES) searches.erase(searches.begin());
  uint32_t id = g_nextSearchId++;
  if (g_nextSearchId == 0) g_nextSearchId = 1;
  searches.emplace(id, std::move(s));
  data->searchId = id;
  return Advance(data);
}

int DosFindNext(DosFindData* data) {
  if (data->searchId == 0) return DOSERR_NO_MORE_FILES;
  auto it = Searches().find(data->searchId);
  if (it == Searches().end()) return DOSERR_NO_MORE_FILES;
  if (int e = CheckFault(FaultKind::Find, it->second.hostDir); e != 0) {
    DosFindClose(data);
    return DosErrorFromErrno(e);
  }
  return Advance(data);
}

void DosFindClose(DosFindData* data) {
  if (data->searchId != 0) Searches().erase(data->searchId);
  data->searchId = 0;
}

// --- Disks and labels -------------------------------------------------------

namespace {

int DiskFreeOfHost(const std::string& cwd, DosDiskFree* info) {
  struct statvfs vfs;
  int err = HostCall(FaultKind::DiskFree, cwd, DosOp::Other,
                     [&] { return static_cast<long long>(statvfs(cwd.c_str(), &vfs)); });
  if (err != DOSERR_NONE) return err;
  uint32_t cluster = static_cast<uint32_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  if (cluster == 0) cluster = 4096;
  info->bytesPerSector = 512;
  info->bytesPerCluster = cluster;
  info->sectorsPerCluster = cluster >= 512 ? cluster / 512 : 1;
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

std::string LabelFilePath() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.local/state";
  else return {};
  return base + "/karvex/volume-labels";
}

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
    if (text.size() >= 2 && (text[0] == 'C' || text[0] == 'c') && text[1] == '=') {
      *label = text.substr(2, 11);
    }
  }
  std::fclose(f);
  return DOSERR_NONE;
}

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
  std::string text(label.substr(0, 11));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.find_first_of("\n\r") != std::string::npos) return DOSERR_ACCESS_DENIED;
  std::string path = LabelFilePath();
  if (path.empty()) return DOSERR_PATH_NOT_FOUND;
  if (int e = CheckFault(FaultKind::Label, path); e != 0) return DosErrorFromErrno(e, DosOp::Write);
  if (int err = MakeParents(path); err != DOSERR_NONE) return err;
  std::string temp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "we");
  if (!f) return DosErrorFromErrno(errno);
  bool ok = text.empty() || std::fprintf(f, "C=%s\n", text.c_str()) > 0;
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(temp.c_str());
    return DosErrorFromErrno(e ? e : EIO, DosOp::Write);
  }
  return DOSERR_NONE;
}

// --- Entries ----------------------------------------------------------------

static int LookupOnce(std::string_view dosPath, DosEntryInfo* info) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists) return DOSERR_FILE_NOT_FOUND;
  struct stat st;
  if (stat(r.hostPath.c_str(), &st) != 0) {
    NoteMissing(r.trusted, errno);
    return DosErrorFromErrno(errno);
  }
  info->hostPath = r.hostPath;
  info->hostName = r.hostName;
  info->shortName = r.alias;
  info->attributes = AttributesOf(r.hostPath, st);
  info->dateTime = HostTimeToDosDateTime(st.st_mtim.tv_sec);
  info->hostSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return DOSERR_NONE;
}

int DosLookup(std::string_view dosPath, DosEntryInfo* info) {
  return Trusting([&]() -> int { return LookupOnce(dosPath, info); });
}

void DosFlushDirectoryCache() {
  Cache().clear();
  ForgetCwd();
}

DosCallSequence::DosCallSequence() {
  if (g_sequenceDepth++ == 0) NewSequenceNumber();
}

DosCallSequence::~DosCallSequence() { --g_sequenceDepth; }

void DosEndSequenceChecks() {
  if (g_sequenceDepth > 0) NewSequenceNumber();
}

}  // namespace krx::platform
