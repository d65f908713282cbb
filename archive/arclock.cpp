/*
 * Keeps two runs from working on one archive at the same time in conflicting ways. An archive name
 * is turned into the name of a lock in the same directory; LockArchive waits for that lock, shared
 * for reading and exclusive for updating, while TryLockNewArchive tries just once. Both register
 * the release of the locks as an exit stage.
 */
#include "archive/arclock.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"
#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/filelock.h"

namespace krx::archive {

namespace {

platform::DosNameLock gLock;
// Separate from gLock, so a new archive can be locked along with the current one. LockArchive
// frees both, so this one has to be taken second.
platform::DosNameLock gNewArchiveLock;
unsigned gWaitMs = ARCHIVE_LOCK_WAIT_MS;

void UnlockStage() { UnlockArchive(); }

}  // namespace

std::string ArchiveLockName(const std::string& archive) {
  const size_t cut = archive.find_last_of("\\/:");
  const std::string dir = cut == std::string::npos ? std::string() : archive.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? archive : archive.substr(cut + 1);
  // The host name, so that every way of naming one archive (its alias, its
  // long name, any case) finds one lock.
  std::string host;
  if (platform::DosToHostPath(archive, &host) == platform::DOSERR_NONE)
    base = host.substr(host.rfind('/') + 1);
  // Dropping the extension gives ARCH.KRX and ARCH.KRR one lock.
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : base) {
    hash ^= static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
    hash *= 16777619u;
  }
  std::string name = dir + "K$$";
  // Five base-26 digits, lowest first, leave 26^5 = 11881376 names; two archives in one directory
  // that share a name can block each other.
  for (int i = 0; i < 5; ++i, hash /= 26) name += static_cast<char>('A' + hash % 26);
  return name + ".LCK";
}

void LockArchive(const std::string& name, ArchiveAccess access) {
  UnlockArchive();
  shell::RegisterExitStage(shell::STAGE_END, UnlockStage);
  const std::string lockName = ArchiveLockName(name);
  const auto kind = access == ArchiveAccess::Update ? platform::NameLockKind::Exclusive
                                                    : platform::NameLockKind::Shared;
  unsigned waited = 0;
  unsigned pause = 2;
  for (;;) {
    const int rc = platform::DosTryNameLock(lockName, kind, &gLock);
    if (rc != platform::DOSERR_LOCK_VIOLATION) return;  // held, or none to be had
    if (waited >= gWaitMs)
      shell::FatalError(135, "archive is in use by another run (%s)", name.c_str());
    shell::CallPollBreak();
    platform::DelayMilliseconds(pause);
    waited += pause;
    // Pauses run 2, 4, 8, 16, 32 and then 50 ms; a wait limit of 0 gives a single try.
    pause = std::min(pause * 2, 50u);
  }
}

void UnlockArchive() {
  platform::DosReleaseNameLock(&gNewArchiveLock);
  platform::DosReleaseNameLock(&gLock);
}

bool TryLockNewArchive(const std::string& name) {
  platform::DosReleaseNameLock(&gNewArchiveLock);
  shell::RegisterExitStage(shell::STAGE_END, UnlockStage);
  // Only a lock violation gives false; other failures count as success, just as LockArchive goes
  // on without a lock.
  return platform::DosTryNameLock(ArchiveLockName(name), platform::NameLockKind::Exclusive,
                                  &gNewArchiveLock) != platform::DOSERR_LOCK_VIOLATION;
}

void SetArchiveLockWait(unsigned ms) { gWaitMs = ms; }

}  // namespace krx::archive
