#pragma once
// Whether some bytes are a whole archive: both headers, the recorded length
// against the file's size, and the central directory (where it lies, its
// decompression, its checksum and its records). The stored file streams are
// not decoded. For tools that hand archives on as opaque files and must not
// take a cut or damaged one for an archive.

#include <cstdint>
#include <functional>

namespace krx::archive {

// Reads up to length bytes at offset; returns the count delivered.
using WholeReadAtFn = std::function<uint32_t(uint64_t offset, uint8_t* buffer, uint32_t length)>;

enum class ArchiveWholeness {
  WHOLE,
  NOT_ARCHIVE,  // no archive magic
  HEADER,       // a header's length pair, or the spare header differs
  LENGTH,       // the recorded length does not give the file's size
  DIRECTORY,    // the central directory is missing, cut or damaged
};

// Checks an archive file of the given size read through readAt.
ArchiveWholeness CheckWholeArchive(uint64_t size, const WholeReadAtFn& readAt);

}  // namespace krx::archive
