#pragma once
// Damage protection: XOR parity per sector group and a checksum per 512-byte
// sector, from which one damaged sector per group is rebuilt.
//
// The pure part works on sectors in memory; the file-level operations work on
// the current archive slot through the file layer.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive/format.h"

namespace krx::archive {

using Sector = std::array<uint8_t, SECTOR_SIZE>;

uint16_t SectorChecksum(std::span<const uint8_t, SECTOR_SIZE> sector);
// Checksum of the sector checksum table as stored (its 2N little-endian bytes).
uint16_t TableChecksum(std::span<const uint16_t> table);

// One pass over the sectors, in order from sector 0.
class ProtectionBuilder {
 public:
  explicit ProtectionBuilder(uint32_t sectors);
  // Invariant: called once per sector, index counting up from 0.
  void AddSector(std::span<const uint8_t, SECTOR_SIZE> sector);
  uint32_t Groups() const { return groups_; }
  const std::vector<Sector>& Parity() const { return parity_; }
  const std::vector<uint16_t>& Table() const { return table_; }

 private:
  uint32_t groups_;
  uint32_t next_ = 0;
  std::vector<Sector> parity_;
  std::vector<uint16_t> table_;
};

// Protection records (parity sectors, table, table checksum) for an
// unprotected archive image of S bytes; the image is padded as stored.
std::vector<uint8_t> BuildProtectionRecords(std::span<const uint8_t> image);

// The 512 zero-padded bytes of sector i of an image of S bytes.
Sector ImageSector(std::span<const uint8_t> image, uint32_t index);

// Rebuilds sector `index` from the other sectors of its group and the group's
// parity. `readSector` supplies sector j (0 <= j < sectors). Returns true when
// the rebuilt sector matches `expected`.
bool RebuildSector(uint32_t index, uint32_t sectors, const Sector& parity, uint16_t expected,
                   const std::function<void(uint32_t, Sector&)>& readSector, Sector& out);

// ---- file level, on the current archive slot ----

// Appends padding, parity sectors and the checksum table to the archive open
// in file slot `handle` (its final header already written at offset 0).
void ProtectArchive(int handle);
// Checks every sector and parity sector of the current slot's archive.
bool TestProtection();
// Writes a repaired copy of the current slot's archive to newName.
bool RepairArchive(const char* newName);

// The same on an archive open in file slot `handle` whose unprotected length
// (L + 13) is dataEnd.
bool TestProtectionOf(int handle, uint32_t dataEnd);
bool RepairArchiveFrom(int handle, uint32_t dataEnd, const char* newName);

// Reads of a protected archive's bytes with every sector they touch checked
// against the sector table. A damaged sector is rebuilt in memory from its
// group's parity (a warning says so, once per sector); one that cannot be
// rebuilt is reported as damage and its bytes are delivered as read.
class SectorReader {
 public:
  // False when the protection records are unusable; reads are not checked
  // then.
  bool Open(int handle, uint32_t dataEnd);
  bool Usable() const { return usable_; }
  // Reads up to n bytes at offset (fewer at the end of the file). *sound
  // becomes false when a sector of them could not be rebuilt.
  uint32_t Read(uint32_t offset, uint8_t* buffer, uint32_t n, bool* sound);
  // No sector of [offset, offset + n) was found beyond repair so far.
  bool RangeSound(uint32_t offset, uint32_t n) const;

 private:
  // Sector i as it should be; false when it is damaged beyond repair.
  bool CheckedSector(uint32_t i, const uint8_t* raw, Sector& out);

  int handle_ = -1;
  bool usable_ = false;
  ProtectionLayout layout_;
  std::vector<uint16_t> table_;
  std::vector<uint8_t> raw_;
  std::vector<std::pair<uint32_t, Sector>> rebuilt_;  // sectors rebuilt so far
  std::vector<uint32_t> lost_;                         // and those that could not be
};

struct ArchiveSlot;
// Checked reads of the slot's input when it is protected and not written in
// place (its protection records would be stale then), else null. Made on
// first use and kept with the slot.
SectorReader* InputSectors(ArchiveSlot& slot);

}  // namespace krx::archive
