#pragma once
// Masters per file type in the archive passes: new versions are filed under
// their master when scanned, masters built in the run are stored when the
// directory is written, stored masters are noted when it is read and loaded
// before the versions that need them are decompressed.

#include "archive/superman.h"

namespace krx::archive {

// Files a new version (its info.length set) under its master for this run
// and records the master in vn.
void AttachToMaster(VmAddr v, VersionNode& vn);
// A master record read from the directory.
void NoteArchiveMaster(const MasterRecord& r);
// Loads the stored masters of the versions pick() chooses.
void LoadMastersOf(bool (*pick)(const VersionNode&));
// Master to compress with when the chosen one cannot be read: the built-in
// master, or none under KRX_PKC.
uint32_t FallbackMaster();
// The store hook: compresses a master built in this run into output.
void StoreBuiltMaster(MasterEntry& entry, int output);

}  // namespace krx::archive
