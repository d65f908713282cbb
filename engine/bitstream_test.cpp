/*
 * Checks bit packing, run coding and the code-length section by writing to memory and reading
 * back, with exact bytes where the layout itself matters. Random cases use fixed seeds, so a
 * failure repeats. Each stream is flushed before it is looked at, because the last bits and bytes
 * reach memory only then.
 */
#include "engine/bitstream.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/testutil.h"

namespace krx::engine {
namespace {

using namespace krx::engine::testing;

TEST(BitWriter, FillsLittleEndianWordsFromTheTop) {
  Bytes out;
  std::vector<uint16_t> pieces;
  WriteFn write = MemWriter{&out, &pieces};
  {
    // The first word is 0xAABC and goes out low byte first; the last four bits, 1101, are padded
    // to 0xD000.
    BitWriter w(write);
    w.PutBits(1, 1);
    w.PutBits(0x2, 3);       // 010
    w.PutBits(0xABCD, 16);   // straddles into the second word
    w.FlushBits();
  }
  // Bits: 1 010 1010 1011 1100 | 1101 0000 0000 0000
  EXPECT_EQ(out, (Bytes{0xBC, 0xAA, 0x00, 0xD0}));
  EXPECT_EQ(pieces, (std::vector<uint16_t>{4}));

  out.clear();
  {
    BitWriter w(write);
    // One bit is padded to a whole word, so even this takes two bytes.
    w.PutBits(0, 1);  // the empty stream
    w.FlushBits();
  }
  EXPECT_EQ(out, (Bytes{0, 0}));
}

TEST(BitWriter, HandsOverFullBuffersOf2048Bytes) {
  Bytes out;
  std::vector<uint16_t> pieces;
  WriteFn write = MemWriter{&out, &pieces};
  BitWriter w(write);
  // 2500 words are 5000 bytes: two full buffers and 904 bytes left for FlushBits.
  for (int i = 0; i < 2500; ++i) w.PutBits(static_cast<uint32_t>(i), 16);
  w.FlushBits();
  EXPECT_EQ(pieces, (std::vector<uint16_t>{2048, 2048, 904}));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 1);
}

TEST(BitReader, ReadsBackAnyWidthsThroughTinyPieces) {
  std::mt19937 rng(77);
  std::vector<std::pair<uint32_t, int>> values;
  for (int i = 0; i < 5000; ++i) {
    int n = 1 + static_cast<int>(rng() % 16);
    values.push_back({rng() & ((1u << n) - 1), n});
  }
  Bytes stream;
  WriteFn write = MemWriter{&stream};
  {
    BitWriter w(write);
    for (auto [v, n] : values) w.PutBits(v, n);
    w.FlushBits();
  }
  // Pieces of 1 and 3 bytes make SlowWord join many short reads; 1024 can fill the buffer in one.
  for (uint16_t piece : {uint16_t{1}, uint16_t{3}, uint16_t{1024}}) {
    MemReader r{&stream, 0, piece};
    ReadFn read = std::ref(r);
    uint8_t buffer[READER_BUFFER_BYTES];
    BitReader in(read, buffer);
    for (auto [v, n] : values) ASSERT_EQ(in.GetBits(n), v);
    // Fill may already hold zero words from past the end, but they count only once consumed; the
    // 640 bits read next do that.
    EXPECT_FALSE(in.Overrun());
    for (int i = 0; i < 40; ++i) in.GetBits(16);
    EXPECT_TRUE(in.Overrun());
  }
}

TEST(RunCode, RunsOfSevenOrMoreBecomeRepeats) {
  struct Case {
    Bytes symbols;
    Bytes items;
  };
  // 6 is the longest run left as it is, 7 the shortest repeated, 20 the longest, and 27 splits
  // into 20 and 7. In the last case the 1 after 14 is the count 7 - 6, the next 1 a symbol.
  std::vector<Case> cases = {
      {Bytes(6, 3), Bytes(6, 3)},
      {Bytes(7, 3), {3, 14, 1}},
      {Bytes(20, 5), {5, 14, 14}},  // a count of 14 is 19 copies, not a repeat
      {Bytes(27, 0), {0, 14, 14, 0, 14, 1}},
      {{1, 2, 2, 2, 2, 2, 2, 2, 1}, {1, 2, 14, 1, 1}},
  };
  for (const auto& c : cases) {
    uint8_t items[64];
    int n = RunCode(c.symbols.data(), static_cast<int>(c.symbols.size()), items);
    EXPECT_EQ(Bytes(items, items + n), c.items);
  }
}

// Writes one code-length section after previous and reads it back.
CodeLengths SectionRoundTrip(const CodeLengths& lengths, const CodeLengths& previous,
                             Bytes* stream = nullptr) {
  Bytes out;
  WriteFn write = MemWriter{&out};
  // Writer and reader each start from their own copy of previous, so the reader learns the new
  // lengths from the bytes alone.
  CodeLengths prevWrite = previous;
  {
    BitWriter w(write);
    WriteCodeLengths(w, lengths, false, prevWrite);
    w.FlushBits();
  }
  EXPECT_EQ(prevWrite, lengths);
  MemReader r{&out};
  ReadFn read = std::ref(r);
  uint8_t buffer[READER_BUFFER_BYTES];
  BitReader in(read, buffer);
  std::vector<DecodeEntry> table(DECODE_ENTRIES);
  CodeLengths prevRead = previous;
  EXPECT_TRUE(ReadCodeLengths(in, prevRead, table.data()));
  if (stream) *stream = out;
  return prevRead;
}

TEST(CodeLengthSection, RoundTripsAgainstAnyPreviousLengths) {
  std::mt19937 rng(9);
  CodeLengths previous = DefaultCodeLengths();
  // Each block is coded against the one before; block 0 repeats the defaults.
  for (int block = 0; block < 50; ++block) {
    CodeLengths lengths{};
    for (int i = 0; i < ALL_SYMBOLS; ++i)
      lengths[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : 1 + rng() % 13);
    if (block % 5 == 0) lengths = previous;  // everything unchanged: long runs
    EXPECT_EQ(SectionRoundTrip(lengths, previous), lengths);
    previous = lengths;
  }
}

TEST(CodeLengthSection, SendsOnlyTheControlEntriesInUse) {
  CodeLengths lengths{};
  for (int i = 32; i < 128; ++i) lengths[i] = 8;
  // 12 is left out: it is sent all the same, with length 0, and sets no flag.
  lengths[9] = lengths[10] = lengths[13] = 7;
  for (int i = 256; i < ALL_SYMBOLS; ++i) lengths[i] = 9;
  Bytes stream;
  CodeLengths back = SectionRoundTrip(lengths, DefaultCodeLengths(), &stream);
  EXPECT_EQ(back, lengths);
  // Bit 1 (lengths follow), then F = 00: no other control byte, none above 127.
  EXPECT_EQ(stream[1] >> 5, 0b100);
  EXPECT_EQ(back[200], 0);
  EXPECT_EQ(back[0], 0);

  // Entry 1 sets the low bit of F and entry 130 the high one.
  lengths[1] = 5;
  lengths[130] = 6;
  SectionRoundTrip(lengths, DefaultCodeLengths(), &stream);
  EXPECT_EQ(stream[1] >> 5, 0b111);
}

TEST(CodeLengthSection, DefaultsAreOneBit) {
  Bytes out;
  WriteFn write = MemWriter{&out};
  // Starts at zero, so that the last check shows the call filled in the defaults.
  CodeLengths previous{};
  BitWriter w(write);
  WriteCodeLengths(w, DefaultCodeLengths(), true, previous);
  w.FlushBits();
  EXPECT_EQ(out, (Bytes{0, 0}));
  EXPECT_EQ(previous, DefaultCodeLengths());
}

}  // namespace
}  // namespace krx::engine
