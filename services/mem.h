#pragma once
// Memory manager: the page pool of at most 256 pages of 16384 bytes, reached
// only by copies, shared between seven pools by fixed budgets; the heap with
// its fatal error; the work buffer; the upper-memory chunk table.

#include <cstdint>
#include <string>
#include <vector>

namespace krx::services {

constexpr uint32_t PAGE_BYTES = 16384;
constexpr int MAX_POOL_PAGES = 256;
constexpr int MAX_POINTER_PAGES = 32;
constexpr int UPPER_ENTRIES = 80;
constexpr uint32_t CONVENTIONAL_RESERVE = 260600;

// Pool numbers (1..7).
enum Pool : int {
  POOL_BUILTIN_MASTER = 1,  // the unpacked built-in master, 3 pages
  POOL_HASH_TABLES = 2,     // the compressor's saved hash tables, 10 pages
  POOL_MASTER_CACHE = 3,    // the master cache
  POOL_FILE_CACHE = 4,      // the file cache of the file slots
  POOL_VMEM = 5,            // backing store of virtual memory
  POOL_RECENT_MASTER = 6,   // the most recently read master
  POOL_WORK_BUFFER = 7,     // parking space for a lent work buffer
};
constexpr int POOL_COUNT = 7;

// Page states of the page state table.
enum : uint8_t { PAGE_ABSENT = 1, PAGE_FREE = 2, PAGE_TAKEN = 3 };

// Collects EMS, XMS, raw extended, upper and spare conventional memory into
// the pool. Limits come from the KRX_MAX_EMS, KRX_MAX_XMS, KRX_MAX_UMB and
// KRX_RAW_EXT variables unless SetMemoryLimits was called first.
void MemoryStart();
// Gives every driver resource back; pages become absent.
void MemoryRelease();
bool MemoryStarted();

// Page and chunk caps (pages of 16 KB; upper memory in paragraphs). A cap of
// 0 switches that kind of memory off. emsVersion4 demands EMS 4.0 or later.
struct MemoryLimits {
  uint16_t emsPages = 256;
  uint16_t xmsPages = 256;
  uint32_t umbParagraphs = 0xFFFF;
  uint16_t rawExtPages = 0;
  bool emsVersion4 = false;
};
// Fixes the limits for the next MemoryStart (start-up: from the settings and
// the environment). Without a call MemoryStart reads the environment.
void SetMemoryLimits(const MemoryLimits& limits);
MemoryLimits LimitsFromEnvironment(bool emsOn = true, bool xmsOn = true);

// Heap: failure is fatal error 160. FreeMem of a pointer that starts a taken
// run of upper memory gives that run back. FreeMem(nullptr) does nothing.
void* AllocMem(uint32_t bytes);
void FreeMem(void* p);
// As AllocMem, but nullptr on failure (for callers with their own error).
void* TryAllocMem(uint32_t bytes);
// Conventional memory DOS would report free now (bytes).
uint32_t ConventionalFree();

// Page pool. Offsets and counts stay inside one page.
int16_t PagesAvailable(int pool);
uint16_t PageAlloc(int pool);
void PageFree(int pool, uint16_t page);
void PagePut(uint16_t page, uint16_t offset, const void* source, uint16_t count);
void PageGet(void* destination, uint16_t page, uint16_t offset, uint16_t count);

// Budgets of pools 1..7 for f free pages (index 0 unused).
std::vector<int16_t> WorkOutBudgets(int freePages);

// Work buffer (one transfer buffer at a time).
struct WorkBuffer {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};
WorkBuffer GetWorkBuffer();
void ReleaseWorkBuffer();
void LendWorkBuffer(void* p, uint32_t size);
void EndLendWorkBuffer();

void FarCopy(void* destination, const void* source, uint32_t count);
void* NormalizePointer(void* p);
// 0x08 (8086), 0x10 (286) or 0x20 (386 or later).
uint8_t ProcessorClass();

void EnterCriticalSection();
void LeaveCriticalSection();
// Leaves every open level (shutdown path).
void LeaveAllCriticalSections();
int CriticalSectionDepth();

// "EMS 4.0", "XMS", "RawExt", "UMA": the banner's memory items in use.
std::vector<std::string> MemoryBannerItems();

// The compressor's token buffer placed at start-up: 28 or 18 chunks of 1 KB,
// or none (nullptr, 0).
uint8_t* TokenBuffer();
uint16_t TokenBufferChunks();

// Upper memory: a run of whole 4 KB chunks, or nullptr when none is free.
void* AllocUpperMemory(uint32_t bytes);

// Inspection for tests and the banner.
struct MemoryCounts {
  int pointerPages = 0;
  int extendedPages = 0;  // XMS or raw extended
  int emsPages = 0;       // pool pages behind the page frame
  bool emsInUse = false, xmsInUse = false, rawExtInUse = false, umaInUse = false;
  int upperChunks = 0;
};
MemoryCounts GetMemoryCounts();
uint8_t PageState(uint16_t page);

}  // namespace krx::services
