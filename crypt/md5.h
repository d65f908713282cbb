#pragma once
// MD5 with a context whose finish leaves it usable: the keystream of the faster
// method feeds more data into a context after taking a digest from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krx::crypt {

using Digest = std::array<uint8_t, 16>;

struct Md5Context {
  uint64_t bitCount = 0;  // bits fed so far, padding included
  uint32_t state[4] = {};
  uint8_t buffer[64] = {};
};

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, std::span<const uint8_t> data);

// Pads through Md5Update, then compresses the 56 buffered bytes with the
// length taken before padding, without counting or clearing them. A later
// update continues behind those 56 bytes with the grown bit count.
Digest Md5Final(Md5Context& ctx);

void WipeMd5(Md5Context& ctx);

// Overwrites memory in a way the compiler may not drop.
void WipeBytes(void* data, size_t size);

}  // namespace krx::crypt
