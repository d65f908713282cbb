#pragma once
// Helpers for the engine's tests: memory callbacks, generated data and a
// master source serving masters held by the test.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/compint.h"

namespace krx::engine::testing {

using Bytes = std::vector<uint8_t>;

// Read callback over a byte vector; piece limits how much one call gives.
struct MemReader {
  const Bytes* data;
  size_t at = 0;
  uint16_t piece = 0xFFFF;
  uint16_t operator()(uint8_t* buffer, uint16_t maxBytes) {
    size_t n = std::min<size_t>({maxBytes, piece, data->size() - at});
    if (n) std::memcpy(buffer, data->data() + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  }
};

// Write callback appending to a vector; records the piece sizes.
struct MemWriter {
  Bytes* out;
  std::vector<uint16_t>* pieces = nullptr;
  void operator()(const uint8_t* buffer, uint16_t count) {
    out->insert(out->end(), buffer, buffer + count);
    if (pieces) pieces->push_back(count);
  }
};

// Deterministic pseudo-random bytes.
Bytes RandomBytes(size_t n, uint32_t seed);
// Text-like data: words from a small vocabulary, some repeats far apart.
Bytes TextLike(size_t n, uint32_t seed);

// Masters the tests install: id -> bytes. Id 0 is a test stand-in for the
// built-in master unless a test replaces it.
std::map<uint32_t, Bytes>& TestMasters();
void InstallTestMasters();

Bytes Compress(uint16_t method, const Bytes& input, uint32_t masterId);
Bytes Decompress(uint16_t method, const Bytes& stream, uint32_t masterId,
                 uint32_t expected = 100000000);

}  // namespace krx::engine::testing
