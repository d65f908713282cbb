#pragma once
// The decompression stubs carried by self-expanding programs.

#include <cstdint>
#include <span>
#include <vector>

namespace krx::exepack {

inline constexpr unsigned STUB_SELF_CHECK = 8;
inline constexpr unsigned STUB_LARGE_DATA = 4;  // compressed data above 4,095 paragraphs
inline constexpr unsigned STUB_BIG_IMAGE = 2;   // load image of 32 KB or more
inline constexpr unsigned STUB_RELOCS = 1;

// Byte sizes no variant may exceed.
inline constexpr std::uint16_t STUB_SIZE_LIMIT[16] = {380, 452, 409, 481, 439, 553, 468, 582,
                                                      452, 528, 481, 557, 511, 629, 543, 661};

// The assembled variant, unpatched.
std::span<const std::uint8_t> StubBytes(unsigned variant);

struct StubEntry {
  std::uint16_t sp = 0, ss = 0, ip = 0, cs = 0;  // the program's, relative to its load image
};

// A stub ready to append: placeholders patched, data area and checksum
// filled in. Empty when a patch point is missing.
std::vector<std::uint8_t> MakeStub(unsigned variant, std::uint8_t key, bool com, const StubEntry& entry,
                                   std::uint16_t seed);

// Where the patch points lie in an unpatched variant (npos when absent).
struct StubPatchPoints {
  std::size_t seed = SIZE_MAX;
  std::size_t literal = SIZE_MAX;
  std::size_t literalJump = SIZE_MAX;
  std::size_t comPush = SIZE_MAX;
};
StubPatchPoints FindPatchPoints(std::span<const std::uint8_t> stub);

}  // namespace krx::exepack
