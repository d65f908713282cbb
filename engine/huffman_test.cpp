/*
 * Tests for the Huffman code: lengths built from counts, the limiting step on its own, the
 * transition tables, the default lengths, canonical codes and the decode table. Most length checks
 * go through a Kraft sum, which equals 2^maxLength exactly when the code is complete. The random
 * test goes through BuildCodeLengths and so limits real trees, while hand-made length sets reach
 * the repair in LimitCodeLengths. The canonical test chains lengths, codes and decode table, so an
 * ordering mismatch between AssignCodes and BuildDecodeTable shows up there.
 */
#include "engine/huffman.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace krx::engine {
namespace {

// Kraft sum in units of 2^-maxLength; a complete code gives 2^maxLength.
uint64_t KraftSum(const uint8_t* lengths, int n, int maxLength) {
  uint64_t s = 0;
  for (int i = 0; i < n; ++i)
    if (lengths[i]) s += uint64_t{1} << (maxLength - lengths[i]);
  return s;
}

// A sum below the target leaves lookahead values without a code, and one above it makes codes
// overlap. For example, 1, 2, 3, 3 at limit 7 gives 64 + 32 + 16 + 16 = 128.
void ExpectCompleteWithin(const std::vector<uint8_t>& lengths, int maxLength) {
  for (uint8_t l : lengths) EXPECT_LE(l, maxLength);
  EXPECT_EQ(KraftSum(lengths.data(), static_cast<int>(lengths.size()), maxLength),
            uint64_t{1} << maxLength);
}

TEST(BuildCodeLengths, FewerThanTwoSymbolsGetTwoOneBitCodes) {
  struct Case {
    int n;
    int used;  // -1: none
    int first, second;
  };
  // The partner symbol is (used + 1) % n, so 315 of 316 wraps round to 0. With no counts at all,
  // symbols 0 and 1 get the codes.
  for (Case c : {Case{316, 65, 65, 66}, Case{316, 315, 315, 0}, Case{28, 0, 0, 1},
                 Case{15, -1, 0, 1}}) {
    std::vector<uint32_t> counts(c.n, 0);
    if (c.used >= 0) counts[c.used] = 9;
    std::vector<uint8_t> lengths(c.n);
    BuildCodeLengths(counts.data(), c.n, 13, lengths.data());
    for (int i = 0; i < c.n; ++i)
      EXPECT_EQ(lengths[i], (i == c.first || i == c.second) ? 1 : 0) << "n " << c.n << " i " << i;
  }
}

TEST(BuildCodeLengths, TieBreaksFollowTheHeapOrder) {
  // Equal counts: the heap order decides the shape; a pinned result keeps
  // encoders on both sides in step.
  uint32_t counts[5] = {1, 1, 1, 1, 1};
  uint8_t lengths[5];
  BuildCodeLengths(counts, 5, 13, lengths);
  std::vector<uint8_t> got(lengths, lengths + 5);
  EXPECT_EQ(KraftSum(lengths, 5, 13), 8192u);
  // Symbols 2 and 0 merge first, then 1 and 4, then 3 joins the pair 1 and 4, which puts 1 and 4
  // at depth 3. Changing the equal-count rule in SiftDown can move the longer codes to other
  // symbols while the sum stays right.
  EXPECT_EQ(got, (std::vector<uint8_t>{2, 3, 2, 2, 3}));
}

TEST(BuildCodeLengths, DeepTreesAreLimitedByTheExactWalk) {
  std::mt19937 rng(4242);
  printf("seed 4242\n");
  struct Shape {
    int n, maxLength;
  };
  for (Shape sh : {Shape{316, 13}, Shape{28, 13}, Shape{15, 7}}) {
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint32_t> counts(sh.n);
      int kind = trial % 3;
      for (int i = 0; i < sh.n; ++i) {
        if (kind == 0) {
          // Fibonacci-like counts give the deepest trees.
          counts[i] = i < 2 ? 1 : std::min<uint32_t>(counts[i - 1] + counts[i - 2], 1u << 28);
        } else if (kind == 1) {
          counts[i] = rng() % 3 == 0 ? 0 : 1u << (rng() % 20);
        } else {
          counts[i] = rng() % 1000;
        }
      }
      std::shuffle(counts.begin(), counts.end(), rng);
      std::vector<uint8_t> lengths(sh.n);
      BuildCodeLengths(counts.data(), sh.n, sh.maxLength, lengths.data());
      ExpectCompleteWithin(lengths, sh.maxLength);
      // Limiting may change a length but must not drop a symbol or add one. This holds only with
      // two or more nonzero counts, since below that BuildCodeLengths gives codes to unused
      // symbols too.
      for (int i = 0; i < sh.n; ++i) EXPECT_EQ(lengths[i] != 0, counts[i] != 0);
    }
  }
}

TEST(LimitCodeLengths, StatesTheWalkCannotLeaveEndInACompleteCode) {
  // Lengths built to drive the limiter where no tree leads: no length
  // below D holding symbols; a walk over k running past the limit.
  struct Case {
    std::vector<uint8_t> lengths;
    int maxLength;
  };
  std::vector<Case> cases;
  cases.push_back({std::vector<uint8_t>(316, 14), 13});
  // Cut to 1, 1, 13, the sum is 8193. The walk moves symbol 0 to length 2, then runs past 13
  // looking for codes to shorten, and the repair ends at 2, 1, 2.
  cases.push_back({{1, 1, 14}, 13});
  cases.push_back({{1, 9, 9, 9, 0, 9}, 7});
  cases.push_back({{2, 2, 2, 8, 8, 8, 8, 8, 8}, 7});
  for (auto& c : cases) {
    std::vector<uint8_t> lengths = c.lengths;
    bool exact = LimitCodeLengths(lengths.data(), static_cast<int>(lengths.size()), c.maxLength);
    EXPECT_FALSE(exact);
    ExpectCompleteWithin(lengths, c.maxLength);
    for (size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(lengths[i] != 0, c.lengths[i] != 0);
  }
}

TEST(LimitCodeLengths, LeavesCodesWithinTheLimitAsTheyAre) {
  std::vector<uint8_t> lengths = {1, 2, 3, 3};
  EXPECT_TRUE(LimitCodeLengths(lengths.data(), 4, 7));
  EXPECT_EQ(lengths, (std::vector<uint8_t>{1, 2, 3, 3}));
}

TEST(Transitions, RowsArePermutationsAndEncodeInvertsDecode) {
  for (int p = 0; p < 14; ++p) {
    std::vector<bool> seen(14);
    for (int t = 0; t < 14; ++t) {
      int len = TransitionDecode(p, t);
      EXPECT_FALSE(seen[len]);
      seen[len] = true;
      EXPECT_EQ(TransitionEncode(p, len), t);
    }
    EXPECT_EQ(TransitionDecode(p, 0), p);  // 0 always means unchanged
  }
  EXPECT_EQ(TransitionDecode(0, 1), 13);
  EXPECT_EQ(TransitionDecode(7, 13), 0);
  EXPECT_EQ(TransitionDecode(8, 12), 0);
  EXPECT_EQ(TransitionDecode(13, 2), 0);
  EXPECT_EQ(TransitionDecode(5, 7), 1);
}

TEST(DefaultCodeLengths, LengthsCompleteMainLeavesFourOf512) {
  const CodeLengths& d = DefaultCodeLengths();
  // The 64 missing units are the share of one 7-bit code, so the top 64 lookahead values decode to
  // no symbol.
  EXPECT_EQ(KraftSum(d.data(), MAIN_SYMBOLS, 13), 8192u - 64u);
  EXPECT_EQ(KraftSum(d.data() + MAIN_SYMBOLS, LENGTH_SYMBOLS, 13), 8192u);
  for (int i = 0; i < ALL_SYMBOLS; ++i) EXPECT_GT(d[i], 0);
  EXPECT_EQ(d['\n'], 7);
  EXPECT_EQ(d['\\'], 7);
  EXPECT_EQ(d[0], 9);
  EXPECT_EQ(d[200], 10);
}

TEST(CanonicalCodes, DecodeTableFindsEverySymbol) {
  uint32_t counts[MAIN_SYMBOLS];
  // Only symbol 0 gets a zero count here, so it alone is skipped below.
  for (int i = 0; i < MAIN_SYMBOLS; ++i) counts[i] = (i * 7919) % 500 + (i % 5 == 0 ? 0 : 1);
  uint8_t lengths[MAIN_SYMBOLS];
  BuildCodeLengths(counts, MAIN_SYMBOLS, 13, lengths);
  uint16_t codes[MAIN_SYMBOLS];
  AssignCodes(lengths, MAIN_SYMBOLS, codes);
  std::vector<DecodeEntry> table(DECODE_ENTRIES);
  BuildDecodeTable(lengths, MAIN_SYMBOLS, table.data());
  for (int i = 0; i < MAIN_SYMBOLS; ++i) {
    if (!lengths[i]) continue;
    // Left-aligning a code gives the first entry of its span: 0b110 of length 3 lands on 6 << 10 =
    // 6144.
    uint32_t index = static_cast<uint32_t>(codes[i]) << (13 - lengths[i]);
    EXPECT_EQ(table[index] >> DECODE_SYMBOL_SHIFT, i);
    EXPECT_EQ(table[index] & DECODE_LENGTH_MASK, lengths[i]);
  }
  // Shorter codes are numerically smaller (left-aligned).
  uint8_t small[4] = {2, 1, 3, 3};
  uint16_t c[4];
  AssignCodes(small, 4, c);
  EXPECT_EQ(c[1], 0b0);
  EXPECT_EQ(c[0], 0b10);
  EXPECT_EQ(c[2], 0b110);
  EXPECT_EQ(c[3], 0b111);
}

TEST(DecodeTable, OverfullOrIncompleteLengthsStayInsideTheTable) {
  std::vector<uint8_t> overfull(316, 1);
  // The 16 extra entries are a guard zone. Each one-bit code spans 4096 entries, so two symbols
  // fill the table and the third must stop the fill.
  std::vector<DecodeEntry> table(DECODE_ENTRIES + 16, 0xFFFF);
  BuildDecodeTable(overfull.data(), 316, table.data());
  for (int i = DECODE_ENTRIES; i < DECODE_ENTRIES + 16; ++i) EXPECT_EQ(table[i], 0xFFFF);
  // The table is reused on purpose: its last entry still holds symbol 1 from the first build, so
  // reading 0 proves that the unreached upper half was cleared.
  std::vector<uint8_t> incomplete = {2, 2, 0};
  BuildDecodeTable(incomplete.data(), 3, table.data());
  EXPECT_EQ(table[DECODE_ENTRIES - 1], 0);  // unreachable entries stay empty
}

}  // namespace
}  // namespace krx::engine
