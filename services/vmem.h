#pragma once
// Virtual memory: 1054-byte pages held in frames, swapped to POOL_VMEM pages
// and then to a swap file; a block allocator of up to 1048-byte blocks with
// 32-bit addresses (page << 16 | offset); byte queues.

#include <cstdint>

namespace krx::services {

using VmAddr = uint32_t;
constexpr VmAddr VM_NULL = 0xFFFFFFFFu;
constexpr uint16_t VM_NULL_PAGE = 0xFFFF;
constexpr uint16_t VM_PAGE_BYTES = 1054;
constexpr uint16_t VM_BLOCK_HEADER = 6;
constexpr uint16_t VM_MAX_BLOCK = 1048;
constexpr uint32_t VM_MAX_PAGES = 64512;
constexpr int VM_FIXED_FRAMES = 16;
constexpr int VM_MAX_FRAMES = 250;
constexpr int VM_FREE_LISTS = 257;
constexpr int VM_RING = 10;
constexpr int VM_MAX_EXT_PAGES = 100;
constexpr int VM_PAGES_PER_EXT = 15;

inline uint16_t VmPage(VmAddr a) { return static_cast<uint16_t>(a >> 16); }
inline uint16_t VmOffset(VmAddr a) { return static_cast<uint16_t>(a & 0xFFFF); }
inline VmAddr VmMake(uint16_t page, uint16_t offset) {
  return (static_cast<VmAddr>(page) << 16) | offset;
}
inline bool VmIsNull(VmAddr a) { return VmPage(a) == VM_NULL_PAGE; }

// Start: needs the temporary directory (fatal 110 when it is missing); the
// page map size comes from KRX_VMEM (n * 1024 entries, 4096..49152).
void VmInit();
// Deletes the swap file and releases every table and frame.
void VmShutdown();
bool VmStarted();
// Counts the starts: an address kept from an earlier start is void.
uint32_t VmRunNumber();

// size 1..1048; the data is filled with 0xDE.
VmAddr VmAlloc(uint16_t size);
void VmFree(VmAddr address);
// Pointer stays valid until the matching VmUnlock.
uint8_t* VmLock(VmAddr address);
void VmUnlock(VmAddr address);
// Pointer stays valid until ten VmPtr calls on other pages have happened.
uint8_t* VmPtr(VmAddr address);

void VmBorrowFrames();
void VmReturnFrames();

// Unbounded first-in first-out byte buffer in virtual memory.
struct VmQueue {
  VmAddr first = VM_NULL;
  VmAddr read = VM_NULL;
  VmAddr last = VM_NULL;
  uint16_t readOffset = 0;
  uint8_t staging[1900] = {};
  uint16_t stagingCount = 0;
};
void VmQueueInit(VmQueue& queue);
void VmQueuePut(VmQueue& queue, const void* source, uint32_t count);
// Delivers up to count bytes; the rest of destination is zero-filled.
uint32_t VmQueueGet(VmQueue& queue, void* destination, uint32_t count);
void VmQueueFree(VmQueue& queue);

// Inspection for tests.
struct VmStats {
  int frames = 0;
  uint32_t mapSize = 0;
  int extPages = 0;          // POOL_VMEM pages held
  bool swapFileOpen = false;
  uint32_t swapWrites = 0;   // pages stored to the swap file
  uint32_t lastSwapOffset = 0;
};
VmStats GetVmStats();
// Pages stored to the swap file are held in memory as well and written to
// the file in batches; this writes out what is still held back.
void VmWriteSwapFile();
// 0..249 resident frame, 254 stored, 255 never used.
uint8_t VmMapEntry(uint16_t page);
uint32_t VmLockCount(uint16_t page);  // 0 when not resident
VmAddr VmListHead(int listClass);
uint16_t VmHint();
const char* VmSwapFileName();  // "" before the swap file exists

}  // namespace krx::services
