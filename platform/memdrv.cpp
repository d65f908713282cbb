/*
 * Simulates the memory drivers of a DOS machine with host allocations, within the limits set in
 * one MemdrvMachine. EMS callers allocate pages, map them into the frame and work on the frame's
 * bytes, which return to the handle's block when another page takes their place. XMS and raw
 * extended memory are reached by copying, while upper memory blocks are handed out as pointers.
 * All state is process-wide and unlocked, and MemdrvReset drops it together.
 */
#include "platform/memdrv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace krx::platform {
namespace {

// Reads KRX_MAX_UMB during static initialisation; a later change of the variable needs
// SetMemdrvMachine to take effect.
MemdrvMachine machine = DefaultMemdrvMachine();
uint32_t conventionalTaken = 0;

// A handle's pages lie in one block: one allocation that the host maps
// lazily, so pages nobody writes cost nothing.
struct EmsHandle {
  std::unique_ptr<uint8_t[]> bytes;
  uint16_t count = 0;
  // Does no range check: callers must make sure that logical is below count.
  uint8_t* Page(int logical) const { return bytes.get() + static_cast<size_t>(logical) * EMS_PAGE_BYTES; }
};
std::map<uint16_t, EmsHandle> emsHandles;
// Starts at 1, so the 0 in an empty FrameMap matches no handle. MemdrvReset does not set it back.
uint16_t nextEmsHandle = 1;
uint16_t emsUsedPages = 0;
// Frame pages hold the bytes of the mapped logical page; the mapping is
// simulated by copying in on map and out on the next map.
uint8_t frame[4][EMS_PAGE_BYTES];
struct FrameMap {
  uint16_t handle = 0;
  // Negative means nothing is mapped; handle may then still hold an old number.
  int logical = -1;
};
FrameMap frameMap[4];

std::unique_ptr<uint8_t[]> xmsBlock;
uint32_t xmsBlockBytes = 0;
bool xmsTaken = false;

std::vector<uint8_t> rawExt;

using BlockMap = std::map<uint8_t*, std::pair<std::unique_ptr<uint8_t[]>, uint32_t>>;
// Keyed by the address the caller holds; the value owns the block and keeps its size in paragraphs
// for the accounting.
BlockMap upperBlocks;
uint32_t upperUsed = 0;
BlockMap xmsUpperBlocks;
uint32_t xmsUpperUsed = 0;

uint8_t* TakeBlock(BlockMap& blocks, uint32_t& used, uint32_t paragraphs) {
  // These blocks start zeroed, unlike EMS and XMS memory. A paragraph is 16 bytes.
  auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(paragraphs) * 16);
  // The address must be taken before the block is moved into the map.
  uint8_t* p = block.get();
  blocks[p] = {std::move(block), paragraphs};
  used += paragraphs;
  return p;
}

void GiveBlock(BlockMap& blocks, uint32_t& used, uint8_t* block) {
  auto it = blocks.find(block);
  // An address not in this map, null included, is ignored and leaves the count alone.
  if (it == blocks.end()) return;
  used -= it->second.second;
  blocks.erase(it);
}

void UnmapFrame(uint8_t physical) {
  FrameMap& m = frameMap[physical];
  if (m.logical < 0) return;
  auto it = emsHandles.find(m.handle);
  // The frame is written back whether or not it changed, since writes through EmsFrame's pointer
  // go unnoticed.
  if (it != emsHandles.end() && m.logical < it->second.count)
    std::memcpy(it->second.Page(m.logical), frame[physical], EMS_PAGE_BYTES);
  m.logical = -1;
}

}  // namespace

MemdrvMachine DefaultMemdrvMachine() {
  MemdrvMachine m;
  if (const char* v = std::getenv("KRX_MAX_UMB"); v != nullptr && *v != 0) {
    long kb = std::strtol(v, nullptr, 10);
    // Capped before the conversion at 64 paragraphs per kilobyte: 500 becomes 320, or 20480
    // paragraphs. Zero, negative or non-numeric text leaves the default.
    if (kb > 0) m.upperParagraphs = static_cast<uint32_t>(std::min(kb, 320L) * 64);
  }
  return m;
}

void SetMemdrvMachine(const MemdrvMachine& m) {
  // Resets first, so that use counted on the old machine is not held against the new limits.
  MemdrvReset();
  machine = m;
}
const MemdrvMachine& GetMemdrvMachine() { return machine; }

uint32_t ConventionalFreeBytes() {
  // ConventionalTake refuses nothing, so the amount taken can exceed the machine's memory; the
  // result is then 0 instead of a wrapped number.
  return conventionalTaken >= machine.conventionalFree
             ? 0
             : machine.conventionalFree - conventionalTaken;
}
void ConventionalTake(uint32_t bytes) { conventionalTaken += bytes; }
void ConventionalGive(uint32_t bytes) {
  conventionalTaken = bytes > conventionalTaken ? 0 : conventionalTaken - bytes;
}

bool EmsDetect(uint8_t& major, uint8_t& minor, uint16_t& physicalPages) {
  if (!machine.emsPresent) return false;
  major = machine.emsMajor;
  minor = machine.emsMinor;
  physicalPages = machine.emsPhysicalPages;
  return true;
}

uint16_t EmsFreePages() {
  // The difference cannot go negative because EmsAllocate grants no more than this.
  return machine.emsPresent ? static_cast<uint16_t>(machine.emsFreePages - emsUsedPages) : 0;
}

int EmsAllocate(uint16_t pages, uint16_t& handle) {
  if (!machine.emsPresent) return 0x80;
  if (pages > EmsFreePages()) return 0x88;
  EmsHandle h;
  // Left uninitialised on purpose: clearing the pages would touch them all and defeat the lazy
  // mapping.
  h.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(pages) * EMS_PAGE_BYTES);
  h.count = pages;
  handle = nextEmsHandle++;
  emsHandles[handle] = std::move(h);
  emsUsedPages = static_cast<uint16_t>(emsUsedPages + pages);
  return 0;
}

int EmsMap(uint16_t handle, uint16_t logical, uint8_t physical) {
  if (machine.failCopies || physical > 3) return 0x8B;
  auto it = emsHandles.find(handle);
  if (it == emsHandles.end()) return 0x83;
  if (logical >= it->second.count) return 0x8A;
  FrameMap& m = frameMap[physical];
  // Must return before any copying, or edits in the frame would be overwritten with the block's
  // older bytes.
  if (m.handle == handle && m.logical == logical) return 0;
  UnmapFrame(physical);
  // A logical page is mapped in one physical page at a time.
  for (uint8_t p = 0; p < 4; ++p) {
    if (frameMap[p].handle == handle && frameMap[p].logical == logical) UnmapFrame(p);
  }
  std::memcpy(frame[physical], it->second.Page(logical), EMS_PAGE_BYTES);
  m.handle = handle;
  m.logical = logical;
  return 0;
}

// The address of a frame page stays the same; mapping changes only the bytes behind it.
uint8_t* EmsFrame(uint8_t physical) { return physical < 4 ? frame[physical] : nullptr; }

int EmsRelease(uint16_t handle) {
  auto it = emsHandles.find(handle);
  if (it == emsHandles.end()) return 0x83;
  for (uint8_t p = 0; p < 4; ++p) {
    // Unmapped without saving, as the pages are about to be freed.
    if (frameMap[p].handle == handle) frameMap[p].logical = -1;
  }
  emsUsedPages = static_cast<uint16_t>(emsUsedPages - it->second.count);
  emsHandles.erase(it);
  return 0;
}

bool XmsDetect() { return machine.xmsPresent; }
// With a single block, one allocation of any size brings this to 0.
uint32_t XmsLargestFreeKb() { return machine.xmsPresent && !xmsTaken ? machine.xmsFreeKb : 0; }

int XmsAllocate(uint32_t kb, uint16_t& handle) {
  if (!machine.xmsPresent || xmsTaken || kb > machine.xmsFreeKb) return 0xA0;
  xmsBlockBytes = kb * 1024;
  xmsBlock = std::make_unique_for_overwrite<uint8_t[]>(xmsBlockBytes);
  xmsTaken = true;
  handle = 1;
  return 0;
}

int XmsToBlock(uint16_t handle, uint32_t offset, const void* source, uint32_t count) {
  if (machine.failCopies || handle != 1 || !xmsTaken || offset + count > xmsBlockBytes)
    return 0xA7;
  std::memcpy(xmsBlock.get() + offset, source, count);
  return 0;
}

int XmsFromBlock(uint16_t handle, uint32_t offset, void* destination, uint32_t count) {
  if (machine.failCopies || handle != 1 || !xmsTaken || offset + count > xmsBlockBytes)
    return 0xA7;
  std::memcpy(destination, xmsBlock.get() + offset, count);
  return 0;
}

int XmsRelease(uint16_t handle) {
  // A second release gets this error until a new allocation brings handle 1 back.
  if (handle != 1 || !xmsTaken) return 0xA2;
  xmsBlock.reset();
  xmsBlockBytes = 0;
  xmsTaken = false;
  return 0;
}

uint32_t RawExtSizeKb() { return machine.rawExtKb; }

int RawExtMove(uint32_t address, void* buffer, uint32_t count, bool toExtended) {
  constexpr uint32_t ONE_MB = 1024 * 1024;
  if (machine.failCopies || address < ONE_MB) return 1;
  // Computed in 64 bits so a large count cannot wrap past the limit. With 15360 KB, a move of
  // 15728640 bytes from 1 MB just fits; one byte more fails.
  uint64_t end = static_cast<uint64_t>(address - ONE_MB) + count;
  if (end > static_cast<uint64_t>(machine.rawExtKb) * 1024) return 1;
  // The first move that needs storage gets the full size, zero-filled, so memory never written
  // reads as zeros.
  if (rawExt.size() < end) rawExt.resize(static_cast<size_t>(machine.rawExtKb) * 1024);
  uint8_t* at = rawExt.data() + (address - ONE_MB);
  if (toExtended) {
    std::memcpy(at, buffer, count);
  } else {
    std::memcpy(buffer, at, count);
  }
  return 0;
}

uint32_t UpperLargestParagraphs() {
  // Fragmentation is not simulated, so all that remains counts as one block: 20480 paragraphs less
  // 480 taken gives 20000.
  return machine.upperParagraphs > upperUsed ? machine.upperParagraphs - upperUsed : 0;
}

uint8_t* UpperAllocate(uint32_t paragraphs) {
  if (paragraphs == 0 || paragraphs > UpperLargestParagraphs()) return nullptr;
  return TakeBlock(upperBlocks, upperUsed, paragraphs);
}

void UpperFree(uint8_t* block) { GiveBlock(upperBlocks, upperUsed, block); }

uint32_t XmsUpperLargestParagraphs() {
  // This pool is separate from the DOS upper memory and exists only with an XMS driver.
  if (!machine.xmsPresent) return 0;
  return machine.xmsUpperParagraphs > xmsUpperUsed ? machine.xmsUpperParagraphs - xmsUpperUsed : 0;
}

uint8_t* XmsUpperAllocate(uint32_t paragraphs) {
  if (paragraphs == 0 || paragraphs > XmsUpperLargestParagraphs()) return nullptr;
  return TakeBlock(xmsUpperBlocks, xmsUpperUsed, paragraphs);
}

void XmsUpperFree(uint8_t* block) { GiveBlock(xmsUpperBlocks, xmsUpperUsed, block); }

// Frees the storage behind every block pointer and handle given out, so callers must not use them
// afterwards. Mapped frames are not saved, and the machine's settings stay as they are.
void MemdrvReset() {
  emsHandles.clear();
  emsUsedPages = 0;
  for (auto& m : frameMap) m = FrameMap{};
  xmsBlock.reset();
  xmsBlockBytes = 0;
  xmsTaken = false;
  rawExt.clear();
  rawExt.shrink_to_fit();
  upperBlocks.clear();
  upperUsed = 0;
  xmsUpperBlocks.clear();
  xmsUpperUsed = 0;
  conventionalTaken = 0;
}

}  // namespace krx::platform
