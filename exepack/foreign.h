#pragma once
// Programs packed by other executable packers, recognised by signature.

#include <cstdint>
#include <span>
#include <string>

namespace krx::exepack {

enum class Packer { NONE, LZEXE, PKLITE, DIET, UPACKEXE };
inline constexpr int PACKER_COUNT = 5;

struct ForeignMatch {
  Packer packer = Packer::NONE;
  std::string message;  // the warning; empty for UPACKEXE
};

// Tests an .EXE (com false) or a .COM file's bytes, in the fixed order.
ForeignMatch DetectForeignPacker(std::span<const std::uint8_t> file, bool com);

const char* DefaultExpander(Packer p);

}  // namespace krx::exepack
