#include "engine/checksum.h"

#include <bit>
#include <cstring>

namespace krx::engine {

void ChecksumClear(XorChecksum& state) { state = XorChecksum{}; }

void ChecksumUpdate(XorChecksum& state, const uint8_t* b, size_t n) {
  if (n == 0) return;
  uint16_t value = state.value;
  if (state.oddPending) {
    value ^= static_cast<uint16_t>(b[0] << 8);
    state.oddPending = 0;
    ++b;
    --n;
  }
  if (n & 1) {
    value ^= b[n - 1];
    state.oddPending = 1;
    --n;
  }
  // Whole words, 32 bytes at a time in four lanes of 64 bits, folded into
  // one word at the end. A little-endian load keeps each byte in its place
  // within its word; a big-endian host swaps the bytes first.
  uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    uint64_t v[4];
    std::memcpy(v, b + k, 32);
    w0 ^= v[0];
    w1 ^= v[1];
    w2 ^= v[2];
    w3 ^= v[3];
  }
  for (; k + 8 <= n; k += 8) {
    uint64_t v;
    std::memcpy(&v, b + k, 8);
    w0 ^= v;
  }
  uint64_t wide = w0 ^ w1 ^ w2 ^ w3;
  if constexpr (std::endian::native == std::endian::big) wide = __builtin_bswap64(wide);
  wide ^= wide >> 32;
  wide ^= wide >> 16;
  value ^= static_cast<uint16_t>(wide);
  for (; k < n; k += 2) value ^= static_cast<uint16_t>(b[k] | (b[k + 1] << 8));
  state.value = value;
}

uint16_t ChecksumResult(const XorChecksum& state) {
  return static_cast<uint16_t>(state.value ^ CHECKSUM_FINISH);
}

uint16_t ChecksumOf(const uint8_t* buffer, size_t byteCount) {
  XorChecksum s;
  ChecksumUpdate(s, buffer, byteCount);
  return ChecksumResult(s);
}

}  // namespace krx::engine
