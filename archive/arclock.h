#pragma once
// One writer per archive. A command holds a lock on the archive it works on
// from its first look at it to its last rename: exclusive for an update,
// shared for reading, so readers share with each other but never see an
// archive that an update is changing. The lock lives on a lock file beside
// the archive (K$$?????.LCK, a name the archive commands leave out), since a
// full rewrite renames a new file over the archive and a lock on the old
// file would not guard the new one. The name comes from the archive's name
// without its extension, so the crash-recover file (.KRR) and the backup
// (.BAK), which share it, are covered too.

#include <string>

namespace krx::archive {

enum class ArchiveAccess { Read, Update };

// How long a conflicting lock of another run is waited for.
inline constexpr unsigned ARCHIVE_LOCK_WAIT_MS = 3000;

// Takes the run's lock on the archive `name` for access, after releasing
// the lock of a previous archive. A conflicting lock of another run is
// waited for (breaks are served meanwhile), then fatal 135 "archive is in
// use by another run (NAME)". Where no lock file can be made (a directory
// we may not write), the command goes on without one: no update can be
// written there either. The lock is released by UnlockArchive and at the
// end of the run, after the undo steps.
void LockArchive(const std::string& name, ArchiveAccess access);
// Releases the archive's lock and a new archive's lock taken beside it.
void UnlockArchive();

// For a new archive the command makes beside its own (the test command's
// repair copy): takes its exclusive lock at once, without waiting, after
// releasing one taken before; false when another run holds it (and is
// making that file). Released with the archive's lock.
bool TryLockNewArchive(const std::string& name);

// The lock file beside the archive: "DIR\K$$ABCDE.LCK", the five letters
// from a hash of the archive's host name without extension, in upper case.
std::string ArchiveLockName(const std::string& archive);

// Test support: the wait before the fatal error (ms).
void SetArchiveLockWait(unsigned ms);

}  // namespace krx::archive
