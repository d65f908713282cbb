#pragma once
// The private interface between the parts of the DOS view of the host
// (dosfs_*.cpp) and the long-name calls: the kept directory listings with
// their 8.3 aliases, path resolution, the host-call wrapper and the
// attributes kept in an extended attribute. Nothing outside platform/
// includes it.

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/names.h"

namespace krx::platform::dosfs_internal {

// --- Errors (dosfs_errors.cpp) ----------------------------------------------

// errno of the last host call that failed by itself (0 after an injected
// fault).
extern int g_hostErrno;

// Asks the installed handler about a failed host call when its error is a
// critical one (EIO, ENXIO, ENOMEDIUM, EROFS); true when the handler wants
// the call repeated. handle, when given, tells whether a device failed.
bool RetryCriticalError(int hostErrno, int dosError, bool writing, std::string_view hostPath,
                        DosHandle handle = DOS_INVALID_HANDLE);

// Runs one host call. `call` returns >= 0 on success or -1 with errno set.
// An injected fault stands in for the host's errno. Critical errors go to
// the installed handler, which may ask for the call to be repeated.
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
    if (RetryCriticalError(err, dosError, op == DosOp::Write, hostPath)) continue;
    errno = err;
    return dosError;
  }
}

// --- Directory listings (dosfs_listing.cpp) ---------------------------------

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

// The number of the open call sequence, 0 outside one.
uint64_t CurrentSequence();

// The kept listings by host directory.
std::unordered_map<std::string, std::unique_ptr<Listing>>& Cache();

long long ToNs(const timespec& t);
long long RealNowNs();

// Follows a listing's pending links and assigns aliases where needed.
void EnsureReady(Listing& l);
// False when a component cannot be in a listing whose links are pending.
bool MayHold(const Listing& l, std::string_view component);
// The current listing of a host directory, read again when it changed;
// nullptr with *error set when it cannot be read.
Listing* GetListing(const std::string& hostDir, int* error, bool ready = true,
                    const struct stat* known = nullptr);
// A kept listing checked in the open call sequence, taken on trust.
Listing* SequenceChecked(const std::string& hostDir);
// A component in a listing: exact name, alias, then ignoring case.
bool FindInListing(Listing& l, std::string_view component, std::string* hostName);
// A link to a directory named by a component.
bool FindLinkedInListing(const Listing& l, std::string_view component, std::string* hostName);

// One resolved entry of a host directory.
struct ResolvedEntry {
  std::string hostName;  // name on the host
  std::string alias;     // its 8.3 name
  bool isDirectory = false;
};

// Looks up a DOS component in a host directory (exact name, then alias, then
// host name ignoring case). False when it is not in the view; *error (when
// given) is then the listing's DOS error, 0 when the listing was read. With
// kept, a listing we hold is used as it is (right after our own change).
bool LookupInDirectory(const std::string& hostDir, std::string_view component,
                       ResolvedEntry* entry, int* error = nullptr, bool kept = false);

// Finds a link to a directory (not in the view) named by a component:
// exact name first, then ignoring case.
bool FindLinkedDirectory(const std::string& hostDir, std::string_view component,
                         std::string* hostName);

// Tells the cache that an entry was added to or removed from hostDir by us.
// Call BeforeChange right before the host call and AfterChange after it
// succeeded.
// What an added entry is, when the caller knows it (Unknown: ask the host).
enum class AddedKind { Unknown, File, Directory };
bool BeforeChange(const std::string& hostDir);
void AfterChange(const std::string& hostDir, bool wasValid, std::string_view added,
                 std::string_view removed, AddedKind addedKind = AddedKind::Unknown);

// --- Paths (dosfs_paths.cpp) ------------------------------------------------

// Splits a host path into its directory and last component.
void SplitHostPath(const std::string& hostPath, std::string* dir, std::string* name);
// Host path components, and back ("/" for none).
std::vector<std::string> SplitHost(const std::string& hostPath);
std::string JoinParts(const std::vector<std::string>& parts);

struct ParsedPath {
  bool absolute = false;
  std::vector<std::string> components;
};
int ParseDosPath(std::string_view path, ParsedPath* out);

// Forgets the kept current directory (our own change of directory).
void ForgetCwd();
// Forgets it when it is hostPath or lies below it (hostPath moved away).
void ForgetCwdWithin(const std::string& hostPath);
// The current directory as the host tells it; a kept path that differs is
// dropped.
std::string CurrentHostDir();

// Resolution takes kept knowledge on trust while g_trust is set; g_stale
// asks for a checked run (see dosfs_paths.cpp).
extern bool g_trust;
extern bool g_stale;

// Runs op with resolution trusting kept knowledge; when the result was
// stale, once more with every step checked.
template <typename Op>
int Trusting(Op op) {
  const bool outer = g_trust;
  g_trust = true;
  g_stale = false;
  int err = op();
  g_trust = outer;
  if (g_stale) {
    // What the open sequence checked may be what went stale.
    DosEndSequenceChecks();
    g_stale = false;
    g_trust = false;
    err = op();
    g_trust = outer;
  }
  return err;
}

// Notes a failure that a stale kept listing explains.
void NoteMissing(bool trusted, int hostErrno);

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

// A bare DOS device name (NUL, CON, ...), given in upper case in *device.
bool IsDeviceName(std::string_view component, std::string* device);
bool HasDirectoryPart(std::string_view dosPath);
// Resolves a DOS path; a failure that a listing taken on trust explains
// asks for a checked run (see Trusting).
int Resolve(std::string_view dosPath, Resolved* out);
// Resolve, with the last directory's listing checked with the host (or in
// the open call sequence) even when it has the name: for a name a call acts
// on without any host call telling that it was stale.
int ResolveCheckingLast(std::string_view dosPath, Resolved* out);

// --- Attributes (dosfs_attributes.cpp) --------------------------------------

constexpr const char* XATTR_NAME = "user.karvex.dos";

// The DOS attributes of a host file that st describes.
unsigned AttributesOf(const std::string& hostPath, const struct stat& st);
// The times to set for a DOS date-time: the access time stays.
void TimesOfDosDateTime(uint32_t dosDateTime, timespec times[2]);
// Stores hidden, system and a cleared archive bit. A link at hostPath is
// not followed; with fd (an open file) the path is not used.
void WriteStored(const std::string& hostPath, unsigned attributes, bool isDirectory, int fd = -1);

// --- Changes without links (dosfs_nofollow.cpp) -----------------------------

// A directory held open for a change (see OpenDirNoFollow).
class HeldDir {
 public:
  HeldDir() = default;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();
  int fd() const { return fd_; }

 private:
  friend int OpenDirNoFollow(const std::string& hostDir, bool vouched, HeldDir* out);
  int fd_ = -1;
  bool owned_ = false;
  void* kept_ = nullptr;  // the kept directory it uses, if any
};

// Opens the host directory that a change acts in: one openat per component
// from the root, each with O_NOFOLLOW, so that a link in any component (a
// directory swapped for one, or a linked directory a path names) fails the
// change with error 3 instead of leading it elsewhere. A directory opened
// so before is taken again while the listing of hostDir, checked with the
// host for this call (vouched) or in the open call sequence, shows it. A
// DOS error number; g_hostErrno tells the host's errno.
int OpenDirNoFollow(const std::string& hostDir, bool vouched, HeldDir* out);

// OpenDirNoFollow for the directory of a resolved entry; a failure that a
// stale kept listing explains asks for a checked run (see Trusting).
int OpenDirOf(const Resolved& r, bool vouched, HeldDir* out);

// Closes the kept directories (with the kept listings).
void ForgetKeptDirs();

// The path of name in a held directory, for the calls that take no
// directory descriptor (extended attributes): the directory is the one
// held, and the l* calls never follow name itself.
std::string PathInHeldDir(const HeldDir& dir, std::string_view name);

// --- Entries (dosfs_entries.cpp) --------------------------------------------

// Renames between two host paths without replacing an existing entry; keeps
// the listings current. Returns a DOS error number.
int RenameHostNoReplace(const std::string& oldHost, const std::string& newHost);

// --- Disks and labels (dosfs_disk.cpp) --------------------------------------

// The volume label of drive C: ("" when none is kept).
int ReadLabel(std::string* label);

}  // namespace krx::platform::dosfs_internal
