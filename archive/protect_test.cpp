/*
 * Checks the protection records at two levels. The first tests work in memory: Protect splits the
 * built records into parity and table, and RebuildSector is fed damaged images. The later ones
 * build archive files, flip bytes, run TestAndRepair and compare FIX.KRX with the expected bytes.
 * Group numbers follow sector % groups from 0, while the messages count from 1.
 */
#include "archive/protect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace krx::archive {
namespace {

// mt19937 yields the same sequence for a given seed on all platforms, so the printed seed is
// enough to rebuild the image of a failed run.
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

// Cuts the records apart by position, so it also pins their order. For N = 451 and G = 4 they take
// 4 * 512 + 2 * 451 + 2 = 2952 bytes, with the table starting at 2048.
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

// The expected values are literals rather than recomputed, so a change to the checksum fails here
// even if writer and reader still agree with each other.
TEST(ProtectionMath, SectorChecksumIsTheSuiteChecksum) {
  Sector zero{};
  EXPECT_EQ(SectorChecksum(zero), 0xA55A);
  Sector s{};
  s[0] = 0x61;
  s[1] = 0x62;
  s[2] = 0x63;  // "abc"
  EXPECT_EQ(SectorChecksum(s), 0xC758);
}

// All five sectors stay damaged throughout, which shows that damage in other groups does no harm.
// Rebuilding sector 1684 also reads sector 1700 of group 4, the 512 zeros added because the image
// is an exact multiple of 512.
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
    // Guards the test itself: the flipped byte must be visible to the checksum, or a rebuild would
    // prove nothing.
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
  // Rebuilding sector 4 carries over the error of sector 10: the result differs from the original
  // in byte 3 by 0x80, and the stored checksum exposes it. The same happens the other way round
  // with byte 0.
  EXPECT_FALSE(RebuildSector(4, p.layout.sectors, p.parity[0], p.table[4], read, rebuilt));
  EXPECT_FALSE(RebuildSector(10, p.layout.sectors, p.parity[0], p.table[10], read, rebuilt));
  // The other group is unaffected.
  damaged[7 * 512] ^= 1;
  ASSERT_TRUE(RebuildSector(7, p.layout.sectors, p.parity[1], p.table[7], read, rebuilt));
  EXPECT_EQ(rebuilt, ImageSector(p.image, 7));
}

}  // namespace
}  // namespace krx::archive

// ---- on archive files ----

#include "archive/archive_fixture.h"

namespace krx::archive {
namespace {

class ProtectFileTest : public ArchiveFixture {
 protected:
  // A protected archive of about `kib` KiB of stream data.
  Bytes MakeProtected(const char* name, uint32_t kib) {
    // Set before the archive is created, because OpenArchiveFile settles the wanted protection
    // while opening.
    ArchiveOptions.protect = PROTECT_ON;
    CreateArchive(name);
    ArchiveSlot& s = CurrentSlot();
    const uint32_t at = services::FileTell(s.output);
    std::mt19937 rng(kib);
    Bytes block(1024);
    for (uint32_t k = 0; k < kib; ++k) {
      for (auto& b : block) b = static_cast<uint8_t>(rng());
      ArchiveWrite(s.output, block.data(), 1024);
    }
    const VmAddr v = AddVersion(N11("DATA.BIN"));
    VersionNode vn = LoadVersion(v);
    vn.compress = {kib * 1024, 4, 0};
    vn.location = {1, at};
    StoreVersion(v, vn);
    CloseArchive();
    // Back to PROTECT_KEEP so that later opens follow the stored flag instead of forcing
    // protection.
    ArchiveOptions.protect = PROTECT_KEEP;
    return ReadBytes(name);
  }

  // Changes one byte. Offset 77 lies behind the 13-byte header, so even damage to sector 0 leaves
  // the header readable; a second call on the same sector would undo the first.
  static void Damage(Bytes& file, uint32_t sector) { file[sector * 512 + 77] ^= 0x5A; }

  struct Outcome {
    bool tested;
    std::string testOutput;
    bool repaired;
    std::string repairOutput;
  };
  // testAndRepair has to be on before the open, so that header damage is reported and not fatal.
  // Test and repair run on the same open archive and seek for themselves, so the first does not
  // disturb the second. The open uses EXPECT because ASSERT macros need a function returning void.
  Outcome TestAndRepair(const Bytes& file) {
    WriteBytes("D.KRX", file);
    ArchiveOptions.testAndRepair = true;
    Outcome o;
    EXPECT_TRUE(OpenArchiveRead("D.KRX"));
    testing::internal::CaptureStdout();
    o.tested = TestProtection();
    o.testOutput = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    o.repaired = RepairArchive("FIX.KRX");
    o.repairOutput = testing::internal::GetCapturedStdout();
    CloseArchive();
    ArchiveOptions.testAndRepair = false;
    return o;
  }
  static bool Has(const std::string& out, const char* text) { return out.find(text) != std::string::npos; }
};

TEST_F(ProtectFileTest, WrittenRecordsMatchAnIndependentComputation) {
  const Bytes file = MakeProtected("P.KRX", 300);  // about 600 sectors: four groups
  const ArchiveCheck c = CheckArchiveBytes(file);
  ASSERT_TRUE(c.ok()) << c.faults.front();
  EXPECT_EQ(c.header.protectedFlag, 1);
  EXPECT_EQ(ComputeProtectionLayout(c.header.length + 13).groups, 4u);
  const Outcome o = TestAndRepair(file);
  EXPECT_TRUE(o.tested);
  EXPECT_TRUE(Has(o.testOutput, "Testing archive sectors"));
  EXPECT_TRUE(o.repaired);
  EXPECT_EQ(ReadBytes("FIX.KRX"), file);
}

// Sectors 3 and 100 fall into groups 1 and 0 of 2, so each can be rebuilt. The input comes from
// BuildArchiveBytes instead of CreateArchive and CloseArchive.
TEST_F(ProtectFileTest, RecordsOfAnotherWriterAreTestedAndRepaired) {
  RawArchive raw;
  raw.dataBytes = 210 * 512;  // two groups
  raw.protect = true;
  CdirEntry f;
  f.kind = RECORD_FILE;
  f.file.entry.name = N11("X.BIN");
  f.file.compress = {raw.dataBytes, 4, 0};
  f.file.location = {1, 29};
  raw.listing.entries.push_back(f);
  const Bytes good = BuildArchiveBytes(raw);
  ASSERT_TRUE(CheckArchiveBytes(good).ok());
  Bytes bad = good;
  Damage(bad, 3);
  Damage(bad, 100);
  const Outcome o = TestAndRepair(bad);
  EXPECT_FALSE(o.tested);
  EXPECT_TRUE(o.repaired);
  EXPECT_EQ(ReadBytes("FIX.KRX"), good);
}

// Repair restores the spare header as well, because it writes a new one from the rebuilt sector 0.
TEST_F(ProtectFileTest, OneDamagedSectorInEachOfSeveralGroupsIsRebuilt) {
  const Bytes good = MakeProtected("P.KRX", 300);
  Bytes bad = good;
  for (uint32_t s : {0u, 5u, 10u, 303u}) Damage(bad, s);  // groups 0, 1, 2, 3
  bad[bad.size() - 3] ^= 1;                                // the spare header is not covered
  const Outcome o = TestAndRepair(bad);
  EXPECT_FALSE(o.tested);
  EXPECT_TRUE(Has(o.testOutput, "sector 1 is damaged"));
  EXPECT_TRUE(Has(o.testOutput, "sector 304 is damaged"));
  EXPECT_TRUE(Has(o.repairOutput, "Reconstructing sector 6"));
  EXPECT_TRUE(o.repaired);
  EXPECT_EQ(ReadBytes("FIX.KRX"), good);
}

// Repair continues past a failed sector, so the output keeps its full length and sector 9 is still
// mended.
TEST_F(ProtectFileTest, TwoDamagedSectorsInOneGroupFailAndAreCopiedAsRead) {
  const Bytes good = MakeProtected("P.KRX", 300);
  Bytes bad = good;
  Damage(bad, 8);
  Damage(bad, 12);  // 8 and 12 share group 0 of 4
  Damage(bad, 9);   // group 1 still rebuilds
  const Outcome o = TestAndRepair(bad);
  EXPECT_FALSE(o.tested);
  EXPECT_FALSE(o.repaired);
  EXPECT_TRUE(Has(o.repairOutput, "failed"));
  const Bytes fixed = ReadBytes("FIX.KRX");
  ASSERT_EQ(fixed.size(), good.size());
  EXPECT_TRUE(std::equal(fixed.begin() + 8 * 512, fixed.begin() + 9 * 512, bad.begin() + 8 * 512));
  EXPECT_TRUE(std::equal(fixed.begin() + 9 * 512, fixed.begin() + 10 * 512, good.begin() + 9 * 512));
  EXPECT_TRUE(std::equal(fixed.begin() + 12 * 512, fixed.begin() + 13 * 512, bad.begin() + 12 * 512));
}

// Data sectors that match the table never consult the parity, and repair writes new records, so
// one bad parity byte fails the test but not the repair.
TEST_F(ProtectFileTest, DamagedParityAloneIsReportedAndRepairCopiesTheData) {
  const Bytes good = MakeProtected("P.KRX", 300);
  const ProtectionLayout p = ComputeProtectionLayout(DecodeFileHeader(std::span(good).first<13>()).length + 13);
  Bytes bad = good;
  bad[p.parityOffset + 512 + 3] ^= 1;  // parity of group 1
  const Outcome o = TestAndRepair(bad);
  EXPECT_FALSE(o.tested);
  EXPECT_TRUE(Has(o.testOutput, "protection record 2 is damaged (but all data is 100% OK)"));
  EXPECT_TRUE(o.repaired);
  EXPECT_EQ(ReadBytes("FIX.KRX"), good);
}

// Offset 4 in the table is the low byte of the word for sector 2, the sector also damaged below.
// The table's own checksum no longer agrees, so repair copies the damage and returns false.
TEST_F(ProtectFileTest, DamagedTableStopsTheTestAndRepairCopiesUnchanged) {
  const Bytes good = MakeProtected("P.KRX", 40);
  const ProtectionLayout p = ComputeProtectionLayout(DecodeFileHeader(std::span(good).first<13>()).length + 13);
  Bytes bad = good;
  bad[p.tableOffset + 4] ^= 1;
  Damage(bad, 2);
  const Outcome o = TestAndRepair(bad);
  EXPECT_FALSE(o.tested);
  EXPECT_TRUE(Has(o.testOutput, "fatal damage in damage protection records, unable to verify data"));
  EXPECT_FALSE(Has(o.testOutput, "Testing archive sectors"));
  EXPECT_FALSE(o.repaired);
  EXPECT_TRUE(Has(o.repairOutput, "unable to verify or repair data"));
  const Bytes fixed = ReadBytes("FIX.KRX");
  ASSERT_GE(fixed.size(), p.dataSize);
  for (size_t i = 0; i < p.dataSize; ++i) ASSERT_EQ(fixed[i], bad[i]) << i;
}

// Rewrites the same file with protection off, then on, then unspecified; the last rewrite must
// find the flag stored by the one before it.
TEST_F(ProtectFileTest, UnprotectingAndProtectingOnRewrite) {
  const Bytes prot = MakeProtected("P.KRX", 10);
  ArchiveOptions.protect = PROTECT_OFF;
  ASSERT_TRUE(OpenArchiveRewrite("P.KRX"));
  CarryOverStreams();
  CloseArchive();
  ArchiveCheck c = CheckArchiveBytes(ReadBytes("P.KRX"));
  ASSERT_TRUE(c.ok()) << c.faults.front();
  EXPECT_EQ(c.header.protectedFlag, 0);
  // Kept as stored when the command says nothing.
  ArchiveOptions.protect = PROTECT_ON;
  ASSERT_TRUE(OpenArchiveRewrite("P.KRX"));
  CarryOverStreams();
  CloseArchive();
  ArchiveOptions.protect = PROTECT_KEEP;
  ASSERT_TRUE(OpenArchiveRewrite("P.KRX"));
  CarryOverStreams();
  CloseArchive();
  c = CheckArchiveBytes(ReadBytes("P.KRX"));
  ASSERT_TRUE(c.ok()) << c.faults.front();
  EXPECT_EQ(c.header.protectedFlag, 1);
  EXPECT_EQ(c.listing.entries.size(), 1u);
  EXPECT_EQ(prot.size() > ReadBytes("P.KRX").size(), false);
}

}  // namespace
}  // namespace krx::archive
