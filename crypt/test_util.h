/*
 * Turns bytes into hex and back and makes repeatable test data.
 */
#pragma once
// Small helpers shared by the unit tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krx::crypt::testing {

// Takes hex digits only, in either case; an odd last digit is dropped. "4A" gives 4 * 16 + 10 =
// 74.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

template <typename C>
std::string ToHex(const C& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Deterministic filler, so a failing case can be rebuilt.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // The + 1 lets seed 0 start at 1; from 0 the shifts and XORs would give only zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace krx::crypt::testing
