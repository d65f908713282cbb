#include "engine/checksum.h"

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
  // Whole words, eight bytes at a time; the four lanes fold into one word.
  uint64_t wide = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[k + i]) << (8 * i);
    wide ^= v;
  }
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
