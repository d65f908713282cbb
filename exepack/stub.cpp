/*
 * Turns an assembled stub variant into one ready to append. FindPatchPoints locates placeholder
 * byte patterns in the unpatched bytes; MakeStub overwrites them in a copy, fills the 12-byte data
 * area at the front and sums the result last.
 */
#include "exepack/stub.h"

#include <algorithm>

#include "exepack/format.h"

namespace krx::exepack {

namespace {

std::size_t Find(std::span<const std::uint8_t> hay, std::initializer_list<std::uint8_t> needle,
                 std::size_t from = STUB_ENTRY) {
  if (from > hay.size()) return SIZE_MAX;
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? SIZE_MAX : static_cast<std::size_t>(it - hay.begin());
}

}  // namespace

StubPatchPoints FindPatchPoints(std::span<const std::uint8_t> stub) {
  StubPatchPoints p;
  p.seed = Find(stub, {0x35, 0x12});
  p.literal = Find(stub, {0x34, 0x12, 0x34, 0x12});
  // The search starts behind the 4-byte placeholder, so a 73h before or inside it is not taken for
  // the loop jump.
  if (p.literal != SIZE_MAX) p.literalJump = Find(stub, {0x73}, p.literal + 4);
  p.comPush = Find(stub, {0x90, 0xFB, 0x2E, 0xFF});
  return p;
}

std::vector<std::uint8_t> MakeStub(unsigned variant, std::uint8_t key, bool com, const StubEntry& entry,
                                   std::uint16_t seed) {
  std::span<const std::uint8_t> base = StubBytes(variant);
  std::vector<std::uint8_t> stub(base.begin(), base.end());
  StubPatchPoints p = FindPatchPoints(base);
  if (stub.size() < STUB_ENTRY || p.literal == SIZE_MAX || p.literalJump + 1 >= stub.size() ||
      p.comPush == SIZE_MAX || ((variant & STUB_SELF_CHECK) && p.seed == SIZE_MAX)) {
    return {};
  }
  if (variant & STUB_SELF_CHECK) PutU16(stub, p.seed, seed);
  if (key != 0) {
    const std::uint8_t copy[] = {0xAC, 0x04, key, 0xAA};  // lodsb; add al, key; stosb
    std::copy(std::begin(copy), std::end(copy), stub.begin() + static_cast<std::ptrdiff_t>(p.literal));
  } else {
    const std::uint8_t copy[] = {0xB8, 0x00, 0x00, 0xA4};  // mov ax, 0; movsb
    std::copy(std::begin(copy), std::end(copy), stub.begin() + static_cast<std::ptrdiff_t>(p.literal));
    // Without a key the mov need run only once, so the jump back skips its 3 bytes and lands on
    // the movsb.
    stub[p.literalJump + 1] = static_cast<std::uint8_t>(stub[p.literalJump + 1] + 3);
  }
  if (com) stub[p.comPush] = 0x53;  // push bx
  PutU16(stub, 2, static_cast<std::uint16_t>(stub.size() - 2));
  PutU16(stub, 4, entry.sp);
  PutU16(stub, 6, entry.ss);
  PutU16(stub, 8, entry.ip);
  PutU16(stub, 10, entry.cs);
  // The sum covers everything after its own word, so it has to follow all other patches; a later
  // change would make it stale.
  PutU16(stub, 0, BlockChecksum(std::span(stub).subspan(2), seed));
  return stub;
}

}  // namespace krx::exepack
