#pragma once
// The strong check of stored versions: a CRC-32C of the uncompressed data in
// a tag of our own, beside the 16-bit checksum of the file record. Computed
// while a file is compressed, verified wherever a version is decompressed.

#include <cstdint>

#include "services/vmem.h"

namespace krx::archive {

// New versions get the tag unless the STRONG-CHECK setting is OFF.
bool StrongCheckWanted();
// Puts the tag for crc on the list, in place of an older one.
void StoreStrongCheck(services::VmAddr& tags, uint32_t crc);
// The tag on the list, or VM_NULL.
services::VmAddr FindStrongCheck(services::VmAddr tags);
// Whether the tag's data is the 4-byte little-endian crc.
bool StrongCheckAgrees(services::VmAddr tag, uint32_t crc);

}  // namespace krx::archive
