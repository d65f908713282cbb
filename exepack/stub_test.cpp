/*
 * Checks the stub variants against what patching relies on. The first test walks all 16 unpatched
 * variants for size, unique placeholders and the loop jump; the second runs MakeStub with and
 * without a key and compares the patched bytes, data area and checksum.
 */
#include "exepack/stub.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "exepack/format.h"

namespace krx::exepack {
namespace {

// Moves on by one byte after a match, so overlapping matches count too: 34 12 34 12 34 12 holds
// the literal pattern twice.
std::size_t Occurrences(std::span<const std::uint8_t> hay, std::initializer_list<std::uint8_t> needle) {
  std::size_t n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// A short jump is 2 bytes long and its signed displacement counts from the next instruction: at
// 100 with F0h (-16) it goes to 86.
std::size_t JumpTarget(std::span<const std::uint8_t> stub, std::size_t jcc) {
  return jcc + 2 + static_cast<std::size_t>(static_cast<std::int8_t>(stub[jcc + 1]));
}

TEST(StubTest, EveryVariantFitsAndCarriesItsPatchPoints) {
  for (unsigned v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    std::span<const std::uint8_t> stub = StubBytes(v);
    ASSERT_GT(stub.size(), STUB_ENTRY);
    EXPECT_LE(stub.size(), STUB_SIZE_LIMIT[v]);
    EXPECT_EQ(GetU16(stub, 2), stub.size() - 2);
    StubPatchPoints p = FindPatchPoints(stub);
    EXPECT_EQ(Occurrences(stub, {0x34, 0x12, 0x34, 0x12}), 1u);
    EXPECT_EQ(Occurrences(stub, {0x90, 0xFB, 0x2E, 0xFF}), 1u);
    EXPECT_EQ(Occurrences(stub, {0x35, 0x12}), (v & STUB_SELF_CHECK) ? 1u : 0u);
    // The push of a .COM lands at offset 14 or 15 of a paragraph: the code
    // after it (push, sti, far jump) and the entry it reads avoid those bytes.
    EXPECT_LE(p.comPush % 16 + 7, 14u);
    // The first 73h after the literal copy is the jump back to it.
    ASSERT_NE(p.literalJump, SIZE_MAX);
    EXPECT_EQ(JumpTarget(stub, p.literalJump), p.literal);
  }
}

TEST(StubTest, MakeStubPatchesAndSums) {
  const StubEntry entry{0x200, 0x30, 0x10, 0x20};
  // Variant 0 has no self-check and so no seed to patch; 9 and 15 have one.
  for (unsigned v : {0u, 9u, 15u}) {
    SCOPED_TRACE(v);
    StubPatchPoints p = FindPatchPoints(StubBytes(v));
    std::vector<std::uint8_t> keyed = MakeStub(v, 0x77, false, entry, 0xBEEF);
    ASSERT_EQ(keyed.size(), StubBytes(v).size());
    EXPECT_EQ(std::vector<std::uint8_t>(keyed.begin() + p.literal, keyed.begin() + p.literal + 4),
              (std::vector<std::uint8_t>{0xAC, 0x04, 0x77, 0xAA}));
    EXPECT_EQ(JumpTarget(keyed, p.literalJump), p.literal);
    EXPECT_EQ(keyed[p.comPush], 0x90);
    EXPECT_EQ(GetU16(keyed, 4), 0x200);
    EXPECT_EQ(GetU16(keyed, 10), 0x20);
    EXPECT_EQ(GetU16(keyed, 0), BlockChecksum(std::span(keyed).subspan(2), 0xBEEF));
    if (v & STUB_SELF_CHECK) {
      EXPECT_EQ(GetU16(keyed, p.seed), 0xBEEF);
    }

    // Flips both choices of the keyed stub: no key, and a .COM, whose nop becomes a push.
    std::vector<std::uint8_t> plain = MakeStub(v, 0, true, entry, 0xBEEF);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + p.literal, plain.begin() + p.literal + 4),
              (std::vector<std::uint8_t>{0xB8, 0x00, 0x00, 0xA4}));
    EXPECT_EQ(JumpTarget(plain, p.literalJump), p.literal + 3);  // lands on the movsb
    EXPECT_EQ(plain[p.comPush], 0x53);
  }
}

}  // namespace
}  // namespace krx::exepack
