// The DOS view of the host: kept directory listings with their 8.3
// aliases, and the call sequences that vouch for them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/longname.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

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

}  // namespace

namespace dosfs_internal {

uint64_t CurrentSequence() {
  if (g_sequenceDepth == 0) return 0;
  // A key read in between (a question) ends what was checked before it.
  if (ConKeyReadCount() != g_sequenceKeyReads || CoarseNowNs() - g_sequenceSince >= SEQUENCE_NS)
    NewSequenceNumber();
  return g_sequenceNumber;
}

}  // namespace dosfs_internal

namespace dosfs_internal {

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

}  // namespace dosfs_internal

namespace {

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

}  // namespace

namespace dosfs_internal {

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

}  // namespace dosfs_internal

namespace {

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

constexpr size_t KEPT_LISTINGS = 4096;
constexpr size_t KEPT_NAMES = 20000;

bool SameStat(const Listing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// True when a kept listing still shows the directory that st describes.
bool Fresh(const Listing& l, const struct stat& st) {
  return SameStat(l, st) && !(l.racy && RealNowNs() >= ToNs(l.mtime) + RACY_NS);
}

}  // namespace

namespace dosfs_internal {

// The current listing of a host directory, read again when it changed.
// With ready false, links may still be pending (see MayHold). known, when
// given, is a stat of the directory just made.
Listing* GetListing(const std::string& hostDir, int* error, bool ready,
                    const struct stat* known) {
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
  auto listing = std::make_unique<Listing>();
  if (int err = ReadListing(hostDir, st, listing.get()); err != DOSERR_NONE) {
    *error = err;
    return nullptr;
  }
  // Kept listings are bounded by folders and by names (some 400 bytes
  // each): extracting a tree of 100,000 files would otherwise keep every
  // folder's listing to the end of the run.
  size_t names = listing->entries.size();
  for (const auto& [dir, kept] : cache) names += kept->entries.size();
  if (cache.size() >= KEPT_LISTINGS || names > KEPT_NAMES) cache.clear();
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

}  // namespace dosfs_internal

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

void DosFlushDirectoryCache() {
  Cache().clear();
  ForgetCwd();
  ForgetKeptDirs();
}

DosCallSequence::DosCallSequence() {
  if (g_sequenceDepth++ == 0) NewSequenceNumber();
}

DosCallSequence::~DosCallSequence() { --g_sequenceDepth; }

void DosEndSequenceChecks() {
  if (g_sequenceDepth > 0) NewSequenceNumber();
}

}  // namespace krx::platform
