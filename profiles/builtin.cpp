/*
 * Unpacks a compressed block at most once between resets, checks the result and serves copies of
 * it from a single store. EnsureBuiltInMaster joins the steps: Unpack fills a scratch buffer, then
 * KeepCopy moves it to pool pages or a temporary file and records which in cache.
 * ReadBuiltInMaster triggers that work and reads the recorded store; the engine reaches it through
 * ReadSource.
 */
#include "profiles/builtin.h"

#include <cstring>
#include <string>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/mem.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"

namespace krx::profiles {

namespace {

using namespace krx::services;

std::span<const uint8_t> memoryBlock;
bool haveMemoryBlock = false;
// Set before unpacking begins, so an attempt that leaves cache at NONE is not repeated.
bool attempted = false;
BuiltInCache cache = BuiltInCache::NONE;
// In master order, and meaningful only while cache is PAGES.
uint16_t pages[BUILTIN_MASTER_PAGES] = {};
std::string tempName;

// Serves both the exit stage and a reset; clearing the name makes a second call do nothing.
void DeleteTempCopy() {
  if (!tempName.empty()) {
    FileDelete(tempName.c_str());
    tempName.clear();
  }
}

// Keeps the unpacked copy: three pages when they are free, else a file.
void KeepCopy(const uint8_t* master) {
  // All three pages are asked for up front, so the copy is never split between pages and file.
  if (MemoryStarted() && PagesAvailable(POOL_BUILTIN_MASTER) >= BUILTIN_MASTER_PAGES) {
    for (int i = 0; i < BUILTIN_MASTER_PAGES; ++i) {
      pages[i] = PageAlloc(POOL_BUILTIN_MASTER);
      PagePut(pages[i], 0, master + i * PAGE_BYTES, PAGE_BYTES);
    }
    cache = BuiltInCache::PAGES;
    return;
  }
  int slot = -1;
  for (int attempt = 0; attempt < 3 && slot < 0; ++attempt) {
    uint16_t mode = OPEN_CREATE | OPEN_UNCACHED | (attempt < 2 ? OPEN_SILENT : OPEN_MUST);
    tempName = MakeTempName(TemporaryLocation(), true, ".TMP");
    slot = FileOpen(tempName.c_str(), mode);
  }
  // Registered before the write, so the file's removal is already arranged while it is being
  // filled.
  krx::shell::RegisterExitStage(krx::shell::STAGE_TEMP_FILES, DeleteTempCopy);
  FileWrite(master, slot, BUILTIN_MASTER_BYTES);
  FileClose(slot);
  cache = BuiltInCache::TEMP_FILE;
}

void Unpack(uint8_t* buffer) {
  using namespace krx::engine;
  uint32_t filled = 0;
  // Output past the buffer is dropped: with filled at 49,900, a run of 500 copies only 100. The
  // 848 spare bytes let an overlong result show in filled and fail the length check.
  WriteFn write = [buffer, &filled](const uint8_t* data, uint16_t count) {
    uint32_t n = std::min<uint32_t>(count, BUILTIN_UNPACK_BUFFER - filled);
    std::memcpy(buffer + filled, data, n);
    filled += n;
  };
  if (haveMemoryBlock) {
    size_t at = 0;
    ReadFn read = [&at](uint8_t* out, uint16_t maxBytes) -> uint16_t {
      size_t n = std::min<size_t>(maxBytes, memoryBlock.size() - at);
      std::memcpy(out, memoryBlock.data() + at, n);
      at += n;
      return static_cast<uint16_t>(n);
    };
    // MASTER_NONE, because the built-in master cannot be needed for its own unpacking.
    DecompressStream(METHOD_TIGHT, read, write, MASTER_NONE, BUILTIN_MASTER_BYTES);
  } else {
    const std::string& path = krx::shell::ProgramPath;
    int slot = FileOpen(path.c_str(), OPEN_READ | OPEN_SILENT | OPEN_UNCACHED);
    if (slot < 0) {
      krx::shell::SetBusyWith("reading data from KRX executable");
      krx::shell::FatalError(105, "cannot read %s\n\r", path.c_str());
    }
    FileSeek(slot, krx::shell::Config.masterOffset);
    ReadFn read = [slot](uint8_t* out, uint16_t maxBytes) -> uint16_t {
      return FileRead(out, slot, maxBytes);
    };
    DecompressStream(METHOD_TIGHT, read, write, MASTER_NONE, BUILTIN_MASTER_BYTES);
    FileClose(slot);
  }
  // A short result is damage too, whatever its checksum says.
  if (ChecksumResult(OutputChecksum()) != BUILTIN_MASTER_CHECKSUM || filled != BUILTIN_MASTER_BYTES)
    krx::shell::FatalError(105, "KX.EXE is damaged");
}

// A null buffer asks for the size alone and unpacks nothing.
void ReadSource(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  if (masterId != krx::engine::MASTER_BUILTIN) krx::shell::IntegrityFailure("NEUROMAN", 100);
  *size = BUILTIN_MASTER_BYTES;
  if (buffer) ReadBuiltInMaster(buffer);
}

}  // namespace

void EnsureBuiltInMaster() {
  if (cache != BuiltInCache::NONE || attempted) return;
  attempted = true;
  uint8_t* buffer = static_cast<uint8_t*>(AllocMem(BUILTIN_UNPACK_BUFFER));
  std::memset(buffer, 0, BUILTIN_UNPACK_BUFFER);
  Unpack(buffer);
  KeepCopy(buffer);
  FreeMem(buffer);
}

void ReadBuiltInMaster(uint8_t* buffer) {
  EnsureBuiltInMaster();
  if (cache == BuiltInCache::PAGES) {
    for (int i = 0; i < BUILTIN_MASTER_PAGES; ++i) PageGet(buffer + i * PAGE_BYTES, pages[i], 0, PAGE_BYTES);
    return;
  }
  if (cache != BuiltInCache::TEMP_FILE) krx::shell::IntegrityFailure("NEUROMAN", 101);
  int slot = FileOpen(tempName.c_str(), OPEN_READ | OPEN_MUST | OPEN_UNCACHED);
  uint32_t got = 0;
  while (got < BUILTIN_MASTER_BYTES) {
    // Full reads take 32,768 and then 16,384 bytes; a short read just continues from where it
    // stopped.
    uint16_t n = FileRead(buffer + got, slot, static_cast<uint16_t>(std::min<uint32_t>(32768, BUILTIN_MASTER_BYTES - got)));
    if (n == 0) break;
    got += n;
  }
  FileClose(slot);
  if (got != BUILTIN_MASTER_BYTES) krx::shell::FatalError(105, "cannot read %s\n\r", tempName.c_str());
}

void SetBuiltInMasterBlock(std::span<const uint8_t> block) {
  // A copy already cached stays in use; the new block counts only after ResetBuiltInMaster.
  memoryBlock = block;
  haveMemoryBlock = !block.empty();
  krx::engine::NoteMasterChange();
}

void InstallBuiltInMasterSource() {
  krx::engine::MasterSource src;
  src.read = ReadSource;
  src.ensureBuiltIn = EnsureBuiltInMaster;
  krx::engine::InstallMasterSource(src);
}

BuiltInCache BuiltInMasterCache() { return cache; }

void ResetBuiltInMaster() {
  // Pages go back while cache still says the numbers are live. The block set in memory is kept.
  if (cache == BuiltInCache::PAGES)
    for (uint16_t p : pages) PageFree(POOL_BUILTIN_MASTER, p);
  DeleteTempCopy();
  cache = BuiltInCache::NONE;
  attempted = false;
  krx::engine::NoteMasterChange();
}

}  // namespace krx::profiles
