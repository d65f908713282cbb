/*
 * Recognises programs already compressed by another packer and supplies the default command for
 * expanding them. DetectForeignPacker runs the tests one after another and returns the first hit;
 * a test that does not apply gives an empty ForeignMatch. A file too short for a signature fails
 * that test without being read past its end.
 */
#include "exepack/foreign.h"

#include <algorithm>
#include <cstdio>

#include "exepack/format.h"

namespace krx::exepack {

namespace {

bool BytesAt(std::span<const std::uint8_t> file, std::size_t at, std::initializer_list<std::uint8_t> want) {
  return at + want.size() <= file.size() && std::equal(want.begin(), want.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

ForeignMatch LzExe(std::span<const std::uint8_t> f) {
  if (f.size() < 32 || f[28] != 'L' || f[29] != 'Z') return {};
  std::string version{static_cast<char>(f[30]), static_cast<char>(f[31])};
  if (version == "91") return {Packer::LZEXE, "program is compressed by LZEXE version 0.91"};
  if (version == "09") return {Packer::LZEXE, "program is compressed by LZEXE version 0.90"};
  // Other version characters still count as LZEXE: "7x" is reported as 0.7x?.
  return {Packer::LZEXE, "program is compressed by unknown (0." + version + "?) version of LZEXE"};
}

ForeignMatch PkLite(std::span<const std::uint8_t> f, std::size_t at) {
  if (!BytesAt(f, at + 2, {'P', 'K', 'L', 'I', 'T', 'E'})) return {};
  char text[80];
  // Both version bytes lie just before the signature found above, so they are in range. 0Eh 01h
  // reads as 1.14, and 03h 12h as 2.3 with the extra bit 10h set.
  unsigned major = f[at + 1] & 0x0F, minor = f[at];
  std::snprintf(text, sizeof text,
                (f[at + 1] & 0x10) ? "program is extra compressed by PKLITE -e version %u.%u"
                                   : "program is compressed by PKLITE version %u.%u",
                major, minor);
  return {Packer::PKLITE, text};
}

constexpr const char* DIET_MESSAGE = "program is compressed by DIET version 1.00";

ForeignMatch DietCom(std::span<const std::uint8_t> f) {
  if (f.size() < 18 || f[0] != 0xBF) return {};
  // Bytes 1 and 2 are not compared, nor are the last two of the file: the tail pattern is 16 bytes
  // starting 18 from the end.
  if (!BytesAt(f, 3, {0x3B, 0xFC, 0x72, 0x04, 0xB4, 0x4C, 0xCD, 0x21, 0xBE})) return {};
  if (!BytesAt(f, f.size() - 18,
               {0xFB, 0x75, 0xDD, 0x33, 0xED, 0x33, 0xFF, 0x33, 0xF6, 0x33, 0xD2, 0x33, 0xDB, 0x33, 0xC0, 0xE9})) {
    return {};
  }
  return {Packer::DIET, DIET_MESSAGE};
}

// A header of 2 paragraphs is 32 bytes, so with cs 0 and ip 3 execution starts at file offset 35,
// where the code bytes are compared.
ForeignMatch DietExe(std::span<const std::uint8_t> f, const ExeHeader& h) {
  if (h.relocCount != 1 || h.relocOffset != 28 || h.headerParas != 2 || h.overlay != 32 || h.ip != 3 || h.cs != 0) {
    return {};
  }
  if (!BytesAt(f, 35, {0xFC, 0x06, 0x1E, 0x0E, 0x8C, 0xC8, 0x01, 0x06, 0x38, 0x01, 0xBA})) return {};
  return {Packer::DIET, DIET_MESSAGE};
}

}  // namespace

ForeignMatch DetectForeignPacker(std::span<const std::uint8_t> file, bool com) {
  if (com) {
    if (ForeignMatch m = PkLite(file, 44); m.packer != Packer::NONE) return m;
    return DietCom(file);
  }
  if (file.size() < EXE_HEADER_SIZE) return {};
  ExeHeader h = DecodeExeHeader(file);
  if (ForeignMatch m = LzExe(file); m.packer != Packer::NONE) return m;
  if (ForeignMatch m = PkLite(file, 28); m.packer != Packer::NONE) return m;
  if (ForeignMatch m = DietExe(file, h); m.packer != Packer::NONE) return m;
  // Rests on header fields alone, so it comes after the tests that also have signature bytes to go
  // by.
  if (h.relocCount == 0 && h.relocOffset == 30 && h.headerParas == 32 && h.overlay == 0) {
    return {Packer::UPACKEXE, ""};
  }
  return {};
}

// Returns static text that the caller must not free; NONE gives an empty string.
const char* DefaultExpander(Packer p) {
  switch (p) {
    case Packer::LZEXE: return "UNLZEXE";
    case Packer::PKLITE: return "DISLITE -s";
    case Packer::DIET: return "DIET -r";
    case Packer::UPACKEXE: return "UPACKEXE";
    case Packer::NONE: break;
  }
  return "";
}

}  // namespace krx::exepack
