// Arbitrary bytes as the part of a self-extracting archive from offset
// 12000 on: the header search, the payload's decoding and its split into
// file records must stay inside their buffers and end. The files go to
// memory, at most 1 MB in all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/compint.h"
#include "sea/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krx;
  const sea::SeaReadAt readAt = [&](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
    if (offset < sea::SEA_SEARCH_START) return 0;
    const size_t at = offset - sea::SEA_SEARCH_START;
    if (at >= size) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, size - at));
    std::memcpy(buffer, data + at, n);
    return n;
  };
  uint32_t header = 0;
  sea::SeaHeader h;
  if (!sea::FindSeaHeader(readAt, &header, &h)) return 0;
  size_t at = header - sea::SEA_SEARCH_START + sea::SEA_HEADER_SIZE;
  uint64_t bytes = 0;
  sea::SeaPayloadParser parser({
      [](const sea::SeaEntry& e) { return !e.name.empty(); },
      [&bytes](std::span<const uint8_t> d) {
        bytes += d.size();
        return true;
      },
      [](const sea::SeaEntry&) { return true; },
  });
  engine::ReadFn read = [&](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    const size_t n = std::min<size_t>(maxBytes, size - std::min(at, size));
    if (n) std::memcpy(buffer, data + at, n);
    at += n;
    return static_cast<uint16_t>(n);
  };
  engine::WriteFn write = [&parser](const uint8_t* buffer, uint16_t count) {
    parser.Feed(std::span<const uint8_t>(buffer, count));
  };
  engine::DecompressStream(engine::METHOD_STANDARD, read, write, engine::MASTER_NONE, 1u << 20);
  (void)parser.AtEntryBoundary();
  return 0;
}
