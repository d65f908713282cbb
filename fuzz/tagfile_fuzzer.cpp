// Tag interchange files on arbitrary bytes. What the parser accepts, encoded
// again, parses to the same entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/tagman.h"

namespace {

using krx::archive::TagFileEntry;

// Low byte first. Bits above 16 are dropped, so a 32-bit value takes two calls.
void Word(std::vector<uint8_t>& b, uint32_t w) {
  b.push_back(static_cast<uint8_t>(w));
  b.push_back(static_cast<uint8_t>(w >> 8));
}

std::vector<uint8_t> Encode(const std::vector<TagFileEntry>& entries) {
  std::vector<uint8_t> b;
  for (const TagFileEntry& e : entries) {
    // The length counts the closing zero byte, so even an empty path stores 1 and cannot be taken
    // for the zero word that ends the list.
    Word(b, (e.version ? krx::archive::TAGFILE_VERSION_BIT : 0u) | static_cast<uint32_t>(e.path.size() + 1));
    b.insert(b.end(), e.path.begin(), e.path.end());
    b.push_back(0);
    for (const auto& op : e.ops) {
      b.push_back(op.op);
      // Other operations are the code byte alone, with no name or data.
      if (op.op != krx::archive::TAGOP_ADD) continue;
      std::vector<uint8_t> name(krx::archive::TAG_NAME_SIZE, 0);
      // Shorter names keep their zero padding; the copy has no limit of its own and relies on
      // parsed names fitting TAG_NAME_SIZE.
      std::copy(op.name.begin(), op.name.end(), name.begin());
      b.insert(b.end(), name.begin(), name.end());
      // Low word first: a size of 0x12345 is stored as 45 23 01 00.
      Word(b, static_cast<uint32_t>(op.data.size()));
      Word(b, static_cast<uint32_t>(op.data.size() >> 16));
      b.insert(b.end(), op.data.begin(), op.data.end());
    }
    // A zero where the next operation code would stand ends this entry.
    b.push_back(0);
  }
  Word(b, 0);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TagFileEntry> entries;
  // A null result means the file was accepted.
  if (krx::archive::ParseTagFile({data, size}, entries) != nullptr) return 0;
  const std::vector<uint8_t> again = Encode(entries);
  std::vector<TagFileEntry> reparsed;
  if (krx::archive::ParseTagFile(again, reparsed) != nullptr || reparsed != entries) std::abort();
  return 0;
}
