#include "archive/protect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace krx::archive {
namespace {

std::vector<uint8_t> RandomImage(size_t size, uint32_t seed) {
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Protected {
  std::vector<uint8_t> image;
  ProtectionLayout layout;
  std::vector<Sector> parity;
  std::vector<uint16_t> table;
};

Protected Protect(std::vector<uint8_t> image) {
  Protected p;
  p.layout = ComputeProtectionLayout(image.size());
  const std::vector<uint8_t> recs = BuildProtectionRecords(image);
  EXPECT_EQ(recs.size(), p.layout.end - p.layout.parityOffset);
  for (uint32_t g = 0; g < p.layout.groups; ++g) {
    Sector s;
    std::copy_n(recs.begin() + g * SECTOR_SIZE, SECTOR_SIZE, s.begin());
    p.parity.push_back(s);
  }
  const size_t t = p.layout.groups * SECTOR_SIZE;
  for (uint32_t i = 0; i < p.layout.sectors; ++i)
    p.table.push_back(static_cast<uint16_t>(recs[t + 2 * i] | (recs[t + 2 * i + 1] << 8)));
  EXPECT_EQ(GetU16(recs, recs.size() - 2), TableChecksum(p.table));
  p.image = std::move(image);
  return p;
}

TEST(ProtectionMath, ParityIsTheXorOfEachGroupAndTableHoldsSectorChecksums) {
  Protected p = Protect(RandomImage(450 * 512 + 77, 11));  // N = 451, G = 4
  ASSERT_EQ(p.layout.groups, 4u);
  for (uint32_t g = 0; g < 4; ++g) {
    Sector acc{};
    for (uint32_t i = g; i < p.layout.sectors; i += 4) {
      Sector s = ImageSector(p.image, i);
      for (size_t k = 0; k < SECTOR_SIZE; ++k) acc[k] ^= s[k];
    }
    EXPECT_EQ(acc, p.parity[g]) << "group " << g;
  }
  // The last sector holds the 77 remaining bytes and zeros.
  Sector last = ImageSector(p.image, 450);
  EXPECT_EQ(last[76], p.image.back());
  EXPECT_EQ(last[77], 0);
  EXPECT_EQ(p.table[450], SectorChecksum(last));
}

TEST(ProtectionMath, SectorChecksumIsTheSuiteChecksum) {
  Sector zero{};
  EXPECT_EQ(SectorChecksum(zero), 0xA55A);
  Sector s{};
  s[0] = 0x61;
  s[1] = 0x62;
  s[2] = 0x63;  // "abc"
  EXPECT_EQ(SectorChecksum(s), 0xC758);
}

TEST(ProtectionMath, OneDamagedSectorPerGroupIsRebuilt) {
  Protected p = Protect(RandomImage(1700 * 512, 12));  // N = 1701, G = 16
  ASSERT_EQ(p.layout.groups, 16u);
  std::vector<uint8_t> damaged = p.image;
  // Groups 0, 1, 2, 4 and 3; sector 1700 is the padded last one.
  const std::vector<uint32_t> sectors = {0, 17, 34, 1684, 1699};
  for (uint32_t i : sectors) damaged[i * 512 + 100] ^= 0xFF;
  auto read = [&](uint32_t j, Sector& out) { out = ImageSector(damaged, j); };
  for (uint32_t i : sectors) {
    SCOPED_TRACE(i);
    EXPECT_NE(SectorChecksum(ImageSector(damaged, i)), p.table[i]);
    Sector rebuilt;
    ASSERT_TRUE(RebuildSector(i, p.layout.sectors, p.parity[i % 16], p.table[i], read, rebuilt));
    EXPECT_EQ(rebuilt, ImageSector(p.image, i));
  }
}

TEST(ProtectionMath, TwoDamagedSectorsInOneGroupCannotBeRebuilt) {
  Protected p = Protect(RandomImage(300 * 512, 13));  // N = 301, G = 2
  std::vector<uint8_t> damaged = p.image;
  damaged[4 * 512] ^= 1;
  damaged[10 * 512 + 3] ^= 0x80;  // same group as sector 4
  auto read = [&](uint32_t j, Sector& out) { out = ImageSector(damaged, j); };
  Sector rebuilt;
  EXPECT_FALSE(RebuildSector(4, p.layout.sectors, p.parity[0], p.table[4], read, rebuilt));
  EXPECT_FALSE(RebuildSector(10, p.layout.sectors, p.parity[0], p.table[10], read, rebuilt));
  // The other group is unaffected.
  damaged[7 * 512] ^= 1;
  ASSERT_TRUE(RebuildSector(7, p.layout.sectors, p.parity[1], p.table[7], read, rebuilt));
  EXPECT_EQ(rebuilt, ImageSector(p.image, 7));
}

}  // namespace
}  // namespace krx::archive
