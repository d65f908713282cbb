// Arbitrary bytes as a compressed stream: the LZ decoder (with and without
// the delta filter, with masters of several sizes) and the predictor
// decoder must stay inside their buffers and end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/compint.h"
#include "engine/lzdecomp.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint16_t operator()(uint8_t* buffer, uint16_t maxBytes) {
    size_t n = std::min<size_t>(maxBytes, size - at);
    if (n) std::memcpy(buffer, data + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krx::engine;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  Input in{data + 1, size - 1};
  uint32_t produced = 0;
  WriteFn write = [&produced](const uint8_t*, uint16_t count) { produced += count; };
  // Bounded output keeps each run short; damage shows as a short result.
  const uint32_t expected = 1u << 20;
  switch (mode % 4) {
    case 0:
      DecompressStream(METHOD_TIGHT, std::ref(in), write, MASTER_NONE, expected);
      break;
    case 1:
      DecompressStream(static_cast<uint16_t>(30 + (mode >> 2) % 8), std::ref(in), write,
                       MASTER_NONE, expected);
      break;
    case 2: {
      // Masters around the half boundary and at the largest size.
      static const uint32_t sizes[] = {512, 32256, 32768, 33280, 62976};
      std::vector<uint8_t> master(sizes[(mode >> 2) % 5]);
      for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7);
      XorChecksum sum;
      LzDecode(master, std::ref(in), write, expected, sum);
      break;
    }
    default:
      DecompressStream(METHOD_PREDICTOR, std::ref(in), write, MASTER_NONE, expected);
      break;
  }
  if (mode % 4 != 3 && produced > expected) __builtin_trap();
  return 0;
}
