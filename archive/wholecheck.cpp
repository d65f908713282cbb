/*
 * Decides whether a byte source is a complete archive by going from the cheapest test to the
 * dearest: magic, size, front header, spare header, then the central directory. Each step relies
 * on bounds the earlier ones have proved, so the order matters, and the first step that fails
 * names the result. Data comes through the caller's readAt, and a short delivery counts as a
 * failure of the step that asked.
 */
#include "archive/wholecheck.h"

#include <algorithm>
#include <array>
#include <vector>

#include "archive/cdircodec.h"
#include "archive/cdirstream.h"
#include "archive/format.h"
#include "engine/compint.h"

namespace krx::archive {

namespace {

bool ReadExactly(const WholeReadAtFn& readAt, uint64_t offset, uint8_t* buffer, uint32_t length) {
  return readAt(offset, buffer, length) == length;
}

}  // namespace

ArchiveWholeness CheckWholeArchive(uint64_t size, const WholeReadAtFn& readAt) {
  std::array<uint8_t, ARCHIVE_HEAD_SIZE> head{};
  if (size < ARCHIVE_MAGIC.size() || !ReadExactly(readAt, 0, head.data(), ARCHIVE_MAGIC.size()) ||
      !std::equal(ARCHIVE_MAGIC.begin(), ARCHIVE_MAGIC.end(), head.begin()))
    return ArchiveWholeness::NOT_ARCHIVE;
  // The minimum size also keeps size - FILE_HEADER_SIZE below from wrapping.
  if (size < ARCHIVE_HEAD_SIZE + FILE_HEADER_SIZE || !ReadExactly(readAt, 0, head.data(), ARCHIVE_HEAD_SIZE))
    return ArchiveWholeness::LENGTH;
  const auto headerBytes = std::span<const uint8_t>(head).first<FILE_HEADER_SIZE>();
  const FileHeader header = DecodeFileHeader(headerBytes);
  if (!FileHeaderValid(header)) return ArchiveWholeness::HEADER;
  // Widened to 64 bits first, since a recorded length near 4 GiB would overflow 32 bits here.
  const uint64_t dataEnd = uint64_t{header.length} + FILE_HEADER_SIZE;
  if (ArchiveFileSize(dataEnd, header.protectedFlag != 0) != size) return ArchiveWholeness::LENGTH;
  std::array<uint8_t, FILE_HEADER_SIZE> spare{};
  if (!ReadExactly(readAt, size - FILE_HEADER_SIZE, spare.data(), FILE_HEADER_SIZE) ||
      !std::equal(spare.begin(), spare.end(), headerBytes.begin()))
    return ArchiveWholeness::HEADER;

  const ArchiveInfo info = DecodeArchiveInfo(std::span<const uint8_t>(head).subspan<FILE_HEADER_SIZE, ARCHIVE_INFO_SIZE>());
  const Location at = info.dirLocation;
  const uint64_t start = uint64_t{at.offset} + COMPRESS_INFO_SIZE;
  // start <= dataEnd must hold, or dataEnd - pos in the reader would wrap to a huge count.
  if (at.volume != 1 || at.offset < ARCHIVE_HEAD_SIZE || start > dataEnd) return ArchiveWholeness::DIRECTORY;
  std::array<uint8_t, COMPRESS_INFO_SIZE> ciBytes{};
  if (!ReadExactly(readAt, at.offset, ciBytes.data(), COMPRESS_INFO_SIZE)) return ArchiveWholeness::DIRECTORY;
  const CompressInfo ci = DecodeCompressInfo(ciBytes);
  if (engine::DecompressionStride(ci.method) < 0) return ArchiveWholeness::DIRECTORY;

  uint64_t pos = start;
  // Stops at dataEnd, so a damaged stream cannot draw in the bytes behind it; 0 tells the decoder
  // that the input has ended.
  engine::ReadFn read = [&](uint8_t* buf, uint16_t max) -> uint16_t {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(max, dataEnd - pos));
    if (n == 0) return 0;
    const uint32_t got = readAt(pos, buf, n);
    pos += got;
    return static_cast<uint16_t>(got);
  };
  std::vector<uint8_t> stream;
  engine::WriteFn put = [&](const uint8_t* buf, uint16_t n) { stream.insert(stream.end(), buf, buf + n); };
  const uint16_t checksum = DecompressDirectoryStream(ci.method, read, put, CDIR_MAX_LENGTH);
  if (checksum != info.checksum) return ArchiveWholeness::DIRECTORY;
  const CdirListing listing = ParseCdir(stream);
  // A matching 16-bit checksum is not proof enough, so the records must also parse without damage
  // up to their end mark.
  if (!listing.ended || listing.damage != CdirDamage::NONE) return ArchiveWholeness::DIRECTORY;
  return ArchiveWholeness::WHOLE;
}

}  // namespace krx::archive
