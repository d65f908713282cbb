/*
 * Protects an archive against damage, checks it and repairs it, working in 512-byte sectors. A
 * builder folds the sectors one by one into group parity and a checksum table; the in-memory and
 * the file writer both store parity first, then the table, then the table's own checksum. Testing,
 * repairing and checked reading start by loading that table and compare nothing when it fails its
 * checksum. Repair and checked reading share one rebuild step, which XORs a group back together
 * and accepts the result only if its checksum matches.
 */
#include "archive/protect.h"

#include <algorithm>
#include <memory>

#include "archive/safeupd.h"
#include "archive/superman.h"
#include "engine/checksum.h"
#include "services/llio.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

namespace {

// XOR undoes itself, so the same call adds a sector to a parity and takes it out again: 0x5A ^
// 0x3C = 0x66, and 0x66 ^ 0x3C = 0x5A.
void XorInto(Sector& acc, std::span<const uint8_t, SECTOR_SIZE> s) {
  for (size_t k = 0; k < SECTOR_SIZE; ++k) acc[k] ^= s[k];
}

}  // namespace

uint16_t SectorChecksum(std::span<const uint8_t, SECTOR_SIZE> sector) {
  return engine::ChecksumOf(sector.data(), sector.size());
}

uint16_t TableChecksum(std::span<const uint16_t> table) {
  engine::XorChecksum sum;
  for (uint16_t w : table) {
    // Split low byte first whatever the host's byte order, so the sum is the one over the stored
    // bytes: 0x1234 goes in as 0x34, 0x12.
    const uint8_t b[2] = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
    engine::ChecksumUpdate(sum, b, 2);
  }
  return engine::ChecksumResult(sum);
}

// parity_ is sized from groups_, which works because the class declares groups_ first and members
// are initialised in that order.
ProtectionBuilder::ProtectionBuilder(uint32_t sectors)
    : groups_(ProtectionGroupCount(sectors)), parity_(groups_, Sector{}) {
  table_.reserve(sectors);
}

void ProtectionBuilder::AddSector(std::span<const uint8_t, SECTOR_SIZE> sector) {
  // Sectors are dealt to the groups in turn: with 4 groups, sectors 5 to 8 go to groups 1, 2, 3
  // and 0. A run of damaged sectors no longer than the group count hits a group at most once, so
  // it can still be rebuilt.
  XorInto(parity_[next_ % groups_], sector);
  table_.push_back(SectorChecksum(sector));
  ++next_;
}

Sector ImageSector(std::span<const uint8_t> image, uint32_t index) {
  Sector s{};
  // For an image of 700 bytes, sector 1 starts at 512 and takes 188 bytes, the rest staying zero.
  // A sector wholly past the end is all zeros.
  const uint64_t start = uint64_t{index} * SECTOR_SIZE;
  if (start < image.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(SECTOR_SIZE, image.size() - start));
    std::copy_n(image.begin() + static_cast<ptrdiff_t>(start), n, s.begin());
  }
  return s;
}

std::vector<uint8_t> BuildProtectionRecords(std::span<const uint8_t> image) {
  const ProtectionLayout layout = ComputeProtectionLayout(image.size());
  ProtectionBuilder b(layout.sectors);
  for (uint32_t i = 0; i < layout.sectors; ++i) {
    const Sector s = ImageSector(image, i);
    b.AddSector(s);
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(layout.end - layout.parityOffset));
  for (const Sector& p : b.Parity()) out.insert(out.end(), p.begin(), p.end());
  for (uint16_t w : b.Table()) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  const uint16_t tc = TableChecksum(b.Table());
  out.push_back(static_cast<uint8_t>(tc & 0xFF));
  out.push_back(static_cast<uint8_t>(tc >> 8));
  return out;
}

bool RebuildSector(uint32_t index, uint32_t sectors, const Sector& parity, uint16_t expected,
                   const std::function<void(uint32_t, Sector&)>& readSector, Sector& out) {
  const uint32_t groups = ProtectionGroupCount(sectors);
  // out is the accumulator and is cleared before parity is read, so the two must not be the same
  // object.
  out.fill(0);
  Sector other;
  // Visits the group's members only: with 4 groups and 20 sectors, index 7 gives 3, 7, 11, 15 and
  // 19, and 7 itself is skipped.
  for (uint32_t j = index % groups; j < sectors; j += groups) {
    if (j == index) continue;
    readSector(j, other);
    XorInto(out, other);
  }
  XorInto(out, parity);
  // The other sectors come in unchecked. A second damaged one in the group, or a damaged parity,
  // spoils the XOR, and this comparison is what notices it.
  return SectorChecksum(out) == expected;
}

}  // namespace krx::archive

// ---- file level ----

namespace krx::archive {

namespace {

using shell::MASK_NOT_MINIMAL;

// Reads up to 512 bytes at the slot's position; the rest reads as zero, so a
// cut file shows up as damaged sectors rather than as stale bytes.
void ReadSectorAt(int handle, uint64_t offset, Sector& out) {
  out.fill(0);
  // The file layer seeks with 32-bit offsets; a larger one would wrap to a wrong place, so the
  // sector stays zero instead.
  if (offset >= 0xFFFFFFFFull) return;
  services::FileSeek(handle, static_cast<uint32_t>(offset));
  services::FileRead(out.data(), handle, SECTOR_SIZE);
}

// Relies on the file position, so nothing else may move it between calls in a sequential pass.
void ReadNext(int handle, Sector& out) {
  out.fill(0);
  services::FileRead(out.data(), handle, SECTOR_SIZE);
}

// The stored table and whether its own checksum agrees.
bool ReadTable(int handle, const ProtectionLayout& layout, std::vector<uint16_t>& table) {
  table.assign(layout.sectors, 0);
  // Once this holds, the parity and table lie within the file, so a caller may read up to them
  // without meeting its end.
  if (layout.end > 0xFFFFFFFFull || layout.end > services::FileLength(handle)) return false;
  services::FileSeek(handle, static_cast<uint32_t>(layout.tableOffset));
  // The two extra bytes hold the table's checksum: 3 sectors make 8 bytes, with words at 0, 2 and
  // 4 and the checksum at 6.
  std::vector<uint8_t> raw(2 * size_t{layout.sectors} + 2, 0);
  size_t done = 0;
  while (done < raw.size()) {
    const uint16_t want = static_cast<uint16_t>(std::min<size_t>(raw.size() - done, 0x8000));
    const uint16_t got = services::FileRead(raw.data() + done, handle, want);
    if (got == 0) break;
    done += got;
  }
  for (uint32_t i = 0; i < layout.sectors; ++i) table[i] = GetU16(raw, 2 * size_t{i});
  return done == raw.size() && GetU16(raw, raw.size() - 2) == TableChecksum(table);
}

void WriteU16(int handle, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
  ArchiveWrite(handle, b, 2);
}

}  // namespace

// The header must be final before this runs, because sector 0 contains it and is summed with the
// rest. The caller appends the spare header afterwards.
void ProtectArchive(int handle) {
  const uint32_t size = services::FileLength(handle);
  const ProtectionLayout layout = ComputeProtectionLayout(size);
  // Leaves room for that spare header too, and stops before anything has been written.
  if (layout.end + FILE_HEADER_SIZE > 0xFFFFFFFFull) shell::FatalError(210, "%s", ARCHIVE_TOO_LARGE);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Damage protecting archive ");
  shell::StartProgress(static_cast<long>(size / SECTOR_SIZE), MASK_NOT_MINIMAL);

  const Sector zeros{};
  services::FileSeek(handle, size);
  // Padding comes before the pass below, which reads it back as part of the last sector. A size of
  // 1000 gets 24 zeros; an exact multiple of 512 gets a whole sector of them.
  ArchiveWrite(handle, zeros.data(), SECTOR_SIZE - size % SECTOR_SIZE);

  ProtectionBuilder builder(layout.sectors);
  services::FileSeek(handle, 0);
  Sector s;
  for (uint32_t i = 0; i < layout.sectors; ++i) {
    ReadNext(handle, s);
    builder.AddSector(s);
    shell::StepProgress();
  }
  services::FileSeek(handle, static_cast<uint32_t>(layout.parityOffset));
  for (const Sector& p : builder.Parity()) ArchiveWrite(handle, p.data(), SECTOR_SIZE);
  // The table goes out a page of 128 words at a time.
  const std::vector<uint16_t>& table = builder.Table();
  std::array<uint8_t, 256> page;
  for (size_t at = 0; at < table.size(); at += 128) {
    // A table of 300 words goes out as 128, 128 and 44, the last page being 88 bytes.
    const size_t n = std::min<size_t>(128, table.size() - at);
    for (size_t k = 0; k < n; ++k) PutU16(page, 2 * k, table[at + k]);
    ArchiveWrite(handle, page.data(), static_cast<uint32_t>(2 * n));
  }
  WriteU16(handle, TableChecksum(table));
  shell::EndProgress();
  shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
}

bool TestProtectionOf(int handle, uint32_t dataEnd) {
  const ProtectionLayout layout = ComputeProtectionLayout(dataEnd);
  std::vector<uint16_t> table;
  if (!ReadTable(handle, layout, table)) {
    shell::ReportError(90, "fatal damage in damage protection records, unable to verify data");
    return false;
  }
  bool result = true;
  bool dataSound = true;
  std::vector<Sector> parity(layout.groups, Sector{});
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Testing archive sectors ");
  shell::StartProgress(static_cast<long>(layout.sectors), MASK_NOT_MINIMAL);
  services::FileSeek(handle, 0);
  Sector s;
  for (uint32_t i = 0; i < layout.sectors; ++i) {
    ReadNext(handle, s);
    // Parity is recomputed from the data as read, for comparison with the stored records in the
    // second pass.
    XorInto(parity[i % layout.groups], s);
    if (SectorChecksum(s) != table[i]) {
      shell::EndProgress();
      shell::SetBusyWith("testing archive sectors");
      shell::ReportError(90, "sector %ld is damaged", static_cast<long>(i) + 1);
      shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Continuing test ");
      shell::StartProgress(static_cast<long>(layout.sectors - i - 1), MASK_NOT_MINIMAL);
      result = dataSound = false;
    }
    shell::StepProgress();
  }
  shell::EndProgress();
  if (dataSound) shell::ShowMessage(MASK_NOT_MINIMAL, "  \x05OK");

  shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r\x07Testing protection records ");
  shell::StartProgress(static_cast<long>(layout.groups), MASK_NOT_MINIMAL);
  bool paritySound = true;
  services::FileSeek(handle, static_cast<uint32_t>(layout.parityOffset));
  for (uint32_t g = 0; g < layout.groups; ++g) {
    ReadNext(handle, s);
    if (s != parity[g]) {
      paritySound = false;
      // After data damage a parity mismatch is to be expected in the damaged sector's group, so it
      // is reported only when the data passed. It still withholds the OK.
      if (dataSound) {
        shell::EndProgress();
        shell::SetBusyWith("testing protection records");
        shell::ReportError(90, "protection record %d is damaged (but all data is 100%% OK)",
                           static_cast<int>(g) + 1);
        result = false;
      }
    }
    shell::StepProgress();
  }
  shell::EndProgress();
  if (paritySound) shell::ShowMessage(MASK_NOT_MINIMAL, "  \x05OK");
  shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
  return result;
}

bool RepairArchiveFrom(int handle, uint32_t dataEnd, const char* newName) {
  const ProtectionLayout layout = ComputeProtectionLayout(dataEnd);
  // Names the copy before it is created, so that AbortArchiveFile deletes it if the run ends
  // before EndRepairCopy.
  BeginRepairCopy(newName);
  const int out = services::FileOpen(newName, services::OPEN_CREATE | services::OPEN_MUST |
                                                  services::OPEN_WRITE_CACHE);
  bool result = true;
  std::vector<uint16_t> table;
  const bool tableUsable = ReadTable(handle, layout, table);
  if (!tableUsable) {
    shell::ReportError(90,
                       "fatal damage in damage protection records, unable to verify or repair data");
    result = false;
  }
  std::vector<Sector> parity(layout.groups, Sector{});
  if (tableUsable)
    for (uint32_t g = 0; g < layout.groups; ++g)
      ReadSectorAt(handle, layout.parityOffset + uint64_t{g} * SECTOR_SIZE, parity[g]);

  auto readOther = [&](uint32_t j, Sector& o) {
    ReadSectorAt(handle, uint64_t{j} * SECTOR_SIZE, o);
  };
  bool inGoodRun = false;
  Sector s;
  Sector rebuilt;
  for (uint32_t i = 0; i < layout.sectors; ++i) {
    // Seeks for each sector, since a rebuild moves the position of the same handle.
    ReadSectorAt(handle, uint64_t{i} * SECTOR_SIZE, s);
    // Without a usable table there is nothing to compare with: each sector is copied as read and
    // the result is already false.
    if (!tableUsable || SectorChecksum(s) == table[i]) {
      if (!inGoodRun) shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Copying archive sectors ");
      inGoodRun = true;
      ArchiveWrite(out, s.data(), SECTOR_SIZE);
      continue;
    }
    inGoodRun = false;
    shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r\x07Reconstructing sector %ld ",
                       static_cast<long>(i) + 1);
    if (RebuildSector(i, layout.sectors, parity[i % layout.groups], table[i], readOther,
                      rebuilt)) {
      ArchiveWrite(out, rebuilt.data(), SECTOR_SIZE);
      shell::ShowMessage(MASK_NOT_MINIMAL, "\x05 OK");
    } else {
      // Written even though damaged, so that the sectors after it keep their offsets.
      ArchiveWrite(out, s.data(), SECTOR_SIZE);
      shell::SetBusyWith("reconstructing sector %ld", static_cast<long>(i) + 1);
      shell::ReportError(90, "failed");
      result = false;
    }
  }
  shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
  // Drops the padding of the last sector, so that ProtectArchive starts from the unprotected
  // length and lays out the records for the same dataEnd.
  services::FileSetLength(out, dataEnd);
  ProtectArchive(out);
  std::array<uint8_t, FILE_HEADER_SIZE> head{};
  // The spare header is taken from the copy, not the source, because sector 0 may just have been
  // rebuilt.
  services::FileSeek(out, 0);
  services::FileRead(head.data(), out, FILE_HEADER_SIZE);
  services::FileSeek(out, services::FileLength(out));
  ArchiveWrite(out, head.data(), FILE_HEADER_SIZE);
  services::FileCommit(out);
  services::FileClose(out);
  EndRepairCopy();
  return result;
}

// The handle is borrowed: it is not closed here and must stay open as long as the reader is used.
bool SectorReader::Open(int handle, uint32_t dataEnd) {
  handle_ = handle;
  layout_ = ComputeProtectionLayout(dataEnd);
  usable_ = ReadTable(handle, layout_, table_);
  return usable_;
}

// out holds the raw bytes on failure. Both outcomes of a rebuild are remembered, so a sector read
// again is neither rebuilt nor reported twice.
bool SectorReader::CheckedSector(uint32_t i, const uint8_t* raw, Sector& out) {
  std::copy_n(raw, SECTOR_SIZE, out.begin());
  if (SectorChecksum(out) == table_[i]) return true;
  for (const auto& [index, sector] : rebuilt_) {
    if (index == i) {
      out = sector;
      return true;
    }
  }
  if (std::find(lost_.begin(), lost_.end(), i) != lost_.end()) return false;
  Sector parity;
  ReadSectorAt(handle_, layout_.parityOffset + uint64_t{i % layout_.groups} * SECTOR_SIZE, parity);
  auto readOther = [&](uint32_t j, Sector& o) { ReadSectorAt(handle_, uint64_t{j} * SECTOR_SIZE, o); };
  Sector fixed;
  const bool ok = RebuildSector(i, layout_.sectors, parity, table_[i], readOther, fixed);
  shell::SetBusyWith("reconstructing sector %ld", static_cast<long>(i) + 1);
  if (ok) {
    shell::ReportWarning(40, "sector %ld is damaged (rebuilt from damage protection)", static_cast<long>(i) + 1);
    rebuilt_.emplace_back(i, fixed);
    out = fixed;
  } else {
    shell::ReportError(90, "sector %ld is damaged", static_cast<long>(i) + 1);
    lost_.push_back(i);
  }
  return ok;
}

// sound is only ever set to false, so the caller must start it at true.
uint32_t SectorReader::Read(uint32_t offset, uint8_t* buffer, uint32_t n, bool* sound) {
  if (n == 0) return 0;
  // Widens the request to whole sectors, as checksums cover nothing smaller. Offset 1000 with n =
  // 100 gives first 1 and last 1099 / 512 = 2, so 1024 bytes are read and 488 skipped.
  const uint32_t first = offset / SECTOR_SIZE;
  const uint64_t endByte = uint64_t{offset} + n;
  const uint32_t last = static_cast<uint32_t>((endByte - 1) / SECTOR_SIZE);
  const uint32_t span = (last - first + 1) * static_cast<uint32_t>(SECTOR_SIZE);
  raw_.assign(span, 0);
  services::FileSeek(handle_, first * static_cast<uint32_t>(SECTOR_SIZE));
  uint32_t got = 0;
  // The whole span is read before any check, because a rebuild moves the file position.
  while (got < span) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(span - got, 0x8000));
    const uint16_t k = services::FileRead(raw_.data() + got, handle_, want);
    got += k;
    if (k < want) break;
  }
  const uint32_t skip = offset - first * static_cast<uint32_t>(SECTOR_SIZE);
  if (got <= skip) return 0;
  // Counts only bytes the file really had; the zero fill behind them is not delivered.
  const uint32_t deliver = std::min(n, got - skip);
  Sector s;
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t at = (i - first) * static_cast<uint32_t>(SECTOR_SIZE);
    // Only the data sectors are covered; bytes beyond them are taken as read.
    if (i >= layout_.sectors) break;
    if (!CheckedSector(i, raw_.data() + at, s)) *sound = false;
    std::copy(s.begin(), s.end(), raw_.begin() + at);
  }
  std::copy_n(raw_.begin() + skip, deliver, buffer);
  return deliver;
}

bool SectorReader::RangeSound(uint32_t offset, uint32_t n) const {
  const uint64_t end = uint64_t{offset} + n;
  for (uint32_t i : lost_)
    if (uint64_t{i + 1} * SECTOR_SIZE > offset && uint64_t{i} * SECTOR_SIZE < end) return false;
  return true;
}

SectorReader* InputSectors(ArchiveSlot& slot) {
  if (!slot.storedProtection || slot.input < 0 || slot.input == slot.output) return nullptr;
  // A reader whose table failed is kept as well, so the table is not loaded again on each call;
  // Usable() then yields null.
  if (!slot.sectorReader) {
    slot.sectorReader = std::make_shared<SectorReader>();
    slot.sectorReader->Open(slot.input, slot.dataEnd);
  }
  return slot.sectorReader->Usable() ? slot.sectorReader.get() : nullptr;
}

// Needs an archive opened through OpenArchiveFile, which sets the input handle and takes dataEnd
// from the header.
bool TestProtection() {
  const ArchiveSlot& slot = CurrentSlot();
  return TestProtectionOf(slot.input, slot.dataEnd);
}

bool RepairArchive(const char* newName) {
  const ArchiveSlot& slot = CurrentSlot();
  return RepairArchiveFrom(slot.input, slot.dataEnd, newName);
}

}  // namespace krx::archive
