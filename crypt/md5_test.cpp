/*
 * Compares the MD5 wrapper with published digests, with the library's complete MD5 for data fed in
 * pieces, and with a hand-built sequence of blocks for a context used after its digest. That last
 * case has no counterpart in ordinary MD5, so only the bare compression function can confirm it.
 */
#include "crypt/md5.h"

#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <string>

#include "crypt/test_util.h"

namespace krx::crypt {
namespace {

using testing::Pattern;
using testing::ToHex;

Digest Md5Of(std::span<const uint8_t> data) {
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, data);
  return Md5Final(ctx);
}

// Returns a view into s, so the string has to outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Md5, MatchesPublishedVectors) {
  // The 62-character message leaves no room for the length in its block and forces a second one;
  // the 80-character message spans a full block plus 16 bytes.
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ToHex(Md5Of(Bytes(c.message))), c.digest);
  }
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdate) {
  const auto data = Pattern(1000, 7);
  // The steps lie on both sides of 56, where padding spills over, and of 64, where a block
  // completes. 129 covers two blocks and a byte in a single call.
  for (size_t step : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 129u}) {
    SCOPED_TRACE(step);
    Md5Context ctx;
    Md5Init(ctx);
    for (size_t pos = 0; pos < data.size(); pos += step)
      Md5Update(ctx, std::span(data).subspan(pos, std::min(step, data.size() - pos)));
    md5_ctx ref;
    md5_init(&ref);
    md5_update(&ref, data.size(), data.data());
    Digest expected;
    md5_digest(&ref, expected.size(), expected.data());
    EXPECT_EQ(Md5Final(ctx), expected);
  }
}

TEST(Md5, FinishLeavesStateForContinuation) {
  // After a digest the context goes on behind its 56 buffered padding bytes
  // with the grown bit count; rebuilt here from the bare compression function.
  const auto m = Pattern(64, 3);
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, m);
  const Digest first = Md5Final(ctx);
  Md5Update(ctx, m);
  const Digest second = Md5Final(ctx);

  uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint8_t block[64] = {};
  // The 64 bytes of m are exactly one block, so the first padding starts in an empty buffer.
  nettle_md5_compress(s, m.data());
  block[0] = 0x80;
  block[57] = 512 >> 8;  // 512 bits before padding
  nettle_md5_compress(s, block);
  Digest expectFirst;
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) expectFirst[4 * w + k] = static_cast<uint8_t>(s[w] >> (8 * k));
  EXPECT_EQ(first, expectFirst);

  // The first padding, 0x80 and 55 zeros, is still buffered, so it is compressed a second time,
  // now with the first 8 bytes of m behind it instead of the length.
  uint8_t b1[64] = {0x80};
  std::copy(m.begin(), m.begin() + 8, b1 + 56);
  nettle_md5_compress(s, b1);
  uint8_t b2[64] = {};
  std::copy(m.begin() + 8, m.end(), b2);
  // The remaining 56 bytes of m leave room for 8 of the 64 padding bytes; the other 56, all zeros,
  // start b3.
  b2[56] = 0x80;
  nettle_md5_compress(s, b2);
  uint8_t b3[64] = {};
  const uint32_t bits = (64 + 56 + 64) * 8;  // data, first padding, second data
  // 184 bytes are 1472 bits, or 0x5C0, so these two bytes are C0 and 05.
  b3[56] = static_cast<uint8_t>(bits);
  b3[57] = static_cast<uint8_t>(bits >> 8);
  nettle_md5_compress(s, b3);
  Digest expectSecond;
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) expectSecond[4 * w + k] = static_cast<uint8_t>(s[w] >> (8 * k));
  EXPECT_EQ(second, expectSecond);
}

}  // namespace
}  // namespace krx::crypt
