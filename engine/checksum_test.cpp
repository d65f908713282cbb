/*
 * Pins both checksums to fixed values and shows that feeding data in pieces changes nothing. The
 * split tests carry one state through calls of uneven length, which exercises the odd-byte carry
 * of the XOR sum and the eight-byte and single-byte steps of the CRC.
 */
#include "engine/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krx::engine {
namespace {

uint16_t Of(const std::string& s) {
  return ChecksumOf(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Checksum, KnownValues) {
  EXPECT_EQ(Of(""), 0xA55A);
  // The words are 0x6261 and 0x0063, the last byte paired with zero: their XOR 0x6202, finished
  // with 0xA55A, gives 0xC758.
  EXPECT_EQ(Of("abc"), 0xC758);
  EXPECT_EQ(Of("abcdefgh"), 0xAD5A);
}

TEST(Checksum, AnySplitGivesTheSameValue) {
  const std::string data = "abcdefgh";
  XorChecksum s;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  ChecksumUpdate(s, p, 1);
  ChecksumUpdate(s, p + 1, 2);
  // An empty piece must leave the pending low byte, here c, waiting for its partner d.
  ChecksumUpdate(s, p + 3, 0);
  ChecksumUpdate(s, p + 3, 4);
  ChecksumUpdate(s, p + 7, 1);
  EXPECT_EQ(ChecksumResult(s), 0xAD5A);

  // Long data through the wide path against a word-by-word reference, in
  // odd pieces.
  std::vector<uint8_t> big(10007);
  uint32_t x = 12345;
  for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  uint16_t ref = 0;
  for (size_t i = 0; i < big.size(); i += 2)
    ref ^= static_cast<uint16_t>(big[i] | (i + 1 < big.size() ? big[i + 1] << 8 : 0));
  ref ^= 0xA55A;
  XorChecksum t;
  // Pieces of 1, 4, 13, 40, 24 and so on, at most 97 bytes, start at odd and even offsets.
  for (size_t at = 0, piece = 1; at < big.size(); at += piece, piece = piece * 3 % 97 + 1)
    ChecksumUpdate(t, big.data() + at, std::min(piece, big.size() - at));
  EXPECT_EQ(ChecksumResult(t), ref);
  EXPECT_EQ(ChecksumOf(big.data(), big.size()), ref);
}

// Check values of the CRC-32C definition (the iSCSI test vectors) and the
// same result for any split of the data.
TEST(Crc32c, KnownValuesAndAnySplit) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc32cOf(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xE3069283u);
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), rising(32);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc32cOf(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(Crc32cOf(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(Crc32cOf(rising.data(), rising.size()), 0x46DD794Eu);
  // Start value and final XOR are both all ones and cancel out; the null pointer is not read.
  EXPECT_EQ(Crc32cOf(nullptr, 0), 0u);

  std::vector<uint8_t> big(10007);
  uint32_t x = 777;
  for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  uint32_t state = CRC32C_START;
  for (size_t at = 0, piece = 1; at < big.size(); at += piece, piece = piece * 5 % 61 + 1)
    state = Crc32cUpdate(state, big.data() + at, std::min(piece, big.size() - at));
  EXPECT_EQ(Crc32cResult(state), Crc32cOf(big.data(), big.size()));
}

}  // namespace
}  // namespace krx::engine
