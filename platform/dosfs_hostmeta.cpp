// Modes, exact times, owners and links of host entries (see hostmeta.h).
// Changes go through a directory held open without links, as the other
// changes of the DOS view do, and keep the kept listings current.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/hostmeta.h"

namespace krx::platform {

using namespace dosfs_internal;

namespace {

// Host directory of a DOS directory path as the scan and extraction keep
// them ("" and ".\" are the current directory, a trailing '\' is allowed).
int HostDirOf(std::string_view dosDir, std::string* hostDir) {
  // A trailing separator is trimmed so "SUB\" becomes "SUB", but two roots keep theirs: a lone "\"
  // because the loop stops at one character, and "C:\" through the three-character test. Without
  // that test "C:\" would shrink to "C:", which means the drive's current directory and not its
  // root.
  std::string d(dosDir);
  while (d.size() > 1 && (d.back() == '\\' || d.back() == '/') && !(d.size() == 3 && d[1] == ':')) d.pop_back();
  // "" becomes "." and "C:" becomes "C:.", so the path handed on names the current directory
  // explicitly.
  if (d.empty() || (d.size() == 2 && d[1] == ':')) d += ".";
  return DosToHostPath(d, hostDir);
}

// Expects a mode from lstat or a no-follow fstatat; with a mode from stat a link would be classed
// as its target. A type outside these seven comes back as Missing.
HostKind KindOf(mode_t m) {
  if (S_ISREG(m)) return HostKind::File;
  if (S_ISDIR(m)) return HostKind::Directory;
  if (S_ISLNK(m)) return HostKind::Link;
  if (S_ISFIFO(m)) return HostKind::Fifo;
  if (S_ISCHR(m)) return HostKind::CharDevice;
  if (S_ISBLK(m)) return HostKind::BlockDevice;
  if (S_ISSOCK(m)) return HostKind::Socket;
  return HostKind::Missing;
}

// Names of user and group ids, and ids of names, asked once per run: a tree
// has few owners, and each question may read the whole user database.
const std::string& UserName(uid_t uid) {
  // The empty name goes in before the question is asked, so an id without an account is remembered
  // too and later calls return "" without asking again. The returned reference stays good because
  // map nodes do not move when others are added.
  static std::map<uid_t, std::string> names;
  auto [it, added] = names.emplace(uid, std::string());
  if (added)
    if (const passwd* pw = getpwuid(uid)) it->second = pw->pw_name;
  return it->second;
}
const std::string& GroupName(gid_t gid) {
  static std::map<gid_t, std::string> names;
  auto [it, added] = names.emplace(gid, std::string());
  if (added)
    if (const group* gr = getgrgid(gid)) it->second = gr->gr_name;
  return it->second;
}
// The map holds long long so that -1 can mark an unknown name, which the unsigned uid_t could not
// do apart from a real id. The fallback itself is not stored: an unknown name asked with 1000 and
// then with 1001 gives 1000 and then 1001.
uid_t UserId(const std::string& name, uid_t fallback) {
  static std::map<std::string, long long> ids;
  auto [it, added] = ids.emplace(name, -1);
  if (added)
    if (const passwd* pw = getpwnam(name.c_str())) it->second = pw->pw_uid;
  return it->second < 0 ? fallback : static_cast<uid_t>(it->second);
}
gid_t GroupId(const std::string& name, gid_t fallback) {
  static std::map<std::string, long long> ids;
  auto [it, added] = ids.emplace(name, -1);
  if (added)
    if (const group* gr = getgrnam(name.c_str())) it->second = gr->gr_gid;
  return it->second < 0 ? fallback : static_cast<gid_t>(it->second);
}

// The type bits and the permission bits part here: st_mode 0100640 gives kind File and mode 0640.
// The mask 07777 keeps setuid, setgid and the sticky bit along with the nine permission bits.
void FillMeta(const struct stat& st, HostMeta* meta) {
  meta->kind = KindOf(st.st_mode);
  meta->mode = static_cast<uint32_t>(st.st_mode & 07777);
  meta->mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  meta->mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  meta->uid = static_cast<uint32_t>(st.st_uid);
  meta->gid = static_cast<uint32_t>(st.st_gid);
  meta->owner = UserName(st.st_uid);
  meta->group = GroupName(st.st_gid);
}

// Keeps a name to one component of its directory: a '/' or ".." would lead elsewhere, and a zero
// byte would end the C string early, so the system call would act on a different, shorter name.
bool IsBadHostName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

// The effective id counts, since that is what the kernel checks when an owner is changed.
bool HostIsRoot() { return geteuid() == 0; }

// Takes the host's own spelling of the name, so it also reaches entries the DOS view does not
// list. lstat describes a link itself, which is why a dangling one still succeeds. The output is
// left untouched on failure.
int HostGetMeta(std::string_view dosDir, std::string_view hostName, HostMeta* meta) {
  if (IsBadHostName(hostName)) return DOSERR_FILE_NOT_FOUND;
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  const std::string path = JoinHost(hostDir, hostName);
  struct stat st;
  if (int err = HostCall(FaultKind::GetAttr, path, DosOp::Other,
                         [&] { return static_cast<long long>(lstat(path.c_str(), &st)); });
      err != DOSERR_NONE)
    return err;
  FillMeta(st, meta);
  return DOSERR_NONE;
}

// The counterpart for DOS paths: DosLookup finds the host entry first, so only what the view can
// resolve gets an answer. A link in the view is still reported as a link.
int HostGetMetaOf(std::string_view dosPath, HostMeta* meta) {
  DosEntryInfo info;
  if (int err = DosLookup(dosPath, &info); err != DOSERR_NONE) return err;
  struct stat st;
  if (int err = HostCall(FaultKind::GetAttr, info.hostPath, DosOp::Other,
                         [&] { return static_cast<long long>(lstat(info.hostPath.c_str(), &st)); });
      err != DOSERR_NONE)
    return err;
  FillMeta(st, meta);
  return DOSERR_NONE;
}

int HostReadLink(std::string_view dosDir, std::string_view hostName, std::string* target) {
  if (IsBadHostName(hostName)) return DOSERR_FILE_NOT_FOUND;
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  const std::string path = JoinHost(hostDir, hostName);
  std::string buffer(PATH_MAX, '\0');
  long long n = 0;
  if (int err = HostCall(FaultKind::GetAttr, path, DosOp::Other,
                         [&] { return static_cast<long long>(readlink(path.c_str(), buffer.data(), buffer.size())); },
                         &n);
      err != DOSERR_NONE)
    return err;
  // A target that fills the buffer may have been cut: refused.
  if (static_cast<size_t>(n) >= buffer.size()) return DOSERR_INVALID_DATA;
  // readlink writes no terminating zero, so the returned count is the only measure of the target's
  // length.
  buffer.resize(static_cast<size_t>(n));
  *target = std::move(buffer);
  return DOSERR_NONE;
}

// An exact spelling wins, so with "Readme" and "README" present, "README" is found at once.
// "readme" matches both in the scan and is refused as ambiguous. The output may have been written
// even then, so it counts only with DOSERR_NONE.
int HostFindName(std::string_view dosDir, std::string_view name, std::string* hostName) {
  if (IsBadHostName(name)) return DOSERR_FILE_NOT_FOUND;
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  struct stat st;
  const std::string exact(name);
  if (lstat(JoinHost(hostDir, exact).c_str(), &st) == 0) {
    *hostName = exact;
    return DOSERR_NONE;
  }
  DIR* d = opendir(hostDir.c_str());
  if (!d) return DosErrorFromErrno(errno);
  int found = 0;
  while (dirent* de = readdir(d)) {
    if (EqualIgnoringCase(de->d_name, name)) {
      *hostName = de->d_name;
      ++found;
    }
  }
  closedir(d);
  return found == 1 ? DOSERR_NONE : DOSERR_FILE_NOT_FOUND;
}

int HostListSpecial(std::string_view dosDir, std::vector<std::pair<std::string, HostKind>>* entries) {
  entries->clear();
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  long long fd = -1;
  if (int err = HostCall(FaultKind::ListDir, hostDir, DosOp::Other,
                         [&] { return static_cast<long long>(open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
                         &fd);
      err != DOSERR_NONE)
    return err;
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* d = fdopendir(static_cast<int>(fd));
  if (!d) {
    close(static_cast<int>(fd));
    return DosErrorFromErrno(errno);
  }
  while (dirent* de = readdir(d)) {
    const unsigned char t = de->d_type;
    // Saves a stat for the common types. File systems that report DT_UNKNOWN fall through to
    // fstatat, and the kind test below then drops files, directories and links, "." and ".."
    // included.
    if (t == DT_REG || t == DT_DIR || t == DT_LNK) continue;
    struct stat st;
    // An entry that vanished since it was read is passed over and does not fail the whole listing.
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const HostKind kind = KindOf(st.st_mode);
    if (kind == HostKind::Fifo || kind == HostKind::CharDevice || kind == HostKind::BlockDevice ||
        kind == HostKind::Socket)
      entries->emplace_back(de->d_name, kind);
  }
  closedir(d);
  // readdir promises no order; sorting the pairs by name makes the result repeatable.
  std::sort(entries->begin(), entries->end());
  return DOSERR_NONE;
}

int HostMakeLink(std::string_view dosDir, std::string_view hostName, std::string_view target,
                 int64_t mtimeSec, uint32_t mtimeNsec, bool replaceFile) {
  if (IsBadHostName(hostName) || target.empty() || target.find('\0') != std::string_view::npos)
    return DOSERR_ACCESS_DENIED;
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  const std::string name(hostName);
  const std::string to(target);
  const std::string path = JoinHost(hostDir, name);
  const bool wasValid = BeforeChange(hostDir);
  HeldDir held;
  if (int err = OpenDirNoFollow(hostDir, wasValid, &held); err != DOSERR_NONE) return err;
  struct stat lst;
  bool replaced = false;
  if (fstatat(held.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link gives way in any case, a regular file only with replaceFile, and everything else,
    // directories included, stops the call before a change is made.
    if (!S_ISLNK(lst.st_mode) && !(replaceFile && S_ISREG(lst.st_mode))) return DOSERR_FILE_EXISTS;
    // The old entry has to go first because symlinkat refuses a name that exists. If the creation
    // then fails, the old entry is already gone, which is what the flag below records.
    if (int err = HostCall(FaultKind::Delete, path, DosOp::Other,
                           [&] { return static_cast<long long>(unlinkat(held.fd(), name.c_str(), 0)); });
        err != DOSERR_NONE)
      return err;
    replaced = true;
  }
  int err = HostCall(FaultKind::Create, path, DosOp::Write,
                     [&] { return static_cast<long long>(symlinkat(to.c_str(), held.fd(), name.c_str())); });
  if (err == DOSERR_NONE) {
    // UTIME_OMIT leaves the access time alone. The remainder keeps nanoseconds in the range
    // utimensat accepts, so 1000000005 becomes 5, and no input can hit the special values
    // UTIME_NOW and UTIME_OMIT.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(mtimeSec), static_cast<long>(mtimeNsec % 1000000000u)}};
    (void)HostCall(FaultKind::SetTime, path, DosOp::Other, [&] {
      // The flag stamps the link and not its target. A failure here is ignored: the link exists
      // and the call still succeeds.
      return static_cast<long long>(utimensat(held.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW));
    });
  }
  // Reports what really happened: a replacement passes the name as both added and removed, and a
  // removal followed by a failed creation passes it as removed only.
  AfterChange(hostDir, wasValid && (err == DOSERR_NONE || replaced),
              err == DOSERR_NONE ? std::string_view(name) : std::string_view{},
              replaced ? std::string_view(name) : std::string_view{});
  return err;
}

int HostDeleteLink(std::string_view dosDir, std::string_view hostName) {
  if (IsBadHostName(hostName)) return DOSERR_FILE_NOT_FOUND;
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  const std::string name(hostName);
  const bool wasValid = BeforeChange(hostDir);
  HeldDir held;
  if (int err = OpenDirNoFollow(hostDir, wasValid, &held); err != DOSERR_NONE) return err;
  struct stat lst;
  if (fstatat(held.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return DosErrorFromErrno(errno);
  // Tested through the held directory without following, so a directory or file of that name is
  // refused and a link's target is never touched.
  if (!S_ISLNK(lst.st_mode)) return DOSERR_ACCESS_DENIED;
  const int err = HostCall(FaultKind::Delete, JoinHost(hostDir, name), DosOp::Other,
                           [&] { return static_cast<long long>(unlinkat(held.fd(), name.c_str(), 0)); });
  AfterChange(hostDir, wasValid && err == DOSERR_NONE, {}, err == DOSERR_NONE ? std::string_view(name) : std::string_view{});
  return err;
}

// Applies owner, mode and time in that order, and the first failure skips the later steps without
// undoing the earlier ones. Errors are collected in err from the opening on, so that AfterChange
// is reached in each case.
int HostSetMetaOf(std::string_view dosPath, const HostMeta& meta, unsigned what) {
  DosEntryInfo info;
  if (int err = DosLookup(dosPath, &info); err != DOSERR_NONE) return err;
  std::string hostDir, name;
  SplitHostPath(info.hostPath, &hostDir, &name);
  if (name.empty()) return DOSERR_ACCESS_DENIED;
  const bool wasValid = BeforeChange(hostDir);
  HeldDir held;
  int err = OpenDirNoFollow(hostDir, wasValid, &held);
  struct stat lst;
  if (err == DOSERR_NONE && fstatat(held.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
    err = DosErrorFromErrno(errno);
  // A link is refused outright, as changing it could otherwise be taken for changing its target.
  if (err == DOSERR_NONE && S_ISLNK(lst.st_mode)) err = DOSERR_ACCESS_DENIED;
  const std::string& path = info.hostPath;
  // Without root the owner request is skipped silently and the other requested changes still go
  // ahead.
  if (err == DOSERR_NONE && (what & HOST_SET_OWNER) && HostIsRoot()) {
    // A name outranks the number, since the same user may have another id on this host; an empty
    // or unknown name falls back to the stored id.
    const uid_t uid = meta.owner.empty() ? meta.uid : UserId(meta.owner, meta.uid);
    const gid_t gid = meta.group.empty() ? meta.gid : GroupId(meta.group, meta.gid);
    // Before the mode: a change of owner clears setuid and setgid.
    err = HostCall(FaultKind::SetAttr, path, DosOp::Other, [&] {
      return static_cast<long long>(fchownat(held.fd(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
    });
  }
  if (err == DOSERR_NONE && (what & HOST_SET_MODE)) {
    const mode_t mode = static_cast<mode_t>(meta.mode & 07777);
    err = HostCall(FaultKind::SetAttr, path, DosOp::Other, [&] {
      return static_cast<long long>(fchmodat(held.fd(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW));
    });
  }
  if (err == DOSERR_NONE && (what & HOST_SET_TIME)) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(meta.mtimeSec), static_cast<long>(meta.mtimeNsec % 1000000000u)}};
    err = HostCall(FaultKind::SetTime, path, DosOp::Other, [&] {
      return static_cast<long long>(utimensat(held.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW));
    });
  }
  // Only bits and times changed: the listing's names stay as they were.
  AfterChange(hostDir, wasValid, {}, {});
  return err;
}

int HostAliasOf(std::string_view dosDir, std::string_view hostName, std::string* alias) {
  std::string hostDir;
  if (int err = HostDirOf(dosDir, &hostDir); err != DOSERR_NONE) return err;
  ResolvedEntry entry;
  int listErr = DOSERR_NONE;
  // The spelling must match exactly, so a lookup that lands on another entry or on a different
  // case counts as not found. A listing error takes precedence, so an unreadable directory is not
  // mistaken for a missing name.
  if (!LookupInDirectory(hostDir, hostName, &entry, &listErr) || entry.hostName != hostName)
    return listErr != DOSERR_NONE ? listErr : DOSERR_FILE_NOT_FOUND;
  *alias = entry.alias;
  return DOSERR_NONE;
}

}  // namespace krx::platform
