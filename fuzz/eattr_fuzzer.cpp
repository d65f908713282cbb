// Extended-attribute blocks on arbitrary bytes. A block that decodes encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "platform/eattr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto list = krx::platform::DecodeEaBlock(in);
  if (!list) return 0;
  const auto again = krx::platform::EncodeEaBlock(*list);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  return 0;
}
