/*
 * Builds small files carrying the marks of one packer and checks both the packer found and the
 * exact message. Exe makes a plain .EXE, With overwrites bytes in a copy, and a table feeds the
 * results to DetectForeignPacker. Near misses, with a mark changed, moved or put in the wrong kind
 * of file, must yield NONE.
 */
#include "exepack/foreign.h"

#include <gtest/gtest.h>

#include <vector>

#include "exepack/format.h"

namespace krx::exepack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// change runs just before encoding, so it can override the defaults set here; null leaves a plain
// header.
Bytes Exe(void (*change)(ExeHeader&)) {
  ExeHeader h;
  h.headerParas = 2;
  h.SetFileSize(600);
  h.relocOffset = 28;
  if (change) change(h);
  auto hb = EncodeExeHeader(h);
  Bytes b(600, 0x90);
  std::copy(hb.begin(), hb.end(), b.begin());
  return b;
}

// Takes b by value, so the caller's file stays intact and calls can be nested. The bytes must fit
// inside b, which does not grow.
Bytes With(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(ForeignPackerTest, SignaturesAndMessages) {
  Bytes com(900, 0x90);
  Bytes dietCom = With(With(com, 0, {0xBF, 0x00, 0x01, 0x3B, 0xFC, 0x72, 0x04, 0xB4, 0x4C, 0xCD, 0x21, 0xBE}),
                       900 - 18,
                       {0xFB, 0x75, 0xDD, 0x33, 0xED, 0x33, 0xFF, 0x33, 0xF6, 0x33, 0xD2, 0x33, 0xDB, 0x33, 0xC0, 0xE9});
  // Exe already sets 2 header paragraphs and relocOffset 28. An entry point 3 bytes past the
  // 32-byte header puts the code bytes at 35.
  Bytes dietExe = With(Exe([](ExeHeader& h) {
                         h.relocCount = 1;
                         h.overlay = 32;
                         h.ip = 3;
                       }),
                       35, {0xFC, 0x06, 0x1E, 0x0E, 0x8C, 0xC8, 0x01, 0x06, 0x38, 0x01, 0xBA});
  // Two rows break a valid DIET file by one byte: offset 900 - 3 holds the last byte of the tail
  // pattern, and offset 20 is the low byte of IP in the .EXE header.
  const struct {
    const char* name;
    Bytes file;
    bool com;
    Packer packer;
    const char* message;
  } cases[] = {
      {"lzexe 0.91", With(Exe(nullptr), 28, {'L', 'Z', '9', '1'}), false, Packer::LZEXE,
       "program is compressed by LZEXE version 0.91"},
      {"lzexe 0.90", With(Exe(nullptr), 28, {'L', 'Z', '0', '9'}), false, Packer::LZEXE,
       "program is compressed by LZEXE version 0.90"},
      {"lzexe other", With(Exe(nullptr), 28, {'L', 'Z', '7', 'x'}), false, Packer::LZEXE,
       "program is compressed by unknown (0.7x?) version of LZEXE"},
      {"pklite exe", With(Exe(nullptr), 28, {0x0E, 0x01, 'P', 'K', 'L', 'I', 'T', 'E'}), false, Packer::PKLITE,
       "program is compressed by PKLITE version 1.14"},
      {"pklite -e com", With(com, 44, {0x03, 0x12, 'P', 'K', 'L', 'I', 'T', 'E'}), true, Packer::PKLITE,
       "program is extra compressed by PKLITE -e version 2.3"},
      {"pklite at the .COM offset only", With(com, 28, {0x03, 0x12, 'P', 'K', 'L', 'I', 'T', 'E'}), true,
       Packer::NONE, ""},
      {"diet com", dietCom, true, Packer::DIET, "program is compressed by DIET version 1.00"},
      {"diet com without its tail", With(dietCom, 900 - 3, {0}), true, Packer::NONE, ""},
      {"diet exe", dietExe, false, Packer::DIET, "program is compressed by DIET version 1.00"},
      {"diet exe with other IP", With(dietExe, 20, {4}), false, Packer::NONE, ""},
      {"upackexe", Exe([](ExeHeader& h) {
         // The UPACKEXE test looks only at these two fields, the relocation count and the overlay
         // number.
         h.relocOffset = 30;
         h.headerParas = 32;
       }),
       false, Packer::UPACKEXE, ""},
      {"lzexe signature in a .COM", With(com, 28, {'L', 'Z', '9', '1'}), true, Packer::NONE, ""},
      {"plain exe", Exe(nullptr), false, Packer::NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignMatch m = DetectForeignPacker(c.file, c.com);
    EXPECT_EQ(m.packer, c.packer);
    EXPECT_EQ(m.message, c.message);
  }
}

}  // namespace
}  // namespace krx::exepack
