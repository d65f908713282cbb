#pragma once
// The host's cryptographic random source, for keys and unpredictable names.

#include <cstdint>
#include <span>

namespace krx::platform {

// Fills out with random bytes; false when the source cannot deliver.
bool RandomBytes(std::span<uint8_t> out);

}  // namespace krx::platform
