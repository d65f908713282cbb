#pragma once
// The suite's 16-bit checksum: XOR of the data's little-endian words,
// finished with 0xA55A. Incremental: any split of the data gives the same
// result.

#include <cstddef>
#include <cstdint>

namespace krx::engine {

constexpr uint16_t CHECKSUM_FINISH = 0xA55A;

struct XorChecksum {
  uint16_t oddPending = 0;  // 1: the next byte is the high byte of a word
  uint16_t value = 0;       // running XOR
};

void ChecksumClear(XorChecksum& state);
void ChecksumUpdate(XorChecksum& state, const uint8_t* buffer, size_t byteCount);
uint16_t ChecksumResult(const XorChecksum& state);

// Checksum of one buffer in one go.
uint16_t ChecksumOf(const uint8_t* buffer, size_t byteCount);

}  // namespace krx::engine
