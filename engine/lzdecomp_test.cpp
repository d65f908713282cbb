// The decoder on streams written token by token, so each edge of the
// format is reached on purpose.
#include "engine/lzdecomp.h"

#include <gtest/gtest.h>

#include "engine/testutil.h"

namespace krx::engine {
namespace {

using namespace krx::engine::testing;

struct Token {
  uint32_t literalOrDistance;  // < 256 with length 0: a literal
  uint32_t length = 0;
};

// Writes blocks of tokens, each closed by the end marker; lengths from the
// tokens' counts, or the defaults.
Bytes Encode(const std::vector<std::vector<Token>>& blocks, bool defaults) {
  Bytes out;
  WriteFn write = MemWriter{&out};
  BitWriter w(write);
  CodeLengths previous = DefaultCodeLengths();
  for (auto tokens : blocks) {
    tokens.push_back({END_OF_BLOCK_DISTANCE, 3});
    uint32_t mainCount[MAIN_SYMBOLS] = {};
    uint32_t lengthCount[LENGTH_SYMBOLS] = {};
    for (const Token& t : tokens) {
      if (t.length == 0) {
        ++mainCount[t.literalOrDistance];
      } else {
        ++mainCount[DistanceSlot(t.literalOrDistance).slot];
        ++lengthCount[LengthSymbol(t.length).symbol];
      }
    }
    CodeLengths lengths = DefaultCodeLengths();
    if (!defaults) {
      BuildCodeLengths(mainCount, MAIN_SYMBOLS, 13, lengths.data());
      BuildCodeLengths(lengthCount, LENGTH_SYMBOLS, 13, lengths.data() + MAIN_SYMBOLS);
    }
    w.PutBits(1, 1);
    WriteCodeLengths(w, lengths, defaults, previous);
    uint16_t codes[ALL_SYMBOLS];
    AssignCodes(lengths.data(), MAIN_SYMBOLS, codes);
    AssignCodes(lengths.data() + MAIN_SYMBOLS, LENGTH_SYMBOLS, codes + MAIN_SYMBOLS);
    for (const Token& t : tokens) {
      if (t.length == 0) {
        w.PutBits(codes[t.literalOrDistance], lengths[t.literalOrDistance]);
        continue;
      }
      SlotCode s = DistanceSlot(t.literalOrDistance);
      w.PutBits(codes[s.slot], lengths[s.slot]);
      if (s.extraBits) w.PutBits(s.extra, s.extraBits);
      LengthCode l = LengthSymbol(t.length);
      w.PutBits(codes[MAIN_SYMBOLS + l.symbol], lengths[MAIN_SYMBOLS + l.symbol]);
      if (l.extraBits) w.PutBits(l.extra, l.extraBits);
    }
  }
  w.PutBits(0, 1);
  w.FlushBits();
  return out;
}

struct Decoded {
  Bytes data;
  std::vector<uint16_t> pieces;
  uint16_t checksum;
};

Decoded Decode(const Bytes& stream, const Bytes& master, uint32_t expected = 100000000,
               uint64_t masterTag = 0) {
  Decoded d;
  MemReader r{&stream};
  XorChecksum sum;
  LzDecode(master, std::ref(r), MemWriter{&d.data, &d.pieces}, expected, sum, masterTag);
  d.checksum = ChecksumResult(sum);
  return d;
}

Bytes Literals(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<Token> LiteralTokens(const Bytes& b) {
  std::vector<Token> t;
  for (uint8_t c : b) t.push_back({c});
  return t;
}

TEST(LzDecode, EmptyStreamWritesNothing) {
  Decoded d = Decode({0, 0}, Bytes(512, 0));
  EXPECT_TRUE(d.data.empty());
  EXPECT_TRUE(d.pieces.empty());
  EXPECT_EQ(d.checksum, 0xA55A);
}

TEST(LzDecode, BlocksWithSentAndDefaultLengths) {
  for (bool defaults : {true, false}) {
    std::vector<Token> t = LiteralTokens(Literals("abcabc"));
    t.push_back({3, 9});                 // "abcabcabc"
    t.push_back({1, 3});                 // "ccc"
    t.push_back({512 + 2, 4});           // reaches into the 512-byte master
    Decoded d = Decode(Encode({t, LiteralTokens(Literals("xyz"))}, defaults), Bytes(512, 'm'));
    EXPECT_EQ(d.data, Literals("abcabcabcabcabc" "ccc" "mmmm" "xyz"));
    EXPECT_EQ(d.checksum, ChecksumOf(d.data.data(), d.data.size()));
  }
}

TEST(LzDecode, LongestMatchFillsARunAndCrossesTheHalf) {
  Bytes master(512, 0);
  std::vector<Token> t = {{'q'}, {1, 32760}, {1, 32760}, {'e'}};
  Decoded d = Decode(Encode({t}, false), master);
  ASSERT_EQ(d.data.size(), 1u + 2 * 32760 + 1);
  EXPECT_EQ(d.data.front(), 'q');
  EXPECT_EQ(d.data[65520], 'q');
  EXPECT_EQ(d.data.back(), 'e');
  // Halves end at window positions 32768 and 65536, less the master.
  EXPECT_EQ(d.pieces[0], 32768 - 512);
  EXPECT_EQ(d.pieces[1], 32768);
}

TEST(LzDecode, MastersOfAnySizeSkipTheirOwnBytes) {
  for (uint32_t size : {512u, 32256u, 32768u, 33280u, 49152u, 62976u}) {
    SCOPED_TRACE(size);
    Bytes master = RandomBytes(size, size);
    // Copies the master's first and last bytes, then a run up to beyond
    // the window's end.
    std::vector<Token> t = {{size, 40}, {1, 30000}, {1, 30000}, {'z'}, {7, 3}};
    Decoded d = Decode(Encode({t}, false), master);
    ASSERT_EQ(d.data.size(), 40u + 60000 + 1 + 3);
    EXPECT_TRUE(std::equal(master.begin(), master.begin() + 40, d.data.begin()));
    EXPECT_EQ(d.data[60039], master[39]);
    EXPECT_EQ(d.data[60040], 'z');
    EXPECT_EQ(d.data[60043], d.data[60036]);
    EXPECT_EQ(d.pieces[0], size < 32768 ? 32768 - size : 65536 - size);
  }
}

TEST(LzDecode, OutputEndingOnAHalfBoundaryWritesNoEmptyPiece) {
  Bytes master(512, 0);
  std::vector<Token> t = {{'a'}, {1, 32768 - 512 - 1}};
  Decoded d = Decode(Encode({t}, false), master);
  EXPECT_EQ(d.data.size(), 32768u - 512);
  EXPECT_EQ(d.pieces, (std::vector<uint16_t>{32768 - 512}));
}

TEST(LzDecode, ExpectedLengthCutsTheOutput) {
  Bytes master(512, 0);
  std::vector<Token> t = {{'a'}, {1, 32760}, {1, 32760}, {'b'}};
  Bytes stream = Encode({t}, false);
  for (uint32_t expected : {0u, 1u, 1000u, 32256u, 32257u, 65521u, 65522u}) {
    Decoded d = Decode(stream, master, expected);
    EXPECT_EQ(d.data.size(), std::min<uint32_t>(expected, 65522));
    EXPECT_EQ(d.checksum, ChecksumOf(d.data.data(), d.data.size()));
  }
}

TEST(LzDecode, DistancesPastTheOldestByteReadAheadOfTheOutput) {
  // Beyond 64,000 only damaged streams go; the copy must still act byte by
  // byte on the ring (here the source runs just ahead of the output).
  Bytes master(512, 0);
  for (uint32_t dist : {65535u, 65530u, 65521u}) {
    std::vector<Token> t = {{'a'}, {dist, 40}};
    Decoded d = Decode(Encode({t}, false), master);
    Bytes want(41, 0);
    want[0] = 'a';
    EXPECT_EQ(d.data, want) << dist;
  }
}

TEST(LzDecode, KeptWindowReadsAsAFreshOneAboveTheOutput) {
  // The first stream fills the window up to 65,112 without coming round;
  // the second reaches above its own output, where a fresh window is zero.
  Bytes master(512, 0);
  const Bytes first = RandomBytes(64600, 3);
  std::vector<Token> reach = {{'a'}, {1000, 40}};
  Bytes want(41, 0);
  want[0] = 'a';
  for (uint64_t tag : {uint64_t{0}, uint64_t{77}}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(Decode(Encode({LiteralTokens(first)}, false), master, 100000000, tag).data, first);
    EXPECT_EQ(Decode(Encode({reach}, false), master, 100000000, tag).data, want);
  }
  // Output that came round over the master leaves nothing to trust.
  const Bytes round = RandomBytes(70000, 4);
  EXPECT_EQ(Decode(Encode({LiteralTokens(round)}, false), master, 100000000, 77).data, round);
  EXPECT_EQ(Decode(Encode({{{'b'}, {600, 30}}}, false), master, 100000000, 77).data,
            (Bytes{'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0}));
}

TEST(LzDecode, DamageEndsTheStreamInsideTheTables) {
  Bytes master(512, 0);
  Bytes good = Encode({LiteralTokens(RandomBytes(3000, 1)), {{1, 200}}}, false);
  Bytes full = Decode(good, master).data;
  // Cut streams end soon after their data does (a few tokens decoded from
  // missing bits at most), well before the expected length.
  for (size_t cut : {size_t{2}, size_t{10}, good.size() / 2, good.size() - 2}) {
    Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
    Decoded d = Decode(part, master);
    EXPECT_LE(d.data.size(), full.size() + 5 * 35482) << "cut " << cut;
    size_t same = std::min(d.data.size(), full.size());
    EXPECT_TRUE(std::equal(d.data.begin(), d.data.begin() + static_cast<long>(same / 2), full.begin()));
  }
  Decoded zeros = Decode(Bytes(4000, 0xFF), master, 100000000);
  EXPECT_LT(zeros.data.size(), 100000000u);
  // Default lengths leave codes unused: a stream that lands there ends.
  // (Bits 1, 0, then ones: the top of the main code's space.)
  Bytes unused = {0xFF, 0xBF, 0xFF, 0xFF};
  EXPECT_TRUE(Decode(unused, master).data.empty());
}

}  // namespace
}  // namespace krx::engine
