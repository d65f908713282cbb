#include "platform/random.h"

#include <unistd.h>

#include <algorithm>

namespace krx::platform {

bool RandomBytes(std::span<uint8_t> out) {
  // getentropy gives at most 256 bytes a call.
  for (size_t pos = 0; pos < out.size(); pos += 256) {
    if (getentropy(out.data() + pos, std::min<size_t>(256, out.size() - pos)) != 0) return false;
  }
  return true;
}

}  // namespace krx::platform
