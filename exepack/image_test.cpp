/*
 * Checks the header arithmetic of packed programs and the whole round trip. Helpers make
 * repetitive or random bytes and wrap them as .EXE or .COM inputs; the tests pass these to
 * PackProgram, then inspect the layout and the decoded header, or send the file on through
 * UnpackProgram and RebuildProgram. All inputs are fixed, so sizes and chosen variants repeat from
 * run to run.
 */
#include "exepack/image.h"

#include <gtest/gtest.h>

#include <random>

#include "exepack/stub.h"

namespace krx::exepack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats a 13-byte phrase, shifted by 0, 1 or 2 in turn every 1000 bytes, so it packs well
// without being one endless period. At i = 1000 the phrase index is 12, a blank, and the shift of
// 1 turns it into '!'.
Bytes Text(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("segment data "[i % 13] + (i / 1000) % 3);
  return b;
}

Bytes Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The four register values all differ, so a field restored into the wrong place fails the
// round-trip comparison.
PackInput ExeInput(const Bytes& image, std::vector<Reloc> relocs) {
  PackInput in;
  in.image = image;
  in.relocs = std::move(relocs);
  in.header.minExtra = 0x40;
  in.header.maxExtra = 0xFFFF;
  in.header.ss = 0x300;
  in.header.sp = 0x100;
  in.header.ip = 0x12;
  in.header.cs = 0x7;
  return in;
}

PackInput ComInput(const Bytes& image) {
  PackInput in;
  in.image = image;
  in.com = true;
  in.header.minExtra = 0x1000;
  in.header.maxExtra = 0xFFFF;
  return in;
}

TEST(PackProgramTest, HeaderArithmetic) {
  Bytes image = Text(20000);
  PackLayout layout;
  Bytes file = PackProgram(ExeInput(image, {{1, 2}, {700, 3}}), &layout);
  ExeHeader h = DecodeExeHeader(file);
  EXPECT_EQ(h.FileSize(), file.size());
  EXPECT_EQ(h.headerParas, 2);
  EXPECT_EQ(h.relocCount, 0);
  EXPECT_EQ(h.cs, layout.dataParas);
  EXPECT_EQ(h.ip, 12);
  // cs counts paragraphs from the end of the 32-byte header, so the stub starts at file offset 32
  // + cs * 16; ip = 12 steps over the stub's data area.
  EXPECT_EQ(32 + h.cs * 16u + layout.stubSize, file.size());
  EXPECT_EQ(h.ss, layout.dataParas + (layout.margin + 15) / 16);
  const unsigned stubParas = static_cast<unsigned>((layout.stubSize + 15) / 16);
  EXPECT_EQ(h.sp, (stubParas + 16) * 16);
  // Memory: the image and its minimum, or the stub's stack, past what is loaded.
  const unsigned need = std::max(1250u + 0x40u, h.ss + h.sp / 16u);
  // minExtra counts only memory beyond what is loaded, so the paragraphs of compressed data and
  // stub come off the total.
  EXPECT_EQ(h.minExtra, need - (h.cs + stubParas));
  EXPECT_EQ(h.maxExtra, 0xFFFF);
  EXPECT_EQ(layout.variant, STUB_SELF_CHECK | STUB_RELOCS);
  EXPECT_EQ(layout.margin, 20000u);  // one chunk: its whole output
  EXPECT_EQ(Bytes(file.begin() + 28, file.begin() + 32), (Bytes{'K', 'R', 'X', 'X'}));
  EXPECT_EQ(GetU16(file, 32), CHECKSUM_SEED);
  EXPECT_EQ(GetU16(file, 36), 2);
  EXPECT_EQ(file[38], MARKER_CHUNK);
}

TEST(PackProgramTest, SafetyMargin) {
  const std::uint32_t out1[] = {32768, 100}, in1[] = {1000, 50};
  // Each step is the output so far less the input of the earlier chunks, and the largest counts:
  // 32768 - 0 beats 32868 - 1000.
  EXPECT_EQ(SafetyMargin(out1, in1), 32768u);
  const std::uint32_t out2[] = {32768, 32768, 500}, in2[] = {30000, 300, 100};
  // After chunk 2: 65536 - 30000; after chunk 3: 66036 - 30300.
  EXPECT_EQ(SafetyMargin(out2, in2), 66036u - 30300u);
}

TEST(PackProgramTest, VariantFollowsTheProgram) {
  // The 90000 random bytes do not shrink, so they stay above 4,095 paragraphs (65,520 bytes) and
  // add 4 to the variant; with 8, 2 and 1 for self-check, big image and relocations that gives 15.
  Bytes small = Text(3000), big = Text(40000), noisy = Noise(90000, 1);
  const struct {
    const char* name;
    PackInput in;
    unsigned variant;
  } cases[] = {
      {"small .COM", ComInput(small), 8},
      {"relocations", ExeInput(small, {{0, 4}}), 9},
      {"big image", ExeInput(big, {}), 10},
      {"large data", ExeInput(noisy, {{5000, 0}}), 15},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    PackLayout layout;
    PackProgram(c.in, &layout);
    EXPECT_EQ(layout.variant, c.variant);
    c.in.selfCheck = false;
    PackProgram(c.in, &layout);
    EXPECT_EQ(layout.variant, c.variant & ~STUB_SELF_CHECK);
  }
}

TEST(UnpackProgramTest, RoundTripsComAndExe) {
  Bytes com = Text(65279);
  Unpacked u;
  std::string why;
  ASSERT_TRUE(UnpackProgram(PackProgram(ComInput(com)), u, &why)) << why;
  EXPECT_TRUE(u.com);
  EXPECT_EQ(RebuildProgram(u), com);

  Bytes image = Noise(70000, 2);
  std::copy_n(Text(60000).begin(), 60000, image.begin() + 5000);
  // The step from paragraph 3 to 4100 spans more than 64 KB, further than a 16-bit byte distance
  // reaches.
  std::vector<Reloc> relocs = {{0, 1}, {3, 0}, {4100, 7}, {4300, 0}};
  PackInput in = ExeInput(image, relocs);
  in.key = 99;
  ASSERT_TRUE(UnpackProgram(PackProgram(in), u, &why)) << why;
  EXPECT_EQ(u.key, 99);
  EXPECT_EQ(u.image, image);
  EXPECT_EQ(u.relocs, relocs);
  Bytes exe = RebuildProgram(u);
  ExeHeader h = DecodeExeHeader(exe);
  // 28 header bytes and four 4-byte relocations make 44 bytes, rounded up to 3 paragraphs.
  EXPECT_EQ(h.headerParas, (4 * 4 + 43) / 16);
  EXPECT_EQ(h.relocOffset, 28);
  EXPECT_EQ(std::tie(h.ss, h.sp, h.ip, h.cs), std::tie(in.header.ss, in.header.sp, in.header.ip, in.header.cs));
  EXPECT_EQ(h.FileSize(), exe.size());
  EXPECT_EQ(Bytes(exe.begin() + h.headerParas * 16, exe.end()), image);
}

TEST(UnpackProgramTest, EveryChangedOrMissingByteIsDamage) {
  Bytes image = Text(2500);
  for (const PackInput& in : {ExeInput(image, {{2, 3}, {9, 0}}), ComInput(image)}) {
    Bytes file = PackProgram(in);
    Unpacked u;
    ASSERT_TRUE(UnpackProgram(file, u));
    for (std::size_t at = 32; at < file.size(); ++at) {
      if (at == 34 || at == 35) continue;  // literal key and program kind are not summed
      Bytes bad = file;
      bad[at] ^= 0x01;
      EXPECT_FALSE(UnpackProgram(bad, u)) << "flip at " << at;
    }
    for (std::size_t len = 0; len < file.size(); ++len) {
      EXPECT_FALSE(UnpackProgram(std::span(file).first(len), u)) << "cut at " << len;
    }
  }
}

TEST(PackProgramTest, ComStubCanSitUnderTheFirstPush) {
  // A .COM starts with a zero word pushed at PSP:FFFE, image offset FEFEh,
  // while the stub still runs: the stub's layout must allow for that (see
  // the stub tests). Such programs exist:
  int overlapping = 0;
  // Each step adds one paragraph of noise before the zeros, which moves the stub. One of 450 bytes
  // at FDF0h would end at FFB2h and so cover FEFEh.
  for (std::size_t noise = 28000; noise <= 32768; noise += 16) {
    Bytes com = Noise(noise, 4);
    com.resize(64000, 0);
    PackLayout layout;
    Bytes file = PackProgram(ComInput(com), &layout);
    const std::uint32_t stubStart = DecodeExeHeader(file).ss * 16u;
    if (stubStart <= 0xFEFF && stubStart + layout.stubSize > 0xFEFE) ++overlapping;
  }
  EXPECT_GT(overlapping, 0);
}

}  // namespace
}  // namespace krx::exepack
