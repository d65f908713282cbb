#pragma once
// Locks between runs on a name that stays put while the files beside it are
// renamed over each other: an open-file-description lock on a small lock
// file of its own. A file that is replaced by a rename cannot carry such a
// lock itself (the lock stays with the old file), so the lock file is never
// renamed; it is made when missing and removed by the last holder.
//
// Locks belong to the open description, as the sharing modes do: a second
// lock on the same name conflicts even within one process. Shared locks
// share with each other; an exclusive one shares with none.

#include <string>
#include <string_view>

namespace krx::platform {

enum class NameLockKind { Shared, Exclusive };

struct DosNameLock {
  int fd = -1;           // the open description holding the lock; -1: none
  std::string hostPath;  // the lock file
};

// Tries once, without waiting, to take the lock on the lock file dosPath
// (created when missing, readable by all and writable as the directory is,
// never through a link). DOSERR_NONE: held (a lock already held by *lock
// is changed to kind). DOSERR_LOCK_VIOLATION: another holder's lock
// conflicts; *lock keeps what it held. Any other DOS error: no lock can be
// had there (a read-only directory, say), and *lock holds nothing. The
// fault hook counts one "lock" call per try.
int DosTryNameLock(std::string_view dosPath, NameLockKind kind, DosNameLock* lock);

// Releases the lock; the lock file goes when no other run holds it. Safe
// on a lock that holds nothing.
void DosReleaseNameLock(DosNameLock* lock);

}  // namespace krx::platform
