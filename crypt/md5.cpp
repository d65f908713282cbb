/*
 * Keeps its own MD5 buffering, bit count and padding around the library's compression function, so
 * that a context can go on after a digest has been taken. The order is Md5Init, any number of
 * updates, then Md5Final, which may be followed by more updates.
 */
#include "crypt/md5.h"

#include <nettle/md5.h>

#include <cstring>

namespace krx::crypt {

void WipeBytes(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Has to run before the first update, because a default-constructed context has a zero state and
// not the MD5 starting values.
void Md5Init(Md5Context& ctx) {
  ctx.bitCount = 0;
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void Md5Update(Md5Context& ctx, std::span<const uint8_t> data) {
  // The number of buffered bytes is not stored but derived from the bit count, so it must be read
  // before the count grows.
  size_t index = static_cast<size_t>((ctx.bitCount >> 3) & 0x3F);
  ctx.bitCount += static_cast<uint64_t>(data.size()) << 3;
  size_t i = 0;
  // With 56 bytes buffered and 64 arriving, 8 complete the block and the other 56 are buffered
  // from offset 0.
  const size_t partLen = 64 - index;
  if (data.size() >= partLen) {
    std::memcpy(ctx.buffer + index, data.data(), partLen);
    nettle_md5_compress(ctx.state, ctx.buffer);
    for (i = partLen; i + 63 < data.size(); i += 64)
      nettle_md5_compress(ctx.state, data.data() + i);
    index = 0;
  }
  if (i < data.size()) std::memcpy(ctx.buffer + index, data.data() + i, data.size() - i);
}

Digest Md5Final(Md5Context& ctx) {
  static const uint8_t kPadding[64] = {0x80};
  const uint64_t bits = ctx.bitCount;
  const size_t index = static_cast<size_t>((bits >> 3) & 0x3F);
  // Pads to 56 bytes modulo 64 with at least one byte: 0 buffered gives 56, 55 gives 1, and 56
  // gives 64, which is the whole padding table.
  const size_t padLen = index < 56 ? 56 - index : 120 - index;
  Md5Update(ctx, std::span<const uint8_t>(kPadding, padLen));
  // Invariant: 56 bytes are buffered now.
  uint8_t block[64];
  std::memcpy(block, ctx.buffer, 56);
  // The length goes in as 64 bits, lowest byte first.
  for (int k = 0; k < 8; ++k) block[56 + k] = static_cast<uint8_t>(bits >> (8 * k));
  nettle_md5_compress(ctx.state, block);
  WipeBytes(block, sizeof block);
  Digest out;
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(ctx.state[w] >> (8 * k));
  return out;
}

void WipeMd5(Md5Context& ctx) { WipeBytes(&ctx, sizeof ctx); }

}  // namespace krx::crypt
