#pragma once
// File slots: ten numbered open files with a write cache or a read cache in
// POOL_FILE_CACHE pages, device-name mapping, guarded DOS calls that prompt
// on errors, temporary names, rename, delete, copy and cache flushing.

#include <cstdint>
#include <string>
#include <string_view>

#include "services/vmem.h"

namespace krx::services {

constexpr int FILE_SLOTS = 10;
constexpr uint32_t FILE_UNKNOWN = 0xFFFFFFFFu;

enum : uint16_t {
  OPEN_SILENT = 0x0001,       // a failed open returns -1, no prompt
  OPEN_MAY_SKIP = 0x0002,     // a failed open offers Skip this file
  OPEN_MUST = 0x0004,         // a failed open asks until it works or aborts
  OPEN_READ = 0x0008,         // existing file, read only
  OPEN_WRITE = 0x0010,        // existing file, read and write
  OPEN_CREATE = 0x0020,       // create or truncate, read and write
  OPEN_UNCACHED = 0x0040,     // cache mode 0
  OPEN_READ_AHEAD = 0x0080,   // cache mode 2, empty window
  OPEN_PRELOAD = 0x0100,      // cache mode 2, whole file loaded
  OPEN_WRITE_CACHE = 0x0200,  // cache mode 1
  OPEN_ABSENT = 0x0400,       // with OPEN_CREATE: the caller has just found no
                              // such file, so there are no attributes to clear
};

enum : uint16_t { CACHE_NONE = 0, CACHE_WRITE = 1, CACHE_READ = 2 };

// One open file. Invariant: position and length match the host descriptor
// whenever they are not FILE_UNKNOWN.
struct FileSlot {
  std::string name;  // as opened, after device-name mapping; never cut
  int handle = -1;
  uint32_t position = FILE_UNKNOWN;
  uint32_t length = FILE_UNKNOWN;
  VmAddr pageTable = VM_NULL;
  uint16_t cacheMode = CACHE_NONE;
  uint32_t cacheStart = 0;
  uint32_t cacheLength = 0;
  uint32_t logicalPosition = 0;
  bool used = false;
};

// Returns the slot 0..9, or -1 when the open failed and the flags allow it.
int FileOpen(const char* name, uint16_t flags);
void FileClose(int slot);
// Closes every slot but the swap file of virtual memory and the log file.
void FileCloseAll();
// Marks a slot as one FileCloseAll leaves open (swap file, log file).
void FileKeepOpen(int slot, bool keep);

uint16_t FileRead(void* buffer, int slot, uint16_t count);
void FileWrite(const void* buffer, int slot, uint32_t count);
void FileSeek(int slot, uint32_t offset);
uint32_t FileTell(int slot);
uint32_t FileLength(int slot);
void FileSetLength(int slot, uint32_t length);
// Writes the slot's data through to the disk (fsync of the file).
void FileCommit(int slot);

void SetReadCache(int slot);
void PreloadFile(int slot);
void SetWriteCache(int slot);
void CacheOff(int slot);
void DiscardCache(int slot);

bool FileExists(const char* name);
void FileRename(const char* oldName, const char* newName);
void FileDelete(const char* name);
void ClearFileAttributes(const char* name);
// A free name K$$ + five capital letters + extension in place (a directory
// when placeIsDirectory, else beside the file place names). Static buffer.
const char* MakeTempName(const char* place, bool placeIsDirectory,
                         const char* extension);
// True when a file name (no directory part) is, ignoring case and any
// extension, one of the device names FileOpen maps (NUL, CON.TXT, ...).
bool IsDeviceFileName(std::string_view name);
void FileCopy(const char* source, const char* target);
void AbortFileCopy();
// Makes name durable (file and directory synced); under RELIABILITY ENSURE
// also shows the flush message and runs the flush command.
void FlushSystemCache(const char* name);
// Durable replace: sync source and its directory, then rename over target
// and sync the directory again. Fatal 175 on failure.
void FileReplace(const char* source, const char* target);

// Inspection for tests.
const FileSlot* GetFileSlot(int slot);
// Host calls issued by the slot layer (read, write, seek, tell, size) so
// far; tests use it to see that no call was made.
uint32_t FileHostCalls();
// Seeds the letters of MakeTempName (tests).
void SetTempNameSeed(unsigned seed);

}  // namespace krx::services
