#pragma once
// Decoder of the LZ stream: a 64 KB ring primed with the master, written out
// in 32 KB halves less the master bytes, cut at the expected length.

#include <cstdint>
#include <span>

#include "engine/bitstream.h"
#include "engine/checksum.h"

namespace krx::engine {

constexpr uint32_t DECODER_WINDOW = 65536;
constexpr uint32_t DECODER_HALF = 32768;

// Decodes one stream whose history starts with master (below 64 KB, already
// filtered the way the compressor saw it). Writes at most expectedLength
// bytes and adds them to checksum. Damaged input never reads or writes
// outside the tables; it ends the stream early. Returns the bytes written.
// masterTag, when not 0, names these master bytes for good: a window still
// primed with the same tag is used without copying the master again. A
// tag must never be given to other bytes.
uint32_t LzDecode(std::span<const uint8_t> master, const ReadFn& read, const WriteFn& write,
                  uint32_t expectedLength, XorChecksum& checksum, uint64_t masterTag = 0);

}  // namespace krx::engine
