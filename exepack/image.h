#pragma once
// Whole self-expanding programs: building one from a load image, and
// reading one back for test and expand.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "exepack/coder.h"
#include "exepack/format.h"

namespace krx::exepack {

struct PackInput {
  std::span<const std::uint8_t> image;  // the load image
  std::vector<Reloc> relocs;            // normalised, sorted, distinct
  ExeHeader header;                     // the input's (built for a .COM)
  bool com = false;
  bool selfCheck = true;
  std::uint8_t key = 0;
  unsigned effort = 0;
  // Stub bits to use beyond those the program needs (each variant also
  // handles the smaller cases of its bits).
  unsigned extraStubBits = 0;
};

struct PackLayout {
  unsigned variant = 0;
  std::uint32_t margin = 0;     // safety margin in bytes
  std::uint16_t dataParas = 0;  // D: paragraphs before the stub
  std::size_t stubSize = 0;
};

// Builds the compressed program. progress gets the input bytes done so far.
std::vector<std::uint8_t> PackProgram(const PackInput& in, PackLayout* layout = nullptr,
                                      const std::function<void(std::size_t)>& progress = {});

// The safety margin for chunks of output sizes o and item sizes s (marker and block).
std::uint32_t SafetyMargin(std::span<const std::uint32_t> outSizes, std::span<const std::uint32_t> itemSizes);

// True when the file carries our signature behind an MZ header.
bool IsPacked(std::span<const std::uint8_t> file);

struct Unpacked {
  ExeHeader packedHeader;
  bool com = false;
  std::uint8_t key = 0;
  std::uint16_t relocCount = 0;
  std::vector<std::uint8_t> image;
  std::vector<Reloc> relocs;
  std::uint16_t sp = 0, ss = 0, ip = 0, cs = 0;
};

// Decodes and checks everything; false (reason in *why) on any damage.
bool UnpackProgram(std::span<const std::uint8_t> file, Unpacked& out, std::string* why = nullptr);

// The expanded program: the image for a .COM, else an .EXE with its
// relocations normalised and sorted.
std::vector<std::uint8_t> RebuildProgram(const Unpacked& u);

}  // namespace krx::exepack
