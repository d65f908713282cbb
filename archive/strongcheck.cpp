/*
 * Turns a CRC into the bytes of a tag, keeps that tag on an entry's list and compares it again,
 * with Encode giving both sides the same byte form.
 */
#include "archive/strongcheck.h"

#include <array>
#include <vector>

#include "archive/format.h"
#include "archive/superman.h"
#include "base/config.h"

namespace krx::archive {

namespace {

std::array<uint8_t, STRONG_CHECK_BYTES> Encode(uint32_t crc) {
  std::array<uint8_t, STRONG_CHECK_BYTES> b{};
  PutU32(b, 0, crc);
  return b;
}

}  // namespace

bool StrongCheckWanted() { return shell::Config.strongCheck != shell::CFG_OFF; }

void StoreStrongCheck(services::VmAddr& tags, uint32_t crc) {
  // RemoveTag takes off one tag per call, so the loop clears duplicates too.
  while (RemoveTag(tags, TAG_STRONG_CHECK)) {
  }
  const auto data = Encode(crc);
  AddTag(tags, TAG_STRONG_CHECK, data);
}

services::VmAddr FindStrongCheck(services::VmAddr tags) { return FindTag(tags, TAG_STRONG_CHECK); }

bool StrongCheckAgrees(services::VmAddr tag, uint32_t crc) {
  const std::vector<uint8_t> data = TagData(tag);
  const auto want = Encode(crc);
  // The size test comes first, so std::equal cannot read past the end of want.
  return data.size() == want.size() && std::equal(data.begin(), data.end(), want.begin());
}

}  // namespace krx::archive
