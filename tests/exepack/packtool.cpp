// Test helper: packs a DOS program with chosen stub bits, or names the stub
// variant a packed program carries.
//   packtool pack IN OUT [-bits N] [-nocheck] [-key K]
//   packtool variant FILE
//   packtool flip FILE OFFSET   (adds 1 to the byte at OFFSET)
//   packtool pushcom OUT        (a .COM whose stub lies under the zero word
//                                DOS pushes at PSP:FFFE)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exepack/image.h"
#include "exepack/stub.h"

using namespace krx::exepack;

namespace {

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces path with data.
bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

int Pack(int argc, char** argv) {
  std::vector<std::uint8_t> file;
  if (!ReadWholeFile(argv[2], file)) return 2;
  PackInput in;
  std::string name = argv[2];
  in.com = name.size() > 4 && (name.substr(name.size() - 4) == ".COM" || name.substr(name.size() - 4) == ".com");
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-bits") && i + 1 < argc) in.extraStubBits = static_cast<unsigned>(std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "-nocheck")) in.selfCheck = false;
    if (!std::strcmp(argv[i], "-key") && i + 1 < argc) in.key = static_cast<std::uint8_t>(std::atoi(argv[++i]));
  }
  std::size_t headerBytes = 0;
  if (in.com) {
    in.header.minExtra = 0x1000;
    in.header.maxExtra = 0xFFFF;
  } else {
    in.header = DecodeExeHeader(file);
    headerBytes = in.header.headerParas * 16u;
    if (!NormaliseRelocs(std::span(file).subspan(in.header.relocOffset), in.header.relocCount, in.relocs, nullptr)) {
      return 2;
    }
  }
  in.image = std::span(file).subspan(headerBytes);
  PackLayout layout;
  std::vector<std::uint8_t> out = PackProgram(in, &layout);
  if (!WriteWholeFile(argv[3], out)) return 2;
  std::printf("%u\n", layout.variant);
  return 0;
}

int Variant(const char* path) {
  std::vector<std::uint8_t> file;
  Unpacked u;
  if (!ReadWholeFile(path, file) || !UnpackProgram(file, u)) return 2;
  ExeHeader h = DecodeExeHeader(file);
  std::size_t stub = 32 + h.cs * 16u;
  std::size_t size = GetU16(file, stub + 2) + 2u;
  // The variant whose bytes match outside the data area and patch points.
  for (unsigned v = 0; v < 16; ++v) {
    std::span<const std::uint8_t> base = StubBytes(v);
    if (base.size() != size || stub + size > file.size()) continue;
    StubPatchPoints p = FindPatchPoints(base);
    bool same = true;
    for (std::size_t i = STUB_DATA_SIZE; i < size && same; ++i) {
      bool patched = (i >= p.literal && i < p.literal + 4) || i == p.literalJump + 1 || i == p.comPush ||
                     (p.seed != SIZE_MAX && (i == p.seed || i == p.seed + 1));
      same = patched || base[i] == file[stub + i];
    }
    if (same) {
      std::printf("%u\n", v);
      return 0;
    }
  }
  return 2;
}

int Flip(const char* path, long offset) {
  std::vector<std::uint8_t> file;
  if (!ReadWholeFile(path, file) || offset < 0 || static_cast<std::size_t>(offset) >= file.size()) return 2;
  ++file[static_cast<std::size_t>(offset)];
  return WriteWholeFile(path, file) ? 0 : 2;
}

// A 64,000-byte .COM: a greeting, noise, zeros; the noise length is the
// first for which the stub lies under the first push.
int PushCom(const char* path) {
  const std::uint8_t code[] = {0xB4, 0x09, 0xBA, 0x0C, 0x01, 0xCD, 0x21, 0xB8, 0x07, 0x4C, 0xCD, 0x21};
  const char text[] = "stub clear of the stack\r\n$";
  for (std::size_t noise = 28000; noise <= 32768; noise += 16) {
    std::vector<std::uint8_t> com;
    com.reserve(64000);
    for (std::uint8_t b : code) com.push_back(b);
    for (const char* t = text; *t; ++t) com.push_back(static_cast<std::uint8_t>(*t));
    std::uint32_t x = 12345;
    while (com.size() < noise) {
      x = x * 1103515245 + 12345;
      com.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    com.resize(64000, 0);
    PackInput in;
    in.image = com;
    in.com = true;
    in.header.minExtra = 0x1000;
    in.header.maxExtra = 0xFFFF;
    PackLayout layout;
    std::vector<std::uint8_t> packed = PackProgram(in, &layout);
    std::uint32_t stubStart = DecodeExeHeader(packed).ss * 16u;
    if (stubStart <= 0xFEFF && stubStart + layout.stubSize > 0xFEFE) {
      return WriteWholeFile(path, com) ? 0 : 2;
    }
  }
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && !std::strcmp(argv[1], "pack")) return Pack(argc, argv);
  if (argc == 3 && !std::strcmp(argv[1], "variant")) return Variant(argv[2]);
  if (argc == 4 && !std::strcmp(argv[1], "flip")) return Flip(argv[2], std::atol(argv[3]));
  if (argc == 3 && !std::strcmp(argv[1], "pushcom")) return PushCom(argv[2]);
  std::fprintf(stderr, "usage: packtool pack IN OUT [-bits N] [-nocheck] [-key K] | variant FILE | flip FILE OFFSET | pushcom OUT\n");
  return 2;
}
