/*
 * Checks both coders by coding data and decoding it back, then by giving the decoders altered
 * blocks. Inputs come from generators with fixed seeds, so a failure repeats. RoundTrip keeps one
 * coder and one output across all chunks, as matches into earlier chunks require; Decoded does the
 * same job for relocation lists. Tests that look into a block rely on its layout: in a chunk the
 * byte count is at 28 and the stream at 30, and in a relocation block the first group count is at
 * 22.
 */
#include "exepack/coder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "exepack/format.h"

namespace krx::exepack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeated words give plenty of matches. The last word may be cut to reach exactly n bytes.
Bytes Text(std::size_t n, unsigned seed) {
  static const char* words[] = {"mov ", "ax, ", "int ", "21h\r\n", "call ", "far ", "segment ", "data "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 8];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

Bytes Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Codes the data chunk by chunk and decodes it back.
Bytes RoundTrip(const Bytes& data, unsigned effort, std::uint8_t key, std::vector<Token>* all = nullptr) {
  ChunkCoder coder(effort);
  Bytes out;
  for (std::size_t at = 0; at < data.size(); at += CHUNK_SIZE) {
    std::size_t n = std::min(CHUNK_SIZE, data.size() - at);
    std::vector<Token> tokens = coder.Parse(data, at, n);
    if (all) all->insert(all->end(), tokens.begin(), tokens.end());
    Bytes block = EncodeChunk(tokens, static_cast<std::uint16_t>(n), key);
    std::string why;
    // EXPECT rather than ASSERT, which gtest allows only in functions returning void.
    EXPECT_TRUE(DecodeChunk(block, key, out, &why)) << why << " at " << at;
  }
  return out;
}

TEST(ChunkCoderTest, RoundTripsOverKindsOfData) {
  Bytes mixed = Text(50000, 1);
  Bytes noise = Noise(30000, 2);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  // The 120,000 bytes change kind inside chunks: text turns to noise at 50,000, in the second
  // chunk, and noise to zeros at 80,000, in the third.
  mixed.insert(mixed.end(), 40000, 0);
  Bytes repeat = Text(3000, 3);
  for (int i = 0; i < 5; ++i) repeat.insert(repeat.end(), repeat.begin(), repeat.begin() + 3000);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"zeros", Bytes(100000, 0)}, {"text", Text(70000, 4)},  {"noise", Noise(40000, 5)},
      {"mixed", mixed},            {"repeats", repeat},       {"one byte", Bytes{7}},
      {"exact chunk", Text(CHUNK_SIZE, 6)},
  };
  for (const auto& c : cases) {
    for (unsigned effort : {0u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " effort " + std::to_string(effort));
      std::vector<Token> tokens;
      EXPECT_EQ(RoundTrip(c.data, effort, 0, &tokens), c.data);
      for (const Token& t : tokens) {
        if (t.length == 0) continue;
        EXPECT_GE(t.length, 2);
        EXPECT_LE(t.distance, 32767);
        // A 2-byte match is stored with a one-byte distance, so 256 or more could not be written.
        if (t.length == 2) {
          EXPECT_LT(t.distance, 256);
        }
      }
    }
  }
  EXPECT_EQ(RoundTrip(Text(40000, 7), 0, 0x9C), Text(40000, 7));  // with a literal key
}

TEST(ChunkCoderTest, MatchesReachIntoThePreviousChunk) {
  Bytes data = Noise(CHUNK_SIZE, 8);
  Bytes copy(data.begin() + 1000, data.begin() + 21000);  // 31,768 bytes back
  data.insert(data.end(), copy.begin(), copy.end());
  std::vector<Token> tokens;
  EXPECT_EQ(RoundTrip(data, 0, 0, &tokens), data);
  std::size_t literals = 0;
  for (const Token& t : tokens) literals += t.length == 0;
  // Without matches into the first chunk, the 20,000 copied bytes would add about as many
  // literals.
  EXPECT_LT(literals, CHUNK_SIZE + 200);  // the copy costs few literals
}

TEST(ChunkCoderTest, LongerMatchAtNextPositionSupersedes) {
  // At 'x' the best match is "xab" (3 bytes); one byte later "abcdefgh" is longer.
  std::string s = "xab...abcdefgh...xabcdefgh";
  Bytes data(s.begin(), s.end());
  ChunkCoder coder;
  std::vector<Token> tokens = coder.Parse(data, 0, data.size());
  ASSERT_GE(tokens.size(), 2u);
  // The 'x' at 17 could start a match of 3 at distance 17, but the search at 18 finds 8 bytes at
  // distance 12, so the tokens end with a literal and that match.
  const Token& last = tokens.back();
  EXPECT_EQ(last.length, 8);
  EXPECT_EQ(tokens[tokens.size() - 2].length, 0);
  EXPECT_EQ(tokens[tokens.size() - 2].literal, 'x');
}

// Drops the checksum and length words, the 8 + 16 symbol bytes and the byte count: 4 + 24 + 2 =
// 30.
Bytes Body(const Bytes& block) { return Bytes(block.begin() + 30, block.end()); }

TEST(EncodeChunkTest, LengthSeventeenIsSymbolFifteenWithFourZeroBits) {
  const Token tokens[] = {{0, 0, 'a'}, {17, 1, 0}};
  Bytes block = EncodeChunk(tokens, 18, 0);
  // flag 0 | flag 1, rank 0 "00", bit 0, "0000", class rank 0 "00" | end flag 1
  // = 0100 0000 0001 0000 = 4010h; then the literal and the distance byte.
  EXPECT_EQ(Body(block), (Bytes{0x10, 0x40, 'a', 0x01}));
  EXPECT_EQ(block[12], 15);  // length symbol of rank 0
  EXPECT_EQ(GetU16(block, 28), 18);
  Bytes out;
  // Distance 1 with length 17 copies bytes it has just written, stretching one 'a' to 18.
  ASSERT_TRUE(DecodeChunk(block, 0, out));
  EXPECT_EQ(out, Bytes(18, 'a'));
}

// The lengths sit on both sides of each change of form: 16 and 17 (symbol 14 or 15), 32 and 33 (4
// bits or a byte), 271 and 272 (a byte or the escape with a word). The distances do the same for
// classes 0, 1 and 2, and 32767 reaches the first byte of history.
TEST(EncodeChunkTest, LengthAndDistanceBoundariesRoundTrip) {
  Bytes history = Noise(32767, 9);
  for (unsigned length : {2u, 3u, 16u, 17u, 32u, 33u, 271u, 272u, 5000u}) {
    for (unsigned distance : {1u, 255u, 256u, 511u, 512u, 4096u, 32767u}) {
      if (length == 2 && distance >= 256) continue;
      SCOPED_TRACE(std::to_string(length) + "@" + std::to_string(distance));
      Bytes out = history;
      Bytes want = history;
      for (unsigned i = 0; i < length; ++i) want.push_back(want[want.size() - distance]);
      const Token tokens[] = {{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance), 0},
                              {0, 0, 0x5C}};
      want.push_back(0x5C);  // the chunk ends in a literal
      Bytes block = EncodeChunk(tokens, static_cast<std::uint16_t>(length + 1), 0);
      std::string why;
      ASSERT_TRUE(DecodeChunk(block, 0, out, &why)) << why;
      EXPECT_EQ(out, want);
    }
  }
}

TEST(DecodeChunkTest, RejectsDamage) {
  Bytes data = Text(5000, 10);
  ChunkCoder coder;
  Bytes good = EncodeChunk(coder.Parse(data, 0, data.size()), static_cast<std::uint16_t>(data.size()), 0);
  // Recomputes the checksum, so that the decoder gets past it and has to catch the changed field
  // itself.
  auto refit = [](Bytes b) {
    PutU16(b, 0, BlockChecksum(std::span(b).subspan(2)));
    return b;
  };
  Bytes zeroCount = good, bigCount = good, shortCount = good, flipped = good, extra = good;
  PutU16(zeroCount, 28, 0);
  PutU16(bigCount, 28, 32769);
  PutU16(shortCount, 28, 4000);
  flipped[200] ^= 1;
  extra.push_back(0);
  // With the length field corrected too, only the end of the stream can give the extra byte away.
  PutU16(extra, 2, static_cast<std::uint16_t>(extra.size() - 2));
  const struct {
    const char* name;
    Bytes block;
  } cases[] = {
      {"checksum", flipped},
      {"zero count", refit(zeroCount)},
      {"count too big", refit(bigCount)},
      {"count too small", refit(shortCount)},
      {"trailing byte", refit(extra)},
      {"truncated", Bytes(good.begin(), good.begin() + 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(DecodeChunk(c.block, 0, out));
  }
  // A first match may not reach before the start of the output.
  const Token far[] = {{0, 0, 1}, {3, 2, 0}};
  Bytes out;
  // The byte count of 4 agrees with the tokens; what fails is distance 2 with one byte written.
  EXPECT_FALSE(DecodeChunk(EncodeChunk(far, 4, 0), 0, out));
}

std::vector<Reloc> Decoded(const std::vector<Reloc>& relocs) {
  Bytes block = EncodeRelocs(relocs);
  std::vector<Reloc> back;
  std::string why;
  EXPECT_TRUE(DecodeRelocs(block, relocs.size(), back, &why)) << why;
  return back;
}

TEST(RelocTest, NormaliseSortAndDuplicates) {
  Bytes table;
  for (auto [off, seg] : {std::pair{0x23, 1}, {0x05, 0}, {0x20, 0x1000}}) {
    AppendU16(table, static_cast<std::uint16_t>(off));
    AppendU16(table, static_cast<std::uint16_t>(seg));
  }
  std::vector<Reloc> out;
  ASSERT_TRUE(NormaliseRelocs(table, 3, out, nullptr));
  EXPECT_EQ(out, (std::vector<Reloc>{{0, 5}, {3, 3}, {0x1002, 0}}));
  AppendU16(table, 0x33);  // 0000:0033 is 0001:0023 again
  AppendU16(table, 0);
  Reloc dup;
  EXPECT_FALSE(NormaliseRelocs(table, 4, out, &dup));
  EXPECT_EQ(dup, (Reloc{3, 3}));
}

TEST(RelocTest, GroupsSplitPast4094Paragraphs) {
  // One group: the count word follows the 16 class bytes and the first bit word.
  std::vector<Reloc> near = {{10, 2}, {10 + 4094, 15}};
  // The second entry lies at group offset 4094 * 16 + 15 = 65,519, the largest a group can hold.
  EXPECT_EQ(GetU16(EncodeRelocs(near), 22), 2);
  EXPECT_EQ(Decoded(near), near);
  std::vector<Reloc> apart = {{10, 2}, {10 + 4095, 0}};
  EXPECT_EQ(GetU16(EncodeRelocs(apart), 22), 1);
  EXPECT_EQ(Decoded(apart), apart);

  std::vector<Reloc> many;
  std::mt19937 rng(11);
  std::uint32_t linear = 0;
  for (int i = 0; i < 3000; ++i) {
    // A step of at least 1 keeps the entries sorted and distinct, as EncodeRelocs requires; one
    // step in fifty may be large enough to force a new group.
    linear += 1 + rng() % (i % 50 == 0 ? 200000 : 300);
    many.push_back({linear / 16, static_cast<std::uint16_t>(linear % 16)});
    // The first paragraph of a group is written as one word, so the list stops before passing
    // FFFFh.
    if (many.back().paragraph > 0xFFFF) {
      many.pop_back();
      break;
    }
  }
  EXPECT_EQ(Decoded(many), many);
}

TEST(RelocTest, DecodeRejectsWrongCountAndDamage) {
  std::vector<Reloc> relocs = {{1, 2}, {5, 6}, {9, 1}};
  Bytes block = EncodeRelocs(relocs);
  std::vector<Reloc> out;
  // With 2 expected, the group count of 3 is refused at once; with 4, the stream decodes and the
  // final total differs.
  EXPECT_FALSE(DecodeRelocs(block, 2, out));
  EXPECT_FALSE(DecodeRelocs(block, 4, out));
  Bytes bad = block;
  bad.back() ^= 0x40;
  EXPECT_FALSE(DecodeRelocs(bad, 3, out));
}

}  // namespace
}  // namespace krx::exepack
