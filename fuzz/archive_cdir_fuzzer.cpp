// Central-directory stream parser and record decoders on arbitrary bytes:
// must never read out of bounds, and a stream that parses re-encodes to a
// stream that parses to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archive/cdirstream.h"
#include "archive/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krx::archive;
  std::span<const uint8_t> in(data, size);
  if (size >= RECOVER_HEADER_SIZE) {
    (void)DecodeRecoverHeader(in.first<RECOVER_HEADER_SIZE>());
    FileHeader h = DecodeFileHeader(in.first<FILE_HEADER_SIZE>());
    if (FileHeaderValid(h) && h.protectedFlag) (void)ComputeProtectionLayout(uint64_t{h.length} + 13);
    (void)DecodeArchiveInfo(in.subspan<FILE_HEADER_SIZE, ARCHIVE_INFO_SIZE>());
  }
  const CdirListing first = ParseCdir(in);
  if (first.bytesUsed > size) std::abort();
  const std::vector<uint8_t> again = EncodeCdir(first);
  const CdirListing second = ParseCdir(again);
  if (second.damage != CdirDamage::NONE || !second.ended) std::abort();
  if (second.entries.size() != first.entries.size()) std::abort();
  if (EncodeCdir(second) != again) std::abort();
  return 0;
}
