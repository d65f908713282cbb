#pragma once
// Safe update: opening an archive file for one of the four modes with the
// header and spare-header checks, the temporary output archive, the
// crash-recover file of an in-place update, finishing (final header,
// protection, spare header, test, durable replacement) and the undo paths
// the exit sequence runs.

#include <cstdint>
#include <string>

#include "archive/format.h"

namespace krx::archive {

// Opens the current slot's archive file; returns whether it existed.
bool OpenArchiveFile(const char* name, uint8_t mode);
// Final header, protection records, spare header; then durable and, for a
// temporary archive, renamed over the old one in one step.
void FinishArchiveFile();
// Closes the output and deletes temporary archives (the old one is untouched).
void AbortArchiveFile();
// Saves what an in-place update overwrites, then cuts the archive.
void WriteRecoverFile();
// Puts the saved bytes back into target (a copy of archive when the names
// differ); a recover file that does not fit is fatal 195. Returns whether
// the target reads back as the archive the recover file was made for.
bool RestoreFromRecoverFile(const char* archive, const char* recoverFile, const char* target);
// A recover file can restore an archive of targetSize bytes: right magic,
// its whole tail present (with or without the identity record behind it)
// and a cut inside the archive.
bool RecoverFileFits(const RecoverHeader& header, uint64_t recoverSize, uint64_t targetSize);
// The recover file carries the identity record behind its tail.
bool RecoverFileHasIdentity(const RecoverHeader& header, uint64_t recoverSize);
// The test command's repair from a recover file found beside the archive:
// asks unless force is on, then restores into the repair copy `target`.
void RepairFromRecoverFile(const char* archive, const char* recoverFile, const char* target);
void RecoverAtExit();
// A repair copy of the test command is being written under name: a run that
// ends before EndRepairCopy deletes it, so a repair copy is whole or absent.
void BeginRepairCopy(const char* name);
void EndRepairCopy();
// Registers AbortArchiveFile and RecoverAtExit with the exit sequence.
void RegisterArchiveExitStages();

// ARCHIVE.KRX -> ARCHIVE.KRR (the extension replaced or added).
std::string RecoverFileName(const std::string& archive);
// The backup name: .BAK, or .BAC for an archive named *.BAK.
std::string BackupFileName(const std::string& archive);

// The complete test of a finished archive at the strict reliability
// settings (installed by the command layer); true when sound. Without one
// the archive is read back as the repair command reads it (headers,
// directory, protection records; not the file streams).
using ArchiveTestFn = bool (*)(const char* name);
void SetArchiveTestHook(ArchiveTestFn fn);

// Every write, cut, commit, rename and delete of an update passes here
// first, named by its step; crash tests stop the process at chosen points.
using UpdateProbeFn = void (*)(const char* step);
void SetUpdateProbe(UpdateProbeFn fn);
void UpdateProbe(const char* step);

// Writes through the file layer after the probe.
void ArchiveWrite(int handle, const void* data, uint32_t count);
// Copies length bytes at offset of `from` to the current position of `to`.
void CopyArchiveBytes(int from, uint32_t offset, int to, uint32_t length);

}  // namespace krx::archive
