/*
 * Collects the memory the program can use and cuts it into 16 KB pool pages, which callers hold by
 * number and reach by copying through PagePut and PageGet. MemoryStart claims driver memory and
 * upper blocks, turns spare upper and conventional memory into directly addressed pages, and
 * finally marks the counted pages free. PageAlloc and PageFree then switch pages between free and
 * taken while budgets track what a pool may still take. MemoryRelease gives the memory back and
 * resets the shared state in mem. AllocMem and FreeMem handle ordinary blocks and count them
 * against conventional memory.
 */
#include "services/mem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/memdrv.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"

namespace krx::services {
namespace drv = krx::platform;

namespace {

constexpr uint32_t CHUNK_BYTES = 4096;
constexpr uint32_t CHUNK_PARAGRAPHS = 256;
// Blocks above this size are host conveniences and do not count against the
// 640 KB conventional memory seen by the budgets.
constexpr uint32_t DOS_BLOCK_LIMIT = 65536;
constexpr uint32_t HEAP_HEADER = 16;

// SRC_CONTINUED marks a chunk that carries on the block of the entry before it; the other values
// mark the first chunk of a block and say where it came from.
enum : uint8_t { SRC_XMS_UMB = 1, SRC_DOS_UMB = 2, SRC_CONTINUED = 3, SRC_EMS_FRAME = 4 };
enum : uint8_t { CHUNK_ABSENT = 1, CHUNK_FREE = 2, CHUNK_FIRST = 3, CHUNK_MORE = 4 };

struct UpperEntry {
  uint8_t source = 0;
  uint8_t state = CHUNK_ABSENT;
  uint8_t* address = nullptr;
};

struct MemState {
  bool started = false;
  // Indexed by page number minus one, as page 0 means no page. Numbers run through the pointer
  // pages, then the extended pages, then the EMS pages.
  uint8_t pageState[MAX_POOL_PAGES] = {};
  uint8_t* pointerPage[MAX_POINTER_PAGES] = {};
  bool pointerFromHeap[MAX_POINTER_PAGES] = {};
  int pointerCount = 0;
  int extendedCount = 0;
  int emsCount = 0;  // pool pages behind the frame
  int emsFramePages = 0;
  bool emsInUse = false;
  uint16_t emsHandle = 0;
  uint8_t emsMajor = 0, emsMinor = 0;
  bool xmsInUse = false;
  uint16_t xmsHandle = 0;
  bool rawExtInUse = false;
  uint32_t rawReportedKb = 0;
  bool upperInUse = false;
  UpperEntry upper[UPPER_ENTRIES];
  int upperTakenRuns = 0;
  bool budgetsWorked = false;
  int16_t budget[POOL_COUNT + 1] = {};
  uint8_t* tokenBuffer = nullptr;
  uint16_t tokenChunks = 0;
  int criticalDepth = 0;
};

MemState mem;
MemoryLimits limits;
bool limitsSet = false;

int TotalPages() { return mem.pointerCount + mem.extendedCount + mem.emsCount; }

// Runs at the first PagesAvailable or PageAlloc after a start and divides the pages free at that
// moment; afterwards the budgets change with PageAlloc and PageFree. Before a start the budgets
// read as zero.
void WorkOutBudgetsOnce() {
  if (mem.budgetsWorked || !mem.started) return;
  int freePages = 0;
  for (int i = 0; i < MAX_POOL_PAGES; ++i) {
    if (mem.pageState[i] == PAGE_FREE) ++freePages;
  }
  std::vector<int16_t> b = WorkOutBudgets(freePages);
  for (int p = 1; p <= POOL_COUNT; ++p) mem.budget[p] = b[p];
  mem.budgetsWorked = true;
}

// A pointer page registered after extended or EMS pages were counted shifts
// their numbers; at most 256 pages exist, so a driver page makes room.
void RegisterPointerPage(uint8_t* block, bool fromHeap) {
  if (mem.pointerCount >= MAX_POINTER_PAGES) return;
  if (TotalPages() >= MAX_POOL_PAGES) {
    if (mem.rawExtInUse && mem.extendedCount > 0) {
      --mem.extendedCount;
    } else if (mem.emsCount > 0) {
      --mem.emsCount;
    } else if (mem.extendedCount > 0) {
      --mem.extendedCount;
    } else {
      krx::shell::IntegrityFailure("MEM", 943);
    }
  }
  mem.pointerPage[mem.pointerCount] = block;
  mem.pointerFromHeap[mem.pointerCount] = fromHeap;
  ++mem.pointerCount;
}

// Takes a run of free upper-memory chunks of at least bytes; nullptr if none.
uint8_t* TakeUpperRun(uint32_t bytes) {
  int need = static_cast<int>((bytes + CHUNK_BYTES - 1) / CHUNK_BYTES);
  for (int i = 0; i + need <= UPPER_ENTRIES; ++i) {
    if (mem.upper[i].state != CHUNK_FREE) continue;
    bool ok = true;
    for (int k = 0; k < need && ok; ++k) {
      // A run may start inside a block but must not cross into the next one, so later chunks need
      // SRC_CONTINUED as well as adjoining addresses. The EMS frame pages are entered one by one,
      // so a run there cannot exceed 16 KB.
      const UpperEntry& e = mem.upper[i + k];
      ok = e.state == CHUNK_FREE &&
           (k == 0 || (e.source == SRC_CONTINUED &&
                       e.address == mem.upper[i + k - 1].address + CHUNK_BYTES));
    }
    if (!ok) continue;
    mem.upper[i].state = CHUNK_FIRST;
    for (int k = 1; k < need; ++k) mem.upper[i + k].state = CHUNK_MORE;
    ++mem.upperTakenRuns;
    return mem.upper[i].address;
  }
  return nullptr;
}

int FreeUpperEntries() {
  int n = 0;
  for (const UpperEntry& e : mem.upper) {
    if (e.state == CHUNK_ABSENT && e.address == nullptr) ++n;
  }
  return n;
}

// Entries are filled from the first empty one, and the block keeps its source in its first entry
// alone; MemoryRelease relies on this to free the block once. Chunks that find no room in the
// table are not entered.
void EnterUpperBlock(uint8_t* block, uint32_t chunks, uint8_t source) {
  for (int i = 0; i < UPPER_ENTRIES && chunks > 0; ++i) {
    if (mem.upper[i].address != nullptr) continue;
    bool first = true;
    for (int k = i; k < UPPER_ENTRIES && chunks > 0; ++k, --chunks) {
      mem.upper[k].source = first ? source : static_cast<uint8_t>(SRC_CONTINUED);
      mem.upper[k].state = CHUNK_FREE;
      mem.upper[k].address = block;
      block += CHUNK_BYTES;
      first = false;
    }
    return;
  }
}

uint32_t HeapBlockSize(void* p) {
  uint32_t size;
  std::memcpy(&size, static_cast<uint8_t*>(p) - HEAP_HEADER, sizeof size);
  return size;
}

enum class PageKind { Pointer, Extended, Ems };

// Turns a page number into its kind and its index within that kind. With 5 pointer pages and 10
// extended pages, page 12 gives n = 11, then 6, so it is extended page 6; page 16 is EMS page 0.
PageKind KindOf(uint16_t page, int& index) {
  int n = page - 1;
  if (n < mem.pointerCount) {
    index = n;
    return PageKind::Pointer;
  }
  n -= mem.pointerCount;
  if (n < mem.extendedCount) {
    index = n;
    return PageKind::Extended;
  }
  index = n - mem.extendedCount;
  return PageKind::Ems;
}

bool Overlaps(const void* p, uint32_t n, const uint8_t* area, uint32_t size) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(area);
  return a < b + size && b < a + n;
}

// Maps the pool page into the frame, copies, and restores the mapping, because the frame's own
// logical pages 0 to 3 also hold upper memory data. The window is frame page 0, or page 3 when the
// buffer overlaps page 0 and would vanish under the mapping. Pool pages start at logical page 4,
// hence index + 4.
void EmsCopy(int index, uint16_t offset, void* buffer, uint16_t count, bool put) {
  uint8_t physical = Overlaps(buffer, count, drv::EmsFrame(0), drv::EMS_PAGE_BYTES) ? 3 : 0;
  if (drv::EmsMap(mem.emsHandle, static_cast<uint16_t>(index + 4), physical) != 0)
    krx::shell::FatalError(163, "EMS error: map failed");
  uint8_t* at = drv::EmsFrame(physical) + offset;
  if (put) {
    std::memcpy(at, buffer, count);
  } else {
    std::memcpy(buffer, at, count);
  }
  if (drv::EmsMap(mem.emsHandle, physical, physical) != 0)
    krx::shell::FatalError(163, "EMS error: map failed");
}

void ExtendedCopy(int index, uint16_t offset, void* buffer, uint16_t count, bool put) {
  uint32_t at = static_cast<uint32_t>(index) * PAGE_BYTES + offset;
  if (mem.rawExtInUse) {
    // Raw pages occupy the top of extended memory. With a size of 1024 KB and 4 pages,
    // rawReportedKb is 960, so page index 1 starts at 1048576 + 983040 + 16384 = 2048000.
    uint32_t address = 1024u * 1024u + mem.rawReportedKb * 1024u + at;
    if (drv::RawExtMove(address, buffer, count, put) != 0)
      krx::shell::FatalError(163, "failed to copy from/to extended memory");
    return;
  }
  int rc = put ? drv::XmsToBlock(mem.xmsHandle, at, buffer, count)
               : drv::XmsFromBlock(mem.xmsHandle, at, buffer, count);
  if (rc != 0)
    krx::shell::FatalError(163, "the XMS driver (HIMEM.SYS) failed to copy extended memory");
}

void CheckTaken(uint16_t page, uint16_t line) {
  if (page == 0 || page > MAX_POOL_PAGES || mem.pageState[page - 1] != PAGE_TAKEN)
    krx::shell::IntegrityFailure("MEM", line);
}

}  // namespace

// Splits the free pages in a fixed order; the recent master, built-in master and hash table shares
// are given whole or not at all. 100 pages: 3 file cache, 4 recent master, 3 built-in master, 10
// hash tables and 4 work buffer leave 76, of which 15 go to the master cache, 45 to the file cache
// and 16, rounding included, to virtual memory.
std::vector<int16_t> WorkOutBudgets(int freePages) {
  std::vector<int16_t> b(POOL_COUNT + 1, 0);
  int left = freePages;
  auto give = [&](int pool, int n) {
    b[pool] = static_cast<int16_t>(b[pool] + n);
    left -= n;
  };
  for (int i = 0; i < 3 && left > 0; ++i) give(POOL_FILE_CACHE, 1);
  if (left >= 4) give(POOL_RECENT_MASTER, 4);
  if (left >= 3) give(POOL_BUILTIN_MASTER, 3);
  if (left >= 10) give(POOL_HASH_TABLES, 10);
  if (left > 0) {
    give(POOL_WORK_BUFFER, 1);
    if (left > 8) give(POOL_WORK_BUFFER, 3);
  }
  int rest = left;
  if (rest > 0) {
    int cache = rest * 20 / 100;
    int file = rest * 60 / 100;
    give(POOL_MASTER_CACHE, cache);
    give(POOL_FILE_CACHE, file);
    give(POOL_VMEM, rest - cache - file);
  }
  return b;
}

MemoryLimits LimitsFromEnvironment(bool emsOn, bool xmsOn) {
  MemoryLimits l;
  // Leaves out untouched and returns false for an unset, empty, negative or non-numeric value, so
  // the default stands; text after the digits is ignored.
  auto number = [](const char* name, long& out) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return false;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || n < 0) return false;
    out = n;
    return true;
  };
  long n = 0;
  l.emsPages = emsOn ? 256 : 0;
  l.xmsPages = xmsOn ? 256 : 0;
  l.umbParagraphs = xmsOn ? 0xFFFFFFFFu : 0;
  // Values are in KB and round down to whole 16 KB pages: 1000 gives 62.
  if (emsOn && number("KRX_MAX_EMS", n)) l.emsPages = static_cast<uint16_t>(std::min(n / 16, 256L));
  if (xmsOn && number("KRX_MAX_XMS", n)) l.xmsPages = static_cast<uint16_t>(std::min(n / 16, 256L));
  if (xmsOn && number("KRX_MAX_UMB", n)) l.umbParagraphs = static_cast<uint32_t>(std::min(n * 64, 1L << 24));
  l.rawExtPages = 0;
  if (l.emsPages == 0 && l.xmsPages == 0 && l.umbParagraphs == 0 && number("KRX_RAW_EXT", n))
    l.rawExtPages = static_cast<uint16_t>(std::min(n / 16, 256L));
  return l;
}

void SetMemoryLimits(const MemoryLimits& l) {
  limits = l;
  limitsSet = true;
}

// Order matters: driver pages are claimed first, then upper blocks, then the token buffer and
// pointer pages. Page states are set last because a pointer page shifts the numbers of the pages
// behind it.
void MemoryStart() {
  if (mem.started) MemoryRelease();
  if (!limitsSet) {
    const auto& cfg = krx::shell::Config;
    limits = LimitsFromEnvironment(cfg.ems != krx::shell::EMS_OFF, cfg.xms != krx::shell::CFG_OFF);
    limits.emsVersion4 = cfg.ems == krx::shell::EMS_40;
  }
  krx::shell::RegisterExitStage(krx::shell::STAGE_MEMORY, MemoryRelease);
  EnterCriticalSection();
  // The reset also clears the depth that EnterCriticalSection has just raised, so it is set to 1
  // again to match the leave at the end.
  mem = MemState{};
  mem.criticalDepth = 1;
  mem.started = true;
  for (auto& s : mem.pageState) s = PAGE_ABSENT;

  bool xmsPresent = (limits.xmsPages != 0 || limits.umbParagraphs != 0) && drv::XmsDetect();

  // EMS: the first four logical pages serve the page frame.
  bool emsPresent = false;
  uint8_t major = 0, minor = 0;
  uint16_t physical = 0;
  if (limits.emsPages != 0 && drv::EmsDetect(major, minor, physical) && major < 10 &&
      (!limits.emsVersion4 || major >= 4) && (physical == 0 || physical >= 4)) {
    // Set before the allocation, so a detected driver rules out raw extended memory even when it
    // has no page to give.
    emsPresent = true;
    int n = std::min<int>({drv::EmsFreePages(), limits.emsPages, MAX_POOL_PAGES});
    if (n > 0 && drv::EmsAllocate(static_cast<uint16_t>(n), mem.emsHandle) == 0) {
      mem.emsInUse = true;
      mem.emsMajor = major;
      mem.emsMinor = minor;
      // With 20 pages, 4 back the frame and 16 go to the pool; with 4 or fewer the pool gets none
      // and the frame still serves as upper memory.
      mem.emsFramePages = std::min(n, 4);
      for (int i = 0; i < mem.emsFramePages; ++i)
        drv::EmsMap(mem.emsHandle, static_cast<uint16_t>(i), static_cast<uint8_t>(i));
      mem.emsCount = n - mem.emsFramePages;
    }
  }

  if (xmsPresent && limits.xmsPages != 0) {
    int n = static_cast<int>(drv::XmsLargestFreeKb() / 16);
    n = std::min({n, static_cast<int>(limits.xmsPages), MAX_POOL_PAGES - mem.emsCount});
    if (n > 0 && drv::XmsAllocate(static_cast<uint32_t>(n) * 16, mem.xmsHandle) == 0) {
      mem.xmsInUse = true;
      mem.extendedCount = n;
    }
  }

  if (!emsPresent && !xmsPresent && limits.rawExtPages != 0) {
    uint32_t size = drv::RawExtSizeKb();
    int n = static_cast<int>(size / 16);
    n = std::min({n, static_cast<int>(limits.rawExtPages), MAX_POOL_PAGES - TotalPages()});
    if (n > 0) {
      mem.rawExtInUse = true;
      mem.extendedCount = n;
      mem.rawReportedKb = size - static_cast<uint32_t>(n) * 16;
    }
  }

  // Upper memory blocks: the XMS driver's first, then DOS's; whole chunks.
  uint32_t capLeft = limits.umbParagraphs;
  auto collect = [&](uint8_t source, uint32_t (*largest)(), uint8_t* (*allocate)(uint32_t)) {
    while (capLeft >= CHUNK_PARAGRAPHS && FreeUpperEntries() > 0) {
      // Leftovers smaller than a chunk are not used: a largest block of 1000 paragraphs gives 3
      // chunks, or 768 paragraphs.
      uint32_t chunks = largest() / CHUNK_PARAGRAPHS;
      chunks = std::min({chunks, capLeft / CHUNK_PARAGRAPHS, static_cast<uint32_t>(FreeUpperEntries())});
      if (chunks == 0) break;
      uint8_t* block = allocate(chunks * CHUNK_PARAGRAPHS);
      if (block == nullptr) break;
      EnterUpperBlock(block, chunks, source);
      mem.upperInUse = true;
      capLeft -= chunks * CHUNK_PARAGRAPHS;
    }
  };
  if (xmsPresent) collect(SRC_XMS_UMB, drv::XmsUpperLargestParagraphs, drv::XmsUpperAllocate);
  collect(SRC_DOS_UMB, drv::UpperLargestParagraphs, drv::UpperAllocate);
  for (int i = 0; i < mem.emsFramePages; ++i)
    EnterUpperBlock(drv::EmsFrame(static_cast<uint8_t>(i)), 4, SRC_EMS_FRAME);

  // Spare conventional memory above the reserve.
  auto spareNow = [] {
    int64_t spare = static_cast<int64_t>(drv::ConventionalFreeBytes()) - CONVENTIONAL_RESERVE;
    if (const char* v = std::getenv("KRX_VMEM"); v != nullptr && *v != 0) {
      // KRX_VMEM is in KB and clamped to 4..48. Only the difference from 8 KB changes the spare
      // amount: 16 lowers it by 8192 bytes, 4 raises it by 4096, and text without a number counts
      // as 4.
      long n = std::strtol(v, nullptr, 10) * 1024;
      n = std::clamp(n, 4096L, 49152L);
      spare -= n - 8192;
    }
    return spare;
  };
  int64_t spare = spareNow();
  if (spare >= 0 && spare < 1000000) {
    // When the larger buffer would not fit in spare conventional memory, upper memory is tried
    // first, ahead of the loop that turns the remaining upper runs into pool pages. One token
    // chunk is 1024 bytes.
    if (spare < 28672) {
      if ((mem.tokenBuffer = TakeUpperRun(28672)) != nullptr) {
        mem.tokenChunks = 28;
      } else if (spare < 18432 && (mem.tokenBuffer = TakeUpperRun(18432)) != nullptr) {
        mem.tokenChunks = 18;
      }
    }
    while (mem.pointerCount < MAX_POINTER_PAGES) {
      uint8_t* run = TakeUpperRun(PAGE_BYTES);
      if (run == nullptr) break;
      RegisterPointerPage(run, false);
    }
    if (mem.tokenBuffer == nullptr) {
      if (spare > 28672) {
        mem.tokenBuffer = static_cast<uint8_t*>(AllocMem(28672));
        mem.tokenChunks = 28;
      } else if (spare > 18432) {
        mem.tokenBuffer = static_cast<uint8_t*>(AllocMem(18432));
        mem.tokenChunks = 18;
      }
    }
    spare = spareNow();
    // A page costs 16384 bytes plus the 16-byte header, so dividing by 16450 leaves a margin:
    // 100000 spare bytes give 6 pages that take 98400.
    for (int64_t n = spare > 0 ? spare / 16450 : 0; n > 0 && mem.pointerCount < MAX_POINTER_PAGES; --n)
      RegisterPointerPage(static_cast<uint8_t*>(AllocMem(PAGE_BYTES)), true);
  }

  for (int i = 0; i < TotalPages(); ++i) mem.pageState[i] = PAGE_FREE;
  mem.budgetsWorked = false;
  LeaveCriticalSection();
}

void MemoryRelease() {
  if (!mem.started) return;
  EnterCriticalSection();
  if (mem.emsInUse) drv::EmsRelease(mem.emsHandle);
  if (mem.xmsInUse) drv::XmsRelease(mem.xmsHandle);
  for (int i = 0; i < mem.pointerCount; ++i) {
    if (mem.pointerFromHeap[i]) FreeMem(mem.pointerPage[i]);
  }
  // The buffer came from AllocMem unless its address is the start of an upper chunk. Upper memory
  // needs no FreeMem here, as its blocks go back whole in the loop below.
  bool tokenFromHeap = mem.tokenBuffer != nullptr;
  for (const UpperEntry& e : mem.upper) {
    if (e.address == mem.tokenBuffer) tokenFromHeap = false;
  }
  if (tokenFromHeap) FreeMem(mem.tokenBuffer);
  for (const UpperEntry& e : mem.upper) {
    if (e.source == SRC_DOS_UMB) drv::UpperFree(e.address);
    if (e.source == SRC_XMS_UMB) drv::XmsUpperFree(e.address);
  }
  int depth = mem.criticalDepth;
  mem = MemState{};
  mem.criticalDepth = depth;
  LeaveCriticalSection();
}

bool MemoryStarted() { return mem.started; }

namespace {
// Each stream takes and drops a few 64 KiB buffers. With the C library's
// defaults that returns the heap top to the system after every small file
// and takes it back for the next; a higher trim threshold keeps it.
[[maybe_unused]] const bool hostHeapTuned = [] {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
  return true;
}();
}  // namespace

void* AllocMem(uint32_t bytes) {
  void* p = TryAllocMem(bytes);
  if (p == nullptr) krx::shell::FatalError(160, "Not enough memory");
  return p;
}

// Stores the size in a header in front of the block so that FreeMem can return the same amount.
// Blocks up to 65536 bytes are counted with their header; the test here and the one in FreeMem
// must agree or the conventional total drifts.
void* TryAllocMem(uint32_t bytes) {
  void* raw = std::malloc(static_cast<size_t>(bytes) + HEAP_HEADER);
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &bytes, sizeof bytes);
  if (bytes <= DOS_BLOCK_LIMIT) drv::ConventionalTake(bytes + HEAP_HEADER);
  return static_cast<uint8_t*>(raw) + HEAP_HEADER;
}

void FreeMem(void* p) {
  if (p == nullptr) return;
  // Upper runs have no size header, so they must be recognised by address before the header is
  // read.
  if (mem.upperTakenRuns > 0) {
    for (int i = 0; i < UPPER_ENTRIES; ++i) {
      if (mem.upper[i].address != p || mem.upper[i].state != CHUNK_FIRST) continue;
      mem.upper[i].state = CHUNK_FREE;
      for (int k = i + 1; k < UPPER_ENTRIES && mem.upper[k].state == CHUNK_MORE; ++k)
        mem.upper[k].state = CHUNK_FREE;
      --mem.upperTakenRuns;
      return;
    }
  }
  uint32_t size = HeapBlockSize(p);
  if (size <= DOS_BLOCK_LIMIT) drv::ConventionalGive(size + HEAP_HEADER);
  std::free(static_cast<uint8_t*>(p) - HEAP_HEADER);
}

uint32_t ConventionalFree() { return drv::ConventionalFreeBytes(); }

int16_t PagesAvailable(int pool) {
  WorkOutBudgetsOnce();
  return pool >= 1 && pool <= POOL_COUNT ? mem.budget[pool] : 0;
}

// Does not check the budget, which can go below zero; a caller that must stay within it asks
// PagesAvailable first. The lowest free number wins, so directly addressed pointer pages are used
// before pages that need a driver copy. With no free page left it ends in an integrity failure.
uint16_t PageAlloc(int pool) {
  WorkOutBudgetsOnce();
  if (pool >= 1 && pool <= POOL_COUNT) --mem.budget[pool];
  for (int i = 0; i < MAX_POOL_PAGES; ++i) {
    if (mem.pageState[i] == PAGE_FREE) {
      mem.pageState[i] = PAGE_TAKEN;
      return static_cast<uint16_t>(i + 1);
    }
  }
  krx::shell::IntegrityFailure("MEM", 1052);
}

// The pool must be the one given to PageAlloc, or a page of budget moves from one pool to another.
// Freeing a page twice is an integrity failure.
void PageFree(int pool, uint16_t page) {
  // Page 0 stands for "no page": nothing to give back.
  if (page == 0) return;
  if (page > MAX_POOL_PAGES || mem.pageState[page - 1] != PAGE_TAKEN)
    krx::shell::IntegrityFailure("MEM", 1066);
  if (pool >= 1 && pool <= POOL_COUNT) ++mem.budget[pool];
  mem.pageState[page - 1] = PAGE_FREE;
}

// Offset and count are not checked against the page size, so the caller keeps their sum within
// 16384.
void PagePut(uint16_t page, uint16_t offset, const void* source, uint16_t count) {
  CheckTaken(page, 1290);
  if (count == 0) return;
  int index = 0;
  switch (KindOf(page, index)) {
    case PageKind::Pointer:
      std::memcpy(mem.pointerPage[index] + offset, source, count);
      break;
    case PageKind::Extended:
      ExtendedCopy(index, offset, const_cast<void*>(source), count, true);
      break;
    case PageKind::Ems:
      EnterCriticalSection();
      EmsCopy(index, offset, const_cast<void*>(source), count, true);
      LeaveCriticalSection();
      break;
  }
}

void PageGet(void* destination, uint16_t page, uint16_t offset, uint16_t count) {
  CheckTaken(page, 1348);
  if (count == 0) return;
  int index = 0;
  switch (KindOf(page, index)) {
    case PageKind::Pointer:
      std::memcpy(destination, mem.pointerPage[index] + offset, count);
      break;
    case PageKind::Extended:
      ExtendedCopy(index, offset, destination, count, false);
      break;
    case PageKind::Ems:
      EnterCriticalSection();
      EmsCopy(index, offset, destination, count, false);
      LeaveCriticalSection();
      break;
  }
}

// Windows enhanced mode never applies on the host: only the depth counts.
void EnterCriticalSection() { ++mem.criticalDepth; }
// Stops at zero, so leaves that follow LeaveAllCriticalSections change nothing.
void LeaveCriticalSection() {
  if (mem.criticalDepth > 0) --mem.criticalDepth;
}
void LeaveAllCriticalSections() { mem.criticalDepth = 0; }
int CriticalSectionDepth() { return mem.criticalDepth; }

std::vector<std::string> MemoryBannerItems() {
  std::vector<std::string> items;
  if (mem.emsInUse)
    items.push_back("EMS " + std::to_string(mem.emsMajor) + "." + std::to_string(mem.emsMinor));
  if (mem.xmsInUse) items.emplace_back("XMS");
  if (mem.rawExtInUse) items.emplace_back("RawExt");
  if (mem.upperInUse) items.emplace_back("UMA");
  return items;
}

uint8_t* TokenBuffer() { return mem.tokenBuffer; }
uint16_t TokenBufferChunks() { return mem.tokenChunks; }

// Returns nullptr when no run fits. Free the result with FreeMem, and before MemoryRelease: the
// table that identifies it as upper memory is cleared there.
void* AllocUpperMemory(uint32_t bytes) { return TakeUpperRun(bytes); }

MemoryCounts GetMemoryCounts() {
  MemoryCounts c;
  c.pointerPages = mem.pointerCount;
  c.extendedPages = mem.extendedCount;
  c.emsPages = mem.emsCount;
  c.emsInUse = mem.emsInUse;
  c.xmsInUse = mem.xmsInUse;
  c.rawExtInUse = mem.rawExtInUse;
  c.umaInUse = mem.upperInUse;
  for (const UpperEntry& e : mem.upper) c.upperChunks += e.address != nullptr;
  return c;
}

uint8_t PageState(uint16_t page) {
  return page >= 1 && page <= MAX_POOL_PAGES ? mem.pageState[page - 1] : static_cast<uint8_t>(PAGE_ABSENT);
}

}  // namespace krx::services
