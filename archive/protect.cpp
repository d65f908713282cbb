#include "archive/protect.h"

#include <algorithm>

namespace krx::archive {

namespace {

// XOR of little-endian words, finished with the checksum constant.
uint16_t WordXor(std::span<const uint8_t> bytes) {
  uint16_t v = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) v ^= static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
  if (i < bytes.size()) v ^= bytes[i];
  return static_cast<uint16_t>(v ^ 0xA55A);
}

void XorInto(Sector& acc, std::span<const uint8_t, SECTOR_SIZE> s) {
  for (size_t k = 0; k < SECTOR_SIZE; ++k) acc[k] ^= s[k];
}

}  // namespace

uint16_t SectorChecksum(std::span<const uint8_t, SECTOR_SIZE> sector) { return WordXor(sector); }

uint16_t TableChecksum(std::span<const uint16_t> table) {
  uint16_t v = 0;
  for (uint16_t w : table) v ^= w;
  return static_cast<uint16_t>(v ^ 0xA55A);
}

ProtectionBuilder::ProtectionBuilder(uint32_t sectors)
    : groups_(ProtectionGroupCount(sectors)), parity_(groups_, Sector{}) {
  table_.reserve(sectors);
}

void ProtectionBuilder::AddSector(std::span<const uint8_t, SECTOR_SIZE> sector) {
  XorInto(parity_[next_ % groups_], sector);
  table_.push_back(SectorChecksum(sector));
  ++next_;
}

Sector ImageSector(std::span<const uint8_t> image, uint32_t index) {
  Sector s{};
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
  out.fill(0);
  Sector other;
  for (uint32_t j = index % groups; j < sectors; j += groups) {
    if (j == index) continue;
    readSector(j, other);
    XorInto(out, other);
  }
  XorInto(out, parity);
  return SectorChecksum(out) == expected;
}

}  // namespace krx::archive
