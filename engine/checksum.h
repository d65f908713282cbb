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

// CRC-32C (Castagnoli, reflected, initial and final value all ones): the
// strong check kept beside the 16-bit checksum. Incremental: start with
// CRC32C_START, feed the pieces, finish with Crc32cResult.
constexpr uint32_t CRC32C_START = 0xFFFFFFFFu;
uint32_t Crc32cUpdate(uint32_t state, const uint8_t* buffer, size_t byteCount);
constexpr uint32_t Crc32cResult(uint32_t state) { return state ^ 0xFFFFFFFFu; }
uint32_t Crc32cOf(const uint8_t* buffer, size_t byteCount);

}  // namespace krx::engine
