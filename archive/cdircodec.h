#pragma once
// Compressing and decompressing the central-directory stream of a slot
// through the engine.

#include <cstdint>

#include "archive/superman.h"
#include "engine/bitstream.h"
#include "services/vmem.h"

namespace krx::archive {

// Reads the CompressInfo at the slot's directory location and decompresses
// the stream behind it (bounded by the data end) into queue. False when the
// location or the method cannot be right; checksum is that of the bytes put.
bool DecompressDirectory(ArchiveSlot& slot, services::VmQueue& queue, uint16_t& checksum);
// The decompression itself, for a method DecompressionStride accepts: the
// stream comes through read, the bytes go to put (at most limit of them).
// Returns the checksum of the bytes put.
uint16_t DecompressDirectoryStream(uint16_t method, const engine::ReadFn& read,
                                   const engine::WriteFn& put, uint32_t limit);
// Writes CompressInfo {0, method, 1} and the compressed stream of queue
// (length bytes) at the output's position.
void CompressDirectory(ArchiveSlot& slot, services::VmQueue& queue, uint32_t length, uint16_t method);

}  // namespace krx::archive
