/*
 * Moves a slot's central directory between its compressed form in the archive and a queue of plain
 * bytes. In both directions the engine pulls input through a callback that counts down what is
 * left and returns 0 at the end, and pushes output through a second one. The stream follows its
 * CompressInfo directly, so the file position must not move between the two. A true result from
 * reading does not mean the content is right: the caller has to compare the checksum.
 */
#include "archive/cdircodec.h"

#include <algorithm>
#include <array>

#include "archive/safeupd.h"
#include "engine/compint.h"
#include "services/llio.h"
#include "base/screen.h"

namespace krx::archive {

bool DecompressDirectory(ArchiveSlot& slot, services::VmQueue& queue, uint16_t& checksum) {
  checksum = 0;
  const Location at = slot.info.dirLocation;
  if (at.volume != 1) return false;
  // The sum is made in 64 bits, since an offset near 4 GiB would wrap in 32 and pass the range
  // check.
  const uint64_t start = uint64_t{at.offset} + COMPRESS_INFO_SIZE;
  if (at.offset < ARCHIVE_HEAD_SIZE || start > slot.dataEnd) return false;
  std::array<uint8_t, COMPRESS_INFO_SIZE> b{};
  services::FileSeek(slot.input, at.offset);
  if (services::FileRead(b.data(), slot.input, COMPRESS_INFO_SIZE) != COMPRESS_INFO_SIZE) return false;
  const CompressInfo ci = DecodeCompressInfo(b);
  if (engine::DecompressionStride(ci.method) < 0) return false;

  // The stream's length is not taken from the header; all bytes up to dataEnd may be read, and the
  // engine finds the real end.
  uint32_t left = static_cast<uint32_t>(slot.dataEnd - start);
  const int input = slot.input;
  engine::ReadFn read = [&](uint8_t* buf, uint16_t max) -> uint16_t {
    // The minimum is taken before narrowing: 65536 bytes left, cast first, would become 0 and look
    // like the end.
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(max, left));
    if (n == 0) return 0;
    const uint16_t got = services::FileRead(buf, input, n);
    left -= got;
    return got;
  };
  engine::WriteFn put = [&](const uint8_t* buf, uint16_t n) { services::VmQueuePut(queue, buf, n); };
  checksum = DecompressDirectoryStream(ci.method, read, put, ArchiveOptions.cdirLimit);
  return true;
}

uint16_t DecompressDirectoryStream(uint16_t method, const engine::ReadFn& read,
                                   const engine::WriteFn& put, uint32_t limit) {
  // Our own sum over the bytes delivered: the engine's output checksum is
  // taken before a delta filter is undone.
  engine::XorChecksum sum;
  engine::WriteFn write = [&](const uint8_t* buf, uint16_t n) {
    engine::ChecksumUpdate(sum, buf, n);
    put(buf, n);
  };
  engine::DecompressStream(method, read, write, MASTER_NONE, limit);
  return engine::ChecksumResult(sum);
}

void CompressDirectory(ArchiveSlot& slot, services::VmQueue& queue, uint32_t length, uint16_t method) {
  shell::ShowMessage(shell::MASK_NOT_MINIMAL, "\x07" "Compressing central directory ");
  shell::StartProgress(static_cast<long>(length / 512 + 1), shell::MASK_NOT_MINIMAL);
  std::array<uint8_t, COMPRESS_INFO_SIZE> b{};
  EncodeCompressInfo(CompressInfo{0, method, MASTER_NONE}, b);
  ArchiveWrite(slot.output, b.data(), COMPRESS_INFO_SIZE);
  uint32_t left = length;
  uint32_t sinceStep = 0;
  engine::ReadFn read = [&](uint8_t* buf, uint16_t max) -> uint16_t {
    const uint32_t n = std::min<uint32_t>(max, left);
    if (n == 0) return 0;
    // The end is decided by length, not by the queue, so the queue must hold at least that many
    // bytes.
    services::VmQueueGet(queue, buf, n);
    left -= n;
    // The remainder carries over: reads of 700 and 400 bytes give one step each, leaving 188 and
    // then 76.
    for (sinceStep += n; sinceStep >= 512; sinceStep -= 512) shell::StepProgress();
    return static_cast<uint16_t>(n);
  };
  const int output = slot.output;
  engine::WriteFn write = [&](const uint8_t* buf, uint16_t n) { ArchiveWrite(output, buf, n); };
  engine::CompressStream(method, read, write, MASTER_NONE);
  shell::EndProgress();
  shell::ShowMessage(shell::MASK_NOT_MINIMAL, "\n\r");
}

}  // namespace krx::archive
