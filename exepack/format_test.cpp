/*
 * Pins the stored format to exact bytes and codes, then checks that decoding gives the input back.
 * The fixed values matter because a round trip alone would still pass if encoder and decoder
 * changed in the same way. Many cases sit at edges such as page ends, full words, carries and the
 * longest codes.
 */
#include "exepack/format.h"

#include <gtest/gtest.h>

#include <string>

namespace krx::exepack {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ExeHeaderTest, GoldenBytesAndSizeFields) {
  ExeHeader h;
  h.SetFileSize(1000);
  h.relocCount = 3;
  h.headerParas = 2;
  h.minExtra = 0x10;
  h.maxExtra = 0xFFFF;
  h.ss = 0x20;
  h.sp = 0x200;
  h.ip = 0x0C;
  h.cs = 0x1234;
  h.relocOffset = 28;
  auto b = EncodeExeHeader(h);
  const Bytes want = {0x4D, 0x5A, 0xE8, 0x01, 0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 0x10, 0x00, 0xFF, 0xFF,
                      0x20, 0x00, 0x00, 0x02, 0x00, 0x00, 0x0C, 0x00, 0x34, 0x12, 0x1C, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(b.begin(), b.end()), want);
  ExeHeader back = DecodeExeHeader(b);
  EXPECT_EQ(back.cs, 0x1234);
  EXPECT_EQ(back.FileSize(), 1000u);

  // Sizes on both sides of a page end: 512 must give 1 page with lastPageBytes 0, 513 gives 2
  // pages and 1 byte.
  for (std::uint32_t size : {1u, 511u, 512u, 513u, 1024u, 614400u}) {
    SCOPED_TRACE(size);
    ExeHeader s;
    s.SetFileSize(size);
    EXPECT_LT(s.lastPageBytes, 512);
    EXPECT_EQ(s.FileSize(), size);
  }
}

TEST(BlockChecksumTest, EndAroundCarrySums) {
  EXPECT_EQ(BlockChecksum({}, 0x1234), 0);
  const Bytes ff2 = {0xFF, 0x02};
  // low: FF, then FF+02 = 101 -> 02; high: FF, then FF+02 = 101 -> 02.
  EXPECT_EQ(BlockChecksum(ff2, 0), 0x0202);
  const Bytes zero = {0};
  // low stays 17 and high becomes 5A + 17 = 71.
  EXPECT_EQ(BlockChecksum(zero, 0x5A17), 0x7117);
  // Order matters, unlike a plain sum.
  const Bytes ab = {1, 2}, ba = {2, 1};
  EXPECT_NE(BlockChecksum(ab), BlockChecksum(ba));
}

TEST(BitStreamTest, WordsAreReservedWhenThePreviousFills) {
  Bytes out;
  BitWriter w(out);
  w.PutBits(0xABCD, 16);
  w.PutByte(0x11);
  w.PutBit(1);
  w.Finish();
  // The sixteenth bit reserves the second word at offset 2, so the byte 0x11 lands at 4. The
  // single 1 bit is padded to 0x8000, stored low byte first.
  EXPECT_EQ(out, (Bytes{0xCD, 0xAB, 0x00, 0x80, 0x11}));

  BitReader r(out);
  EXPECT_EQ(r.GetBits(16), 0xABCDu);
  EXPECT_EQ(r.GetByte(), 0x11);
  EXPECT_EQ(r.GetBit(), 1u);
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.AtEnd());
  r.GetByte();
  EXPECT_TRUE(r.failed());
}

TEST(BitStreamTest, EmptyOrFullLastWordStillWritesAWord) {
  Bytes empty;
  BitWriter(empty).Finish();
  EXPECT_EQ(empty, (Bytes{0, 0}));
  Bytes full;
  BitWriter w(full);
  w.PutBits(0xFFFF, 16);
  w.Finish();
  // The reader loads a next word on taking the sixteenth bit; without the zero word that load
  // would set failed().
  EXPECT_EQ(full, (Bytes{0xFF, 0xFF, 0, 0}));
}

std::string CodeOf(RankSet set, unsigned rank) {
  // The code followed by a single 1 bit and zero padding.
  Bytes probe;
  BitWriter p(probe);
  PutRank(p, set, rank);
  // Makes zeros at a code's end distinct from padding: 00 is written as 001 and cut before the
  // last 1. Codes have at most 14 bits, so code and marker fit the 16 bits read.
  p.PutBit(1);  // end marker
  p.Finish();
  BitReader r(probe);
  std::string all;
  for (int i = 0; i < 16; ++i) all += static_cast<char>('0' + r.GetBit());
  std::size_t end = all.find_last_of('1');
  return all.substr(0, end);
}

TEST(RankCodeTest, FixedCodes) {
  const struct {
    RankSet set;
    unsigned rank;
    const char* code;
  } cases[] = {
      {RankSet::DISTANCE, 0, "00"},      {RankSet::DISTANCE, 1, "010"},    {RankSet::DISTANCE, 5, "110"},
      {RankSet::DISTANCE, 6, "1110"},    {RankSet::DISTANCE, 7, "1111"},   {RankSet::LENGTH, 0, "00"},
      {RankSet::LENGTH, 1, "01"},        {RankSet::LENGTH, 2, "100"},      {RankSet::LENGTH, 13, "1111110" "1"},
      {RankSet::LENGTH, 14, "11111110"}, {RankSet::LENGTH, 15, "11111111"}, {RankSet::RELOC, 0, "00"},
      {RankSet::RELOC, 2, "10"},         {RankSet::RELOC, 3, "110"},       {RankSet::RELOC, 14, "11111111111110"},
      {RankSet::RELOC, 15, "11111111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CodeOf(c.set, c.rank), c.code);
  }
  for (RankSet set : {RankSet::DISTANCE, RankSet::LENGTH, RankSet::RELOC}) {
    Bytes out;
    BitWriter w(out);
    // Codes written back to back show that GetRank takes exactly the bits of each one; a bit too
    // many or too few would shift the ranks after it.
    for (unsigned r = 0; r < RankCount(set); ++r) PutRank(w, set, r);
    w.Finish();
    BitReader rd(out);
    for (unsigned r = 0; r < RankCount(set); ++r) EXPECT_EQ(GetRank(rd, set), r);
    EXPECT_FALSE(rd.failed());
  }
}

TEST(RankSymbolsTest, MostUsedFirstTiesToLowerSymbolUnusedZero) {
  const std::uint32_t counts[8] = {0, 5, 9, 5, 0, 1, 0, 0};
  Ranking r = RankSymbols(counts);
  // Symbols 1 and 3 tie at 5, so 1 comes first. The four trailing zeros are unused ranks, not
  // symbol 0.
  EXPECT_EQ(r.symbolOfRank, (Bytes{2, 1, 3, 5, 0, 0, 0, 0}));
  EXPECT_EQ(r.rankOf[2], 0);
  EXPECT_EQ(r.rankOf[3], 2);
  EXPECT_EQ(r.rankOf[5], 3);
}

}  // namespace
}  // namespace krx::exepack
