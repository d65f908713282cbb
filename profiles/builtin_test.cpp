#include "profiles/builtin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "services/mem.h"
#include "base/config.h"

namespace krx::profiles {
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& Block() {
  static const Bytes block(BUILTIN_BLOCK, BUILTIN_BLOCK + BUILTIN_BLOCK_SIZE);
  return block;
}

class BuiltInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBuiltInMaster();
    SetBuiltInMasterBlock(Block());
    InstallBuiltInMasterSource();
  }
  void TearDown() override { ResetBuiltInMaster(); }

  static Bytes Master() {
    Bytes m(BUILTIN_MASTER_BYTES);
    ReadBuiltInMaster(m.data());
    return m;
  }
};

uint64_t Fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

Bytes Compress(uint16_t method, const Bytes& in, uint32_t master) {
  using namespace krx::engine;
  Bytes out;
  size_t at = 0;
  CompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        size_t n = std::min<size_t>(m, in.size() - at);
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n), b);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master);
  return out;
}

TEST_F(BuiltInTest, BlockUnpacksToThePinnedMaster) {
  Bytes m = Master();
  EXPECT_EQ(krx::engine::ChecksumOf(m.data(), m.size()), BUILTIN_MASTER_CHECKSUM);
  // The master's bytes are a format constant: archives depend on them.
  EXPECT_EQ(Fnv1a(m), 0xd789d23ea40d6a19ull);
}

TEST_F(BuiltInTest, BlockIsWhatTheCompressorWritesForTheMaster) {
  using namespace krx::engine;
  Bytes m = Master();
  Bytes block;
  size_t at = 0;
  CompressWithParams(
      SearchParams{600, 50, 44, 110},
      [&](uint8_t* b, uint16_t n) -> uint16_t {
        size_t k = std::min<size_t>(n, m.size() - at);
        std::copy(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + k), b);
        at += k;
        return static_cast<uint16_t>(k);
      },
      [&](const uint8_t* b, uint16_t c) { block.insert(block.end(), b, b + c); }, MASTER_NONE);
  EXPECT_EQ(block, Block());
  int blocks = 0;
  LastBlockTokenCounts(&blocks);
  EXPECT_EQ(blocks, 2);
  // Both blocks carry transmitted lengths: block bit 1, then lengths bit 1.
  EXPECT_EQ(block[1] >> 6, 0b11);
}

TEST_F(BuiltInTest, CopyIsServedFromPagesOrTheTemporaryFile) {
  Bytes fromFile = Master();
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::TEMP_FILE);
  ResetBuiltInMaster();
  krx::services::MemoryStart();
  Bytes fromPages = Master();
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::PAGES);
  EXPECT_EQ(fromPages, fromFile);
  ResetBuiltInMaster();
  krx::services::MemoryRelease();
}

TEST_F(BuiltInTest, BlockIsReadFromBehindTheProgramImage) {
  Bytes exe(3000, 0x4D);
  size_t offset = exe.size();
  exe.insert(exe.end(), Block().begin(), Block().end());
  exe.insert(exe.end(), 357, 0xEE);
  std::FILE* f = std::fopen("KXTEST.EXE", "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(exe.data(), 1, exe.size(), f);
  std::fclose(f);
  krx::shell::ProgramPath = "KXTEST.EXE";
  krx::shell::Config.masterOffset = static_cast<uint32_t>(offset);
  ResetBuiltInMaster();
  SetBuiltInMasterBlock({});  // an empty block means: read the program file
  Bytes m = Master();
  EXPECT_EQ(krx::engine::ChecksumOf(m.data(), m.size()), BUILTIN_MASTER_CHECKSUM);
  std::remove("KXTEST.EXE");
  krx::shell::ProgramPath = "NOSUCH.EXE";
  ResetBuiltInMaster();
  EXPECT_EXIT(Master(), ::testing::ExitedWithCode(105), "");
}

TEST_F(BuiltInTest, FlippedBitIsFoundAtTheFirstUseOfMasterZero) {
  static Bytes damaged;
  damaged = Block();
  damaged[damaged.size() / 2] ^= 0x10;
  SetBuiltInMasterBlock(damaged);
  // Master 1 never needs the block.
  Bytes text(5000, 'k');
  EXPECT_FALSE(Compress(krx::engine::METHOD_STANDARD, text, krx::engine::MASTER_NONE).empty());
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::NONE);
  EXPECT_EXIT(Compress(krx::engine::METHOD_STANDARD, text, krx::engine::MASTER_BUILTIN),
              ::testing::ExitedWithCode(105), "");
}

}  // namespace
}  // namespace krx::profiles
