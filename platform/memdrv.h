#pragma once
// Simulated memory drivers of the DOS machine: EMS 4.0 with a four-page
// frame, one XMS block, optional raw extended memory and upper memory, and
// the conventional memory DOS would report free. All memory is host memory.

#include <cstdint>

namespace krx::platform {

constexpr uint32_t EMS_PAGE_BYTES = 16384;

// What the simulated machine offers. Defaults: a well-equipped machine with
// EMS 4.0 (2 MB), XMS (8 MB) and 15 MB of extended memory that the BIOS
// reports (used raw only when asked for). Upper memory only when asked for:
// KRX_MAX_UMB (kilobytes, at most 320) gives the machine that much.
struct MemdrvMachine {
  bool emsPresent = true;
  uint8_t emsMajor = 4, emsMinor = 0;
  uint16_t emsFreePages = 128;
  uint16_t emsPhysicalPages = 4;  // 0 = "function unsupported"
  bool xmsPresent = true;
  uint32_t xmsFreeKb = 8192;
  uint32_t rawExtKb = 15360;      // BIOS extended size; 0 = none
  uint32_t upperParagraphs = 0;   // DOS upper memory blocks
  uint32_t xmsUpperParagraphs = 0;  // upper memory blocks of the XMS driver
  uint32_t conventionalFree = 600 * 1024;
  bool failCopies = false;        // driver copy failures (tests)
};
// The default machine, with upper memory from KRX_MAX_UMB.
MemdrvMachine DefaultMemdrvMachine();
// Replaces the simulated machine; only while nothing is allocated.
void SetMemdrvMachine(const MemdrvMachine& machine);
const MemdrvMachine& GetMemdrvMachine();

// Conventional memory accounting: heap blocks taken and given back.
uint32_t ConventionalFreeBytes();
void ConventionalTake(uint32_t bytes);
void ConventionalGive(uint32_t bytes);

// EMS (driver EMMXXXX0). Return 0 on success, else an EMS status.
bool EmsDetect(uint8_t& major, uint8_t& minor, uint16_t& physicalPages);
uint16_t EmsFreePages();
int EmsAllocate(uint16_t pages, uint16_t& handle);
// Maps a logical page of handle into physical page 0..3.
int EmsMap(uint16_t handle, uint16_t logical, uint8_t physical);
uint8_t* EmsFrame(uint8_t physical);  // address of a physical frame page
int EmsRelease(uint16_t handle);

// XMS: one block. Return 0 on success.
bool XmsDetect();
uint32_t XmsLargestFreeKb();
int XmsAllocate(uint32_t kb, uint16_t& handle);
int XmsToBlock(uint16_t handle, uint32_t offset, const void* source, uint32_t count);
int XmsFromBlock(uint16_t handle, uint32_t offset, void* destination, uint32_t count);
int XmsRelease(uint16_t handle);

// Raw extended memory through the BIOS: size in KB and block moves at
// byte addresses above 1 MB. Return 0 on success.
uint32_t RawExtSizeKb();
int RawExtMove(uint32_t address, void* buffer, uint32_t count, bool toExtended);

// Upper memory: largest free block (paragraphs), allocate and free.
uint32_t UpperLargestParagraphs();
uint8_t* UpperAllocate(uint32_t paragraphs);
void UpperFree(uint8_t* block);

// XMS upper memory blocks (functions 10h and 11h).
uint32_t XmsUpperLargestParagraphs();
uint8_t* XmsUpperAllocate(uint32_t paragraphs);
void XmsUpperFree(uint8_t* block);

// Releases everything the drivers hold (end of run, tests).
void MemdrvReset();

}  // namespace krx::platform
