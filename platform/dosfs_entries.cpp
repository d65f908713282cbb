// Directory entries: making and removing directories, renaming, replacing
// and deleting files, and looking an entry up.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/dosfs_internal.h"
#include "platform/fault.h"

namespace krx::platform {

using namespace dosfs_internal;

// Makes, removes, renames, replaces and looks up host directory entries under DOS rules, and keeps
// the cached listings in step. A change typically resolves the DOS path, calls BeforeChange on the
// directory, opens that directory and acts on the bare name relative to its descriptor.
// AfterChange then receives the names that came and went, and only on success. Every rename ends
// in RenameHost. Replace, delete and lookup run as single attempts inside Trusting and report
// failed host calls through NoteMissing.
int DosMakeDirectory(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (r.exists || r.isRoot) return DOSERR_ACCESS_DENIED;
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  HeldDir dir;
  int err = OpenDirNoFollow(r.hostDir, wasValid, &dir);
  if (err == DOSERR_NONE)
    err = HostCall(FaultKind::Mkdir, r.hostPath, DosOp::Other,
                   [&] { return static_cast<long long>(mkdirat(dir.fd(), r.hostName.c_str(), 0777)); });
  // The name may have been taken after Resolve looked; the answer is then the same as for an entry
  // found at once.
  if (err == DOSERR_FILE_EXISTS) err = DOSERR_ACCESS_DENIED;
  // For a new directory, "not found" can only mean that its parent is gone.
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
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  HeldDir dir;
  if (int err = OpenDirNoFollow(r.hostDir, wasValid, &dir); err != DOSERR_NONE) return err;
  // Device and inode are compared rather than paths, so the current directory is recognised
  // however it was spelled. If either stat fails the check is passed over and unlinkat gives the
  // verdict.
  struct stat target, cwd;
  if (fstatat(dir.fd(), r.hostName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && stat(".", &cwd) == 0 &&
      target.st_dev == cwd.st_dev && target.st_ino == cwd.st_ino)
    return DOSERR_CURRENT_DIRECTORY;
  int err = HostCall(FaultKind::Rmdir, r.hostPath, DosOp::Other, [&] {
    return static_cast<long long>(unlinkat(dir.fd(), r.hostName.c_str(), AT_REMOVEDIR));
  });
  // Hosts may report a directory that is not empty as EEXIST instead of ENOTEMPTY; both end as
  // access denied.
  if (err == DOSERR_FILE_EXISTS) err = DOSERR_ACCESS_DENIED;
  dosfs_internal::AfterChange(r.hostDir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(r.hostName) : std::string_view{});
  // The listing of the removed directory itself goes as well, not just its name in the parent.
  Cache().erase(r.hostPath);
  return err;
}

namespace {

// Renames between two full host paths, in one directory or across two, and updates the cache on
// both sides. With noReplace a taken target name fails with DOSERR_FILE_EXISTS; without it the
// target is replaced.
int RenameHost(const std::string& oldHost, const std::string& newHost, bool noReplace) {
  std::string oldDir, oldName, newDir, newName;
  SplitHostPath(oldHost, &oldDir, &oldName);
  SplitHostPath(newHost, &newDir, &newName);
  bool oldValid = dosfs_internal::BeforeChange(oldDir);
  bool newValid = oldDir == newDir ? oldValid : dosfs_internal::BeforeChange(newDir);
  // The moved entry stays what the listing knows it as (unless a link).
  dosfs_internal::AddedKind kind = dosfs_internal::AddedKind::Unknown;
  // The kind is read before the rename, while the old name is still listed. For a link, or while
  // links are pending in that listing, it stays Unknown.
  if (oldValid) {
    const Listing& l = *Cache().at(oldDir);
    if (auto e = l.entries.find(oldName); e != l.entries.end() && !e->second.isLink && l.pendingLinks.empty())
      kind = e->second.isDirectory ? dosfs_internal::AddedKind::Directory : dosfs_internal::AddedKind::File;
  }
  // Both directories are held: a link in either path fails the rename.
  HeldDir oldHeld, newHeld;
  int err = OpenDirNoFollow(oldDir, oldValid, &oldHeld);
  if (err == DOSERR_NONE && newDir != oldDir) err = OpenDirNoFollow(newDir, newValid, &newHeld);
  // Within one directory newHeld stays unopened and both names go through the first descriptor.
  const int oldFd = oldHeld.fd(), newFd = newDir == oldDir ? oldHeld.fd() : newHeld.fd();
  const char* from = oldName.c_str();
  const char* to = newName.c_str();
  if (err == DOSERR_NONE)
    err = HostCall(FaultKind::Rename, oldHost, DosOp::Other, [&]() -> long long {
      if (!noReplace) return renameat(oldFd, from, newFd, to);
      // With this flag the host checks and renames in one step, so a name that appears at the last
      // moment is not overwritten.
      int r = renameat2(oldFd, from, newFd, to, RENAME_NOREPLACE);
      if (r != 0 && errno == EINVAL) {
        // The file system cannot refuse to replace: check first instead.
        struct stat st;
        if (fstatat(newFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // Gives the same errno as the flag would, so callers see one error for a taken name.
          errno = EEXIST;
          return -1;
        }
        r = renameat(oldFd, from, newFd, to);
      }
      return r;
    });
  bool ok = err == DOSERR_NONE;
  // In one directory a single call reports both names; across two, each directory hears only of
  // its own.
  if (oldDir == newDir) {
    dosfs_internal::AfterChange(oldDir, oldValid && ok, ok ? std::string_view(newName) : std::string_view{},
                                ok ? std::string_view(oldName) : std::string_view{}, kind);
  } else {
    dosfs_internal::AfterChange(oldDir, oldValid && ok, {}, ok ? std::string_view(oldName) : std::string_view{});
    dosfs_internal::AfterChange(newDir, newValid && ok, ok ? std::string_view(newName) : std::string_view{}, {},
                                kind);
  }
  if (ok) {
    ForgetCwdWithin(oldHost);
    // Listings below a moved directory are keyed by their old paths.
    auto& cache = Cache();
    for (auto it = cache.begin(); it != cache.end();) {
      // The added slash keeps siblings apart: moving /d/AB drops /d/AB and /d/AB/X but not /d/ABC.
      // Going on from the iterator that erase returns keeps the loop valid.
      if (it->first == oldHost || it->first.rfind(oldHost + "/", 0) == 0) it = cache.erase(it);
      else ++it;
    }
  }
  return err;
}

}  // namespace

namespace dosfs_internal {
// Keeps DOSERR_FILE_EXISTS visible to its callers, where DosRename turns it into access denied.
int RenameHostNoReplace(const std::string& oldHost, const std::string& newHost) {
  int err = RenameHost(oldHost, newHost, true);
  return err == DOSERR_FILE_EXISTS ? DOSERR_FILE_EXISTS : err;
}
}  // namespace dosfs_internal

// Renames or moves a file or directory and never replaces another entry.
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
  // The last component becomes the host name, so there must be one and it must be a real name.
  if (parsed.components.empty() || parsed.components.back() == "." || parsed.components.back() == "..")
    return DOSERR_ACCESS_DENIED;
  const std::string& newName = parsed.components.back();
  std::string target = JoinHost(to.hostDir, newName);
  // If the new name finds the source itself, the rename may go on: OUT.TXT to out.txt resolves to
  // the same entry but gives a different target.
  if (to.exists && to.hostPath != from.hostPath) return DOSERR_ACCESS_DENIED;
  if (target == from.hostPath) return DOSERR_NONE;
  int err = RenameHost(from.hostPath, target, true);
  // Catches a name that was taken after Resolve had found it free.
  return err == DOSERR_FILE_EXISTS ? DOSERR_ACCESS_DENIED : err;
}

// Runs one attempt. The mode is set on the source before the rename, so the target name never
// shows the new content with the work file's permissions.
static int ReplaceFileOnce(std::string_view sourcePath, std::string_view targetPath) {
  Resolved from, to;
  if (int err = Resolve(sourcePath, &from); err != DOSERR_NONE) return err;
  if (!from.exists) return DOSERR_FILE_NOT_FOUND;
  if (from.isDirectory) return DOSERR_ACCESS_DENIED;
  // A stale target name would succeed beside the real one: its listing is
  // checked.
  if (int err = ResolveCheckingLast(targetPath, &to); err != DOSERR_NONE) return err;
  if (to.isDirectory) return DOSERR_ACCESS_DENIED;
  if (to.hostPath == from.hostPath) return DOSERR_NONE;
  // The new file takes over the permission bits of the one it replaces; in
  // place of none it gets those of a plain create, not the owner-only bits
  // of the work file it was written as.
  struct stat old;
  mode_t mode;
  if (to.exists && stat(to.hostPath.c_str(), &old) == 0) {
    // Keeps the permission, set-id and sticky bits and drops the file type.
    mode = old.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(077);
    umask(mask);
    mode = 0666 & ~mask;
  }
  HeldDir dir;
  int err = OpenDirNoFollow(from.hostDir, from.lastDirChecked, &dir);
  if (err == DOSERR_NONE)
    err = HostCall(FaultKind::SetAttr, from.hostPath, DosOp::Other, [&] {
      return static_cast<long long>(fchmodat(dir.fd(), from.hostName.c_str(), mode, AT_SYMLINK_NOFOLLOW));
    });
  if (err != DOSERR_NONE) {
    NoteMissing(from.trusted, g_hostErrno);
    return err;
  }
  err = RenameHost(from.hostPath, to.hostPath, false);
  // Either of the two names may have been the outdated one, so both count here.
  if (err != DOSERR_NONE) NoteMissing(from.trusted || to.trusted, g_hostErrno);
  return err;
}

// Each attempt resolves both paths afresh and carries nothing over, so it can be run again.
int DosReplaceFile(std::string_view sourcePath, std::string_view targetPath) {
  return Trusting([&]() -> int { return ReplaceFileOnce(sourcePath, targetPath); });
}

// Deletes one file; directories are refused. A link is judged by itself and not by its target,
// since the stat here does not follow it.
static int DeleteOnce(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (!r.exists) return DOSERR_FILE_NOT_FOUND;
  if (r.isDirectory) return DOSERR_ACCESS_DENIED;
  bool wasValid = dosfs_internal::BeforeChange(r.hostDir);
  HeldDir dir;
  if (int err = OpenDirOf(r, wasValid, &dir); err != DOSERR_NONE) return err;
  struct stat lst;
  if (fstatat(dir.fd(), r.hostName.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    NoteMissing(r.trusted, errno);
    return DosErrorFromErrno(errno);
  }
  // The host asks for write permission on the directory, not on the file, so the DOS rule for
  // read-only files has to be enforced here.
  if (S_ISREG(lst.st_mode) && !(lst.st_mode & S_IWUSR)) return DOSERR_ACCESS_DENIED;
  int err = HostCall(FaultKind::Delete, r.hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(unlinkat(dir.fd(), r.hostName.c_str(), 0)); });
  dosfs_internal::AfterChange(r.hostDir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(r.hostName) : std::string_view{});
  if (err != DOSERR_NONE) NoteMissing(r.trusted, g_hostErrno);
  return err;
}

int DosDelete(std::string_view dosPath) {
  return Trusting([&]() -> int { return DeleteOnce(dosPath); });
}

// Removes a symbolic link and leaves its target alone. It does not ask whether the path exists,
// because a link that the listing sets aside as stray must be removable too.
int DosDeleteLink(std::string_view dosPath) {
  Resolved r;
  if (int err = Resolve(dosPath, &r); err != DOSERR_NONE) return err;
  if (r.isRoot) return DOSERR_ACCESS_DENIED;
  const std::string& dir = r.hostDir;
  bool wasValid = dosfs_internal::BeforeChange(dir);
  HeldDir held;
  if (int err = OpenDirNoFollow(dir, wasValid, &held); err != DOSERR_NONE) return err;
  std::string name = r.hostName;
  struct stat lst;
  if (fstatat(held.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    // A stray link shows under its host name; find it ignoring case.
    int listErr = DOSERR_NONE;
    Listing* l = GetListing(r.hostDir, &listErr);
    if (!l) return listErr;
    std::string upper = Upper(r.hostName);
    auto it = std::find_if(l->strayLinks.begin(), l->strayLinks.end(),
                           [&](const std::string& n) { return Upper(n) == upper; });
    if (it == l->strayLinks.end()) return DOSERR_FILE_NOT_FOUND;
    name = *it;
    // The listing may be older than the directory, so the name found in it is checked on the host.
    if (fstatat(held.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return DOSERR_FILE_NOT_FOUND;
  }
  if (!S_ISLNK(lst.st_mode)) return DOSERR_ACCESS_DENIED;
  // Built from name, which may differ in case from the resolved one.
  const std::string hostPath = JoinHost(dir, name);
  int err = HostCall(FaultKind::Delete, hostPath, DosOp::Other,
                     [&] { return static_cast<long long>(unlinkat(held.fd(), name.c_str(), 0)); });
  dosfs_internal::AfterChange(dir, wasValid && err == DOSERR_NONE, {},
                              err == DOSERR_NONE ? std::string_view(name) : std::string_view{});
  return err;
}

// Flushes the directory that holds the entry, so that a create, rename or delete in it reaches the
// disk. For the root that is the root itself.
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
  // EINVAL means that this file system cannot sync a directory, which counts as success. The errno
  // is used up before close can change it.
  int r2 = fsync(f) == 0 || errno == EINVAL ? DOSERR_NONE : DosErrorFromErrno(errno, DosOp::Write);
  close(f);
  return r2;
}

// Fills info only once stat has succeeded, so a failed lookup leaves it untouched. The stat
// follows links, so size and time are those of the target.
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
  // Directories report size 0, whatever the host says.
  info->hostSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return DOSERR_NONE;
}

int DosLookup(std::string_view dosPath, DosEntryInfo* info) {
  return Trusting([&]() -> int { return LookupOnce(dosPath, info); });
}

}  // namespace krx::platform
