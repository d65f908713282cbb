/*
 * Keeps up to 64512 pages behind at most 250 memory frames and hands out small blocks and byte
 * queues from them. An access goes through LockPage: the page map tells whether the page sits in a
 * frame, lies in the backing store or was never used, and a miss evicts an unlocked frame to make
 * room. Evicted pages go to pool pages while these last, then to a swap file mirrored in memory.
 * Free blocks are chained by addresses kept inside the pages, so even walking a list can cause
 * paging. The state is valid between VmInit and VmShutdown.
 */
#include "services/vmem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/dirman.h"
#include "services/llio.h"
#include "services/mem.h"
#include "base/exitprog.h"
#include "base/messages.h"

namespace krx::services {
namespace {

// Map entries below 250 are frame numbers, so both marks must stay at or above VM_MAX_FRAMES.
constexpr uint8_t MAP_STORED = 254;
constexpr uint8_t MAP_NEVER_USED = 255;
// Lies above the highest page, 64511, so no valid address matches it in VmPtr.
constexpr uint16_t NO_PAGE = 65000;
constexpr uint32_t MAP_DEFAULT = 8192;
constexpr uint32_t MAP_STEP = 1024;
constexpr uint32_t BORROW_FLOOR = 75000;
// Lists 0 to 255 serve sizes 4 to 1024 in steps of 4; this one takes the larger blocks and the
// chain of never-used pages.
constexpr int LIST_LARGE = 256;
constexpr uint32_t SWAP_RUN_PAGES = 512;
constexpr uint32_t SWAP_CACHE_PAGES = 4096;
// Counts the distance between two dirty pages, so at most 15 clean pages between them are written
// along.
constexpr uint32_t SWAP_GAP_PAGES = 16;

inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline VmAddr Get32(const uint8_t* p) {
  return static_cast<VmAddr>(Get16(p)) | (static_cast<VmAddr>(Get16(p + 2)) << 16);
}
inline void Put32(uint8_t* p, VmAddr v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Block header: size, next page, next offset. A free block's link holds the
// header address of the next free block.
inline uint16_t BlockSize(const uint8_t* h) { return Get16(h); }
inline VmAddr BlockNext(const uint8_t* h) { return VmMake(Get16(h + 2), Get16(h + 4)); }
inline void SetBlock(uint8_t* h, uint16_t size, VmAddr next) {
  Put16(h, size);
  Put16(h + 2, VmPage(next));
  Put16(h + 4, VmOffset(next));
}

struct VmState {
  bool started = false;
  uint8_t** frameMem = nullptr;
  uint16_t* framePage = nullptr;
  // Locks per frame. ChooseVictim passes over a frame with a count above zero, which is what keeps
  // pointers into it valid.
  uint32_t* lockCount = nullptr;
  // Set for a borrowed frame filled with a never-used page. LockPage clears it, so a flag still
  // set means the page can be forgotten without storing it.
  uint8_t* pristine = nullptr;
  // Host-side copy of each frame's page as the backing store holds it, so
  // that evicting an unchanged page costs no write.
  uint8_t* stored = nullptr;
  // Zero until the page has been loaded from the backing store, so a newly built page is stored at
  // its first eviction.
  uint8_t* storedValid = nullptr;
  int frames = 0;
  uint8_t* map = nullptr;
  uint32_t mapSize = 0;
  VmAddr heads[VM_FREE_LISTS] = {};
  // Class of the block freed last, remainders of splits included. VmAlloc tries it early, so a
  // series of small requests uses up the remainder of one page.
  uint16_t hint = LIST_LARGE;
  uint8_t hand = 0;
  VmAddr ring[VM_RING] = {};
  int ringIndex = 0;
  // Shortcut of VmPtr: the page of its newest ring entry, whose lock keeps lastBase valid.
  uint16_t lastPage = NO_PAGE;
  uint8_t* lastBase = nullptr;
  uint16_t extPage[VM_MAX_EXT_PAGES] = {};
  int extCount = 0;
  bool grow = true;
  int swapSlot = -1;
  char swapName[261] = {};
  uint32_t swapWrites = 0;
  uint32_t lastSwapOffset = 0;
  // What the swap file holds, kept in host memory as well: pages are read
  // back from here, so only writes reach the file.
  std::vector<uint8_t> swapCopy;
  // Pages stored in the copy and not yet written to the file. They are
  // written in page order, runs of neighbours in one write, when many have
  // gathered (as a disk cache would).
  std::vector<uint8_t> swapDirty;
  uint32_t swapDirtyCount = 0;
};

VmState vm;
// Kept outside vm so that it survives the reset at each start.
uint32_t runNumber = 0;

// Content of a page at its first use: one free block of 1048 bytes, linked to the header at offset
// 0 of the following page. The untouched pages thus form a ready free list that needs no storage
// until it is walked; the last page ends it with VM_NULL.
void BuildNeverUsed(uint8_t* frame, uint16_t page) {
  VmAddr next = page == VM_MAX_PAGES - 1 ? VM_NULL : VmMake(static_cast<uint16_t>(page + 1), 0);
  SetBlock(frame, VM_MAX_BLOCK, next);
}

uint8_t MapEntry(uint16_t page) {
  return page < vm.mapSize ? vm.map[page] : MAP_NEVER_USED;
}

// Grows in steps of 1024: page 8192 on a default map leads to 9216 entries. New entries must read
// as never used, or LockPage would take them for frame numbers.
void GrowMapFor(uint16_t page) {
  while (page >= vm.mapSize) {
    if (vm.mapSize >= VM_MAX_PAGES) krx::shell::IntegrityFailure("VMEM", 242);
    uint32_t size = std::min<uint32_t>(vm.mapSize + MAP_STEP, VM_MAX_PAGES);
    auto* m = static_cast<uint8_t*>(TryAllocMem(size));
    if (m == nullptr) krx::shell::FatalError(165, "out of virtual memory");
    std::memcpy(m, vm.map, vm.mapSize);
    std::memset(m + vm.mapSize, MAP_NEVER_USED, size - vm.mapSize);
    FreeMem(vm.map);
    vm.map = m;
    vm.mapSize = size;
  }
}

// Each attempt makes a new name. The name is copied because VmShutdown later deletes the file by
// it.
void OpenSwapFile() {
  const char* location = TemporaryLocation();
  RecordTemporaryDriveDirectory();
  const uint16_t attempts[] = {OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT,
                               OPEN_CREATE | OPEN_UNCACHED | OPEN_SILENT,
                               OPEN_CREATE | OPEN_UNCACHED | OPEN_MUST};
  for (uint16_t flags : attempts) {
    const char* name = MakeTempName(location, true, ".TMP");
    int slot = FileOpen(name, flags);
    if (slot >= 0) {
      vm.swapSlot = slot;
      std::snprintf(vm.swapName, sizeof vm.swapName, "%s", name);
      FileKeepOpen(slot, true);
      return;
    }
  }
}

// With pages 3, 5 and 40 dirty, the first run starts at 3, takes in 5 and gives up at 22. It
// writes pages 3 to 5, 3162 bytes at offset 3162, and page 40 gets a write of its own.
void WriteSwapFile() {
  if (vm.swapDirtyCount == 0) return;
  const uint32_t pages = static_cast<uint32_t>(vm.swapDirty.size());
  for (uint32_t p = 0; p < pages;) {
    if (!vm.swapDirty[p]) {
      ++p;
      continue;
    }
    // A run takes clean pages between dirty ones along: the copy holds
    // what the file holds for them (zeros for a page never stored, which
    // is never read back), and one write costs less than a write per page.
    uint32_t end = p;
    uint32_t last = p;
    while (end < pages && end - p < SWAP_RUN_PAGES && end - last <= SWAP_GAP_PAGES) {
      if (vm.swapDirty[end]) {
        vm.swapDirty[end] = 0;
        last = end;
      }
      ++end;
    }
    // Drops the clean pages looked at after the last dirty one.
    end = last + 1;
    uint32_t at = p * VM_PAGE_BYTES;
    FileSeek(vm.swapSlot, at);
    FileWrite(vm.swapCopy.data() + at, vm.swapSlot, (end - p) * VM_PAGE_BYTES);
    p = end;
  }
  vm.swapDirtyCount = 0;
}

// Page 37 belongs to pool page number 2 at offset 7 * 1054 = 7378. Pool pages are taken in order,
// so storing it first takes numbers 0 and 1 as well. Once grow is false, extCount stays fixed
// until shutdown; otherwise LoadPageRaw would look in the pool for a page that went to the swap
// copy.
void StorePage(uint16_t page, const uint8_t* frame) {
  uint32_t ext = page / VM_PAGES_PER_EXT;
  while (ext >= static_cast<uint32_t>(vm.extCount) && vm.grow) {
    if (PagesAvailable(POOL_VMEM) <= 0) {
      vm.grow = false;
    } else {
      vm.extPage[vm.extCount++] = PageAlloc(POOL_VMEM);
      if (vm.extCount == VM_MAX_EXT_PAGES) vm.grow = false;
    }
  }
  if (ext < static_cast<uint32_t>(vm.extCount)) {
    PagePut(vm.extPage[ext], static_cast<uint16_t>((page % VM_PAGES_PER_EXT) * VM_PAGE_BYTES),
            frame, VM_PAGE_BYTES);
    return;
  }
  if (vm.swapSlot < 0) OpenSwapFile();
  uint32_t at = static_cast<uint32_t>(page) * VM_PAGE_BYTES;
  if (vm.swapCopy.size() < at + VM_PAGE_BYTES) {
    // Room for the whole address space at once: the host maps it as it is
    // touched, and the copy never moves.
    if (vm.swapCopy.capacity() == 0) vm.swapCopy.reserve(static_cast<size_t>(VM_MAX_PAGES) * VM_PAGE_BYTES);
    vm.swapCopy.resize(at + VM_PAGE_BYTES);
    vm.swapDirty.resize(page + 1u, 0);
  }
  std::memcpy(vm.swapCopy.data() + at, frame, VM_PAGE_BYTES);
  if (!vm.swapDirty[page]) {
    vm.swapDirty[page] = 1;
    if (++vm.swapDirtyCount >= SWAP_CACHE_PAGES) WriteSwapFile();
  }
  // Counts pages stored, not writes to the file, which WriteSwapFile gathers.
  ++vm.swapWrites;
  vm.lastSwapOffset = at;
}

void LoadPageRaw(uint16_t page, uint8_t* frame) {
  uint32_t ext = page / VM_PAGES_PER_EXT;
  if (ext < static_cast<uint32_t>(vm.extCount)) {
    PageGet(frame, vm.extPage[ext], static_cast<uint16_t>((page % VM_PAGES_PER_EXT) * VM_PAGE_BYTES),
            VM_PAGE_BYTES);
    return;
  }
  // Every page stored to the swap file is in its in-memory copy.
  uint32_t at = static_cast<uint32_t>(page) * VM_PAGE_BYTES;
  // Reaching past the copy means the map calls a page stored that never was.
  if (at + VM_PAGE_BYTES > vm.swapCopy.size()) krx::shell::IntegrityFailure("VMEM", 190);
  std::memcpy(frame, vm.swapCopy.data() + at, VM_PAGE_BYTES);
}

// Reads a stored page into a frame and remembers it as stored.
void LoadPage(uint16_t page, int frame) {
  LoadPageRaw(page, vm.frameMem[frame]);
  std::memcpy(vm.stored + static_cast<size_t>(frame) * VM_PAGE_BYTES, vm.frameMem[frame], VM_PAGE_BYTES);
  vm.storedValid[frame] = 1;
}

// Writes the frame's page out unless the backing store already holds
// exactly these bytes.
void Evict(int frame) {
  uint16_t page = vm.framePage[frame];
  uint8_t* copy = vm.stored + static_cast<size_t>(frame) * VM_PAGE_BYTES;
  if (!vm.storedValid[frame] || std::memcmp(copy, vm.frameMem[frame], VM_PAGE_BYTES) != 0)
    StorePage(page, vm.frameMem[frame]);
  // The copy describes the page that is leaving; the next page in this frame must not be compared
  // with it.
  vm.storedValid[frame] = 0;
  vm.map[page] = MAP_STORED;
}

// Takes frames in turn, going on after the last victim, so recent use earns a page nothing. Four
// wraps without an unlocked frame end in an integrity failure, so callers must not keep every
// frame locked.
int ChooseVictim() {
  for (int wraps = 0; wraps < 4;) {
    ++vm.hand;
    if (vm.hand >= vm.frames) {
      vm.hand = 0;
      ++wraps;
    }
    if (vm.lockCount[vm.hand] == 0) return vm.hand;
  }
  krx::shell::IntegrityFailure("VMEM", 607);
}

// Makes page resident and raises its lock count; returns its frame.
int LockPage(uint16_t page) {
  uint8_t entry = MapEntry(page);
  if (entry < VM_MAX_FRAMES) {
    ++vm.lockCount[entry];
    vm.pristine[entry] = 0;
    return entry;
  }
  if (page >= vm.mapSize) GrowMapFor(page);
  int frame = ChooseVictim();
  // The old page must be stored before its frame is overwritten below. The entry read above stays
  // right, since the victim holds a different page.
  Evict(frame);
  if (entry == MAP_STORED) {
    LoadPage(page, frame);
  } else {
    BuildNeverUsed(vm.frameMem[frame], page);
  }
  vm.map[page] = static_cast<uint8_t>(frame);
  vm.framePage[frame] = page;
  ++vm.lockCount[frame];
  vm.pristine[frame] = 0;
  return frame;
}

// VmReturnFrames clears all counts, so an unlock that comes later must not take one below zero.
inline void UnlockPage(uint16_t page) {
  uint8_t entry = MapEntry(page);
  if (entry < VM_MAX_FRAMES && vm.lockCount[entry] > 0) --vm.lockCount[entry];
}

// Leaves the page locked; each call needs an UnlockPage for the same page.
uint8_t* HeaderAt(VmAddr headerAddress) {
  int frame = LockPage(VmPage(headerAddress));
  return vm.frameMem[frame] + VmOffset(headerAddress);
}

// The class is rounded down, so a block in list c holds at least 4 * (c + 1) bytes: size 30 goes
// to list 6, which serves requests of 28. Sizes from 1028 up go to LIST_LARGE. Neighbouring free
// blocks are not joined.
void PushFree(VmAddr headerAddress) {
  uint8_t* h = HeaderAt(headerAddress);
  uint16_t size = BlockSize(h);
  int cls = size / 4 - 1;
  if (cls > 255 || cls < 0) cls = LIST_LARGE;
  vm.hint = static_cast<uint16_t>(cls);
  SetBlock(h, size, vm.heads[cls]);
  vm.heads[cls] = headerAddress;
  UnlockPage(VmPage(headerAddress));
}

// A value of 8 gives 8192 entries, 1 is raised to 4096 and 64 is cut to 49152. Text that is no
// number counts as 0 and gives 4096.
uint32_t MapSizeFromEnvironment() {
  const char* v = std::getenv("KRX_VMEM");
  if (v == nullptr || *v == 0) return MAP_DEFAULT;
  long n = std::strtol(v, nullptr, 10);
  return static_cast<uint32_t>(std::clamp(n * 1024L, 4096L, 49152L));
}

}  // namespace

void VmInit() {
  if (vm.started) VmShutdown();
  if (!DirectoryExists(TemporaryLocation()))
    krx::shell::FatalError(110, "the location for temporary files does not exist (see 'KX -!' S)");
  krx::shell::RegisterExitStage(krx::shell::STAGE_VIRTUAL_MEMORY, VmShutdown);
  vm = VmState{};
  ++runNumber;
  vm.frameMem = static_cast<uint8_t**>(AllocMem(VM_MAX_FRAMES * sizeof(uint8_t*)));
  vm.lockCount = static_cast<uint32_t*>(AllocMem(VM_MAX_FRAMES * sizeof(uint32_t)));
  vm.pristine = static_cast<uint8_t*>(AllocMem(VM_MAX_FRAMES));
  vm.framePage = static_cast<uint16_t*>(AllocMem(VM_MAX_FRAMES * sizeof(uint16_t)));
  vm.stored = new uint8_t[static_cast<size_t>(VM_MAX_FRAMES) * VM_PAGE_BYTES];
  vm.storedValid = new uint8_t[VM_MAX_FRAMES]();
  vm.mapSize = MapSizeFromEnvironment();
  vm.map = static_cast<uint8_t*>(AllocMem(vm.mapSize));
  std::memset(vm.map, MAP_NEVER_USED, vm.mapSize);
  // Every frame must hold a page, because Evict stores whatever framePage names; the fixed frames
  // therefore start with pages 0 to 15.
  for (int i = 0; i < VM_FIXED_FRAMES; ++i) {
    vm.frameMem[i] = static_cast<uint8_t*>(AllocMem(VM_PAGE_BYTES));
    BuildNeverUsed(vm.frameMem[i], static_cast<uint16_t>(i));
    vm.framePage[i] = static_cast<uint16_t>(i);
    vm.lockCount[i] = 0;
    vm.pristine[i] = 0;
    vm.map[i] = static_cast<uint8_t>(i);
  }
  vm.frames = VM_FIXED_FRAMES;
  for (VmAddr& h : vm.heads) h = VM_NULL;
  vm.heads[LIST_LARGE] = VmMake(0, 0);
  vm.hint = LIST_LARGE;
  for (VmAddr& r : vm.ring) r = VM_NULL;
  // Set last: VmShutdown returns at once while this is false, so it never meets half-built tables.
  vm.started = true;
}

// Dirty pages still held back are not written, as the file is deleted anyway. The final reset
// clears started, so a second call does nothing.
void VmShutdown() {
  if (!vm.started) return;
  if (vm.swapSlot >= 0) {
    FileKeepOpen(vm.swapSlot, false);
    FileClose(vm.swapSlot);
    FileDelete(vm.swapName);
  }
  for (int i = 0; i < vm.frames; ++i) FreeMem(vm.frameMem[i]);
  for (int i = 0; i < vm.extCount; ++i) PageFree(POOL_VMEM, vm.extPage[i]);
  FreeMem(vm.frameMem);
  FreeMem(vm.lockCount);
  FreeMem(vm.pristine);
  FreeMem(vm.framePage);
  delete[] vm.stored;
  delete[] vm.storedValid;
  FreeMem(vm.map);
  vm = VmState{};
}

bool VmStarted() { return vm.started; }

uint32_t VmRunNumber() { return runNumber; }

// Tries the exact class, then the hinted list, then the larger classes upwards, and LIST_LARGE
// last. A block in a list below 256 fits by its class, so only LIST_LARGE is really searched.
// After a fresh start, a request for 100 bytes is cut from page 0: it returns offset 6 and leaves
// a free block of 942 bytes with its header at offset 106.
VmAddr VmAlloc(uint16_t size) {
  if (size == 0 || size > VM_MAX_BLOCK) krx::shell::IntegrityFailure("VMEM", 400);
  uint16_t need = static_cast<uint16_t>((size + 3) & ~3u);
  int cls = need / 4 - 1;
  int list = -1;
  if (cls <= 255 && !VmIsNull(vm.heads[cls])) {
    list = cls;
  } else if (vm.hint >= cls && !VmIsNull(vm.heads[vm.hint])) {
    list = vm.hint;
  } else {
    for (int k = cls + 1; k <= 255; ++k) {
      if (!VmIsNull(vm.heads[k])) {
        list = k;
        break;
      }
    }
    if (list < 0) list = LIST_LARGE;
  }

  VmAddr prev = VM_NULL;
  VmAddr at = vm.heads[list];
  uint8_t* h = nullptr;
  while (true) {
    if (VmIsNull(at)) {
      // The end of the never-used pages: the address space is used up.
      if (list == LIST_LARGE) krx::shell::FatalError(165, "out of virtual memory");
      krx::shell::IntegrityFailure("VMEM", 420);
    }
    h = HeaderAt(at);
    if (!VmIsNull(prev)) UnlockPage(VmPage(prev));
    if (BlockSize(h) >= need) break;
    prev = at;
    at = BlockNext(h);
  }
  VmAddr next = BlockNext(h);
  uint16_t blockSize = BlockSize(h);
  if (VmIsNull(prev)) {
    vm.heads[list] = next;
  } else {
    // The previous block may share the page; relock it for the update.
    uint8_t* ph = HeaderAt(prev);
    SetBlock(ph, BlockSize(ph), next);
    UnlockPage(VmPage(prev));
    h = vm.frameMem[vm.map[VmPage(at)]] + VmOffset(at);
  }
  // Splits only when more than 10 bytes remain beside the new header. Otherwise the caller gets
  // the whole block, and its header keeps the full size so that VmFree gives all of it back.
  if (blockSize > need + 16) {
    SetBlock(h, need, VM_NULL);
    VmAddr rest = VmMake(VmPage(at), static_cast<uint16_t>(VmOffset(at) + VM_BLOCK_HEADER + need));
    uint8_t* rh = h + VM_BLOCK_HEADER + need;
    SetBlock(rh, static_cast<uint16_t>(blockSize - VM_BLOCK_HEADER - need), VM_NULL);
    PushFree(rest);
    h = vm.frameMem[vm.map[VmPage(at)]] + VmOffset(at);
  } else {
    SetBlock(h, blockSize, VM_NULL);
  }
  std::memset(h + VM_BLOCK_HEADER, 0xDE, need);
  UnlockPage(VmPage(at));
  return VmMake(VmPage(at), static_cast<uint16_t>(VmOffset(at) + VM_BLOCK_HEADER));
}

// Takes the address VmAlloc returned, since the block size is read from the 6 bytes before the
// data.
void VmFree(VmAddr address) {
  if (VmIsNull(address) || VmOffset(address) < VM_BLOCK_HEADER)
    krx::shell::IntegrityFailure("VMEM", 500);
  PushFree(VmMake(VmPage(address), static_cast<uint16_t>(VmOffset(address) - VM_BLOCK_HEADER)));
}

uint8_t* VmLock(VmAddr address) {
  int frame = LockPage(VmPage(address));
  return vm.frameMem[frame] + VmOffset(address);
}

void VmUnlock(VmAddr address) { UnlockPage(VmPage(address)); }

// The ring holds one lock for each of its last ten page changes. The oldest lock goes before a new
// one is taken, so the ring ties up at most 10 of the 16 fixed frames and leaves victims for
// LockPage.
uint8_t* VmPtr(VmAddr address) {
  uint16_t page = VmPage(address);
  if (page == vm.lastPage) return vm.lastBase + VmOffset(address);
  VmAddr old = vm.ring[vm.ringIndex];
  if (!VmIsNull(old)) UnlockPage(VmPage(old));
  int frame = LockPage(page);
  vm.ring[vm.ringIndex] = address;
  vm.ringIndex = vm.ringIndex == VM_RING - 1 ? 0 : vm.ringIndex + 1;
  vm.lastPage = page;
  vm.lastBase = vm.frameMem[frame];
  return vm.lastBase + VmOffset(address);
}

// Each added frame takes the lowest page that is not resident. With fewer than 250 frames in use
// such a page turns up by number 249, so failure 301 means a damaged map.
void VmBorrowFrames() {
  vm.lastPage = NO_PAGE;
  while (vm.frames < VM_MAX_FRAMES && ConventionalFree() > BORROW_FLOOR) {
    int f = vm.frames;
    uint16_t page = 0;
    while (page < 1000 && MapEntry(page) < VM_MAX_FRAMES) ++page;
    if (page >= 1000) krx::shell::IntegrityFailure("VMEM", 301);
    vm.frameMem[f] = static_cast<uint8_t*>(AllocMem(VM_PAGE_BYTES));
    vm.lockCount[f] = 0;
    vm.storedValid[f] = 0;
    if (MapEntry(page) == MAP_STORED) {
      LoadPage(page, f);
      vm.pristine[f] = 0;
    } else {
      BuildNeverUsed(vm.frameMem[f], page);
      vm.pristine[f] = 1;
    }
    vm.map[page] = static_cast<uint8_t>(f);
    vm.framePage[f] = page;
    ++vm.frames;
  }
  vm.hand = 0;
}

// Pointers from VmPtr and VmLock are void after this, even for pages still locked, because all
// lock counts are cleared. The ring is emptied with them, so it cannot release locks taken later.
void VmReturnFrames() {
  vm.lastPage = NO_PAGE;
  for (int f = VM_FIXED_FRAMES; f < vm.frames; ++f) {
    if (vm.pristine[f]) {
      vm.map[vm.framePage[f]] = MAP_NEVER_USED;
    } else {
      Evict(f);
    }
    FreeMem(vm.frameMem[f]);
    vm.frameMem[f] = nullptr;
  }
  for (VmAddr& r : vm.ring) r = VM_NULL;
  vm.ringIndex = 0;
  for (int f = 0; f < VM_MAX_FRAMES; ++f) vm.lockCount[f] = 0;
  vm.frames = VM_FIXED_FRAMES;
  vm.hand = 0;
}

void VmQueueInit(VmQueue& q) {
  q.first = q.read = q.last = VM_NULL;
  q.readOffset = 0;
  q.stagingCount = 0;
}

namespace {

constexpr uint16_t QUEUE_STAGE = 900;
// Next chunk in 4 bytes, data length in 2, data address in 4.
constexpr uint16_t CHUNK_DESCRIPTOR = 10;

void QueueFlush(VmQueue& q) {
  if (q.stagingCount == 0) return;
  VmAddr chunk = VmAlloc(CHUNK_DESCRIPTOR);
  VmAddr data = VmAlloc(q.stagingCount);
  std::memcpy(VmPtr(data), q.staging, q.stagingCount);
  uint8_t* d = VmPtr(chunk);
  Put32(d, VM_NULL);
  Put16(d + 4, q.stagingCount);
  Put32(d + 6, data);
  if (VmIsNull(q.first)) {
    q.first = q.read = q.last = chunk;
    q.readOffset = 0;
  } else {
    Put32(VmPtr(q.last), chunk);
    q.last = chunk;
    if (VmIsNull(q.read)) {
      q.read = chunk;
      q.readOffset = 0;
    }
  }
  q.stagingCount = 0;
}

}  // namespace

// Fewer than 900 bytes stay staged on return. With 800 staged and 1000 to add, 100 complete one
// chunk, 900 fill another, and staging ends empty.
void VmQueuePut(VmQueue& q, const void* source, uint32_t count) {
  const auto* src = static_cast<const uint8_t*>(source);
  while (q.stagingCount + count >= QUEUE_STAGE) {
    uint16_t take = static_cast<uint16_t>(QUEUE_STAGE - q.stagingCount);
    std::memcpy(q.staging + q.stagingCount, src, take);
    q.stagingCount = QUEUE_STAGE;
    QueueFlush(q);
    src += take;
    count -= take;
  }
  std::memcpy(q.staging + q.stagingCount, src, count);
  q.stagingCount = static_cast<uint16_t>(q.stagingCount + count);
}

uint32_t VmQueueGet(VmQueue& q, void* destination, uint32_t count) {
  // Staged bytes are not part of the chunk chain yet and would be missed by the loop below.
  QueueFlush(q);
  auto* dst = static_cast<uint8_t*>(destination);
  uint32_t delivered = 0;
  while (delivered < count && !VmIsNull(q.read)) {
    const uint8_t* d = VmPtr(q.read);
    uint16_t length = Get16(d + 4);
    VmAddr data = Get32(d + 6);
    VmAddr next = Get32(d);
    if (q.readOffset >= length) {
      // The last chunk stays although it is used up: QueueFlush links the next one to it, and
      // reading goes on from there.
      if (VmIsNull(next)) break;
      // A queue is read once: a chunk read to its end goes back to the
      // allocator at once, so reading a long queue frees it as it goes.
      if (q.read == q.first) {
        VmFree(data);
        VmFree(q.read);
        q.first = next;
      }
      q.read = next;
      q.readOffset = 0;
      continue;
    }
    uint32_t take = std::min<uint32_t>(length - q.readOffset, count - delivered);
    std::memcpy(dst + delivered, VmPtr(data) + q.readOffset, take);
    delivered += take;
    q.readOffset = static_cast<uint16_t>(q.readOffset + take);
  }
  std::memset(dst + delivered, 0, count - delivered);
  return delivered;
}

void VmQueueFree(VmQueue& q) {
  VmAddr chunk = q.first;
  while (!VmIsNull(chunk)) {
    const uint8_t* d = VmPtr(chunk);
    // The link and the data address are copied out before both blocks go back to the allocator.
    VmAddr next = Get32(d);
    VmAddr data = Get32(d + 6);
    VmFree(data);
    VmFree(chunk);
    chunk = next;
  }
  q.first = q.read = q.last = VM_NULL;
  q.readOffset = 0;
}

void VmWriteSwapFile() {
  if (vm.started && vm.swapSlot >= 0) WriteSwapFile();
}

VmStats GetVmStats() {
  VmStats s;
  s.frames = vm.frames;
  s.mapSize = vm.mapSize;
  s.extPages = vm.extCount;
  s.swapFileOpen = vm.swapSlot >= 0;
  s.swapWrites = vm.swapWrites;
  s.lastSwapOffset = vm.lastSwapOffset;
  return s;
}

uint8_t VmMapEntry(uint16_t page) { return vm.started ? MapEntry(page) : MAP_NEVER_USED; }

uint32_t VmLockCount(uint16_t page) {
  uint8_t e = VmMapEntry(page);
  return e < VM_MAX_FRAMES ? vm.lockCount[e] : 0;
}

// The class must be 0 to 256, where 256 is the list of large blocks.
VmAddr VmListHead(int listClass) { return vm.heads[listClass]; }
uint16_t VmHint() { return vm.hint; }
const char* VmSwapFileName() { return vm.swapName; }

}  // namespace krx::services
