#include "engine/checksum.h"

#include <array>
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

namespace {

constexpr uint32_t CRC32C_POLY = 0x82F63B78u;  // reflected 0x1EDC6F41

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero
// bytes.
using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32cTables MakeCrc32cTables() {
  Crc32cTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? CRC32C_POLY : 0);
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr Crc32cTables CRC32C_TABLES = MakeCrc32cTables();

}  // namespace

uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* b, size_t n) {
  const Crc32cTables& t = CRC32C_TABLES;
  // Eight bytes per step; the bytes are taken one by one, so the result
  // does not depend on the host's byte order.
  while (n >= 8) {
    const uint32_t lo = crc ^ (uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                               uint32_t{b[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    b += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *b++) & 0xFF];
  return crc;
}

uint32_t Crc32cOf(const uint8_t* buffer, size_t byteCount) {
  return Crc32cResult(Crc32cUpdate(CRC32C_START, buffer, byteCount));
}

}  // namespace krx::engine
