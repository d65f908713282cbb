// Compressed programs as test and expand read them. The first byte picks
// the target: a whole file, or one chunk or relocation block whose length
// and checksum are made to fit so the decoders themselves are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exepack/coder.h"
#include "exepack/format.h"
#include "exepack/image.h"

using namespace krx::exepack;

namespace {

std::vector<std::uint8_t> Block(std::span<const std::uint8_t> body) {
  std::size_t n = std::min<std::size_t>(body.size(), 0xFFFF - 4);
  std::vector<std::uint8_t> b(4 + n, 0);
  for (std::size_t i = 0; i < n; ++i) b[4 + i] = body[i];
  PutU16(b, 2, static_cast<std::uint16_t>(b.size() - 2));
  PutU16(b, 0, BlockChecksum(std::span(b).subspan(2)));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      Unpacked u;
      if (UnpackProgram(in, u)) {
        std::vector<std::uint8_t> out = RebuildProgram(u);
        if (out.empty()) __builtin_trap();
      }
      break;
    }
    case 1: {
      // Up to 32 KB of history, then the block.
      std::size_t history = in.empty() ? 0 : in[0] * 128u;
      std::vector<std::uint8_t> out(history, 0x5A);
      std::vector<std::uint8_t> block = Block(in.empty() ? in : in.subspan(1));
      if (DecodeChunk(block, 0, out) && out.size() <= history) __builtin_trap();
      break;
    }
    case 2: {
      if (in.size() < 2) break;
      std::vector<Reloc> relocs;
      std::size_t expected = GetU16(in, 0) % 20000;
      if (DecodeRelocs(Block(in.subspan(2)), expected, relocs) && relocs.size() != expected) __builtin_trap();
      break;
    }
  }
  return 0;
}
