/*
 * Builds self-expanding programs and takes them apart again. PackProgram lays out header space,
 * prologue, marked chunks, relocations, zero padding and stub, and fills in the header last
 * because its fields depend on the sizes of the rest. UnpackProgram walks the same layout front to
 * back and stops at the first mismatch; RebuildProgram turns its result into a plain .COM or .EXE.
 * A change to the layout has to be made in both PackProgram and UnpackProgram.
 */
#include "exepack/image.h"

#include <algorithm>

#include "exepack/stub.h"

namespace krx::exepack {

namespace {

constexpr std::uint32_t Paras(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + 15) / 16); }

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

std::uint32_t SafetyMargin(std::span<const std::uint32_t> outSizes, std::span<const std::uint32_t> itemSizes) {
  std::int64_t best = 0, outDone = 0, inDone = 0;
  for (std::size_t i = 0; i < outSizes.size(); ++i) {
    outDone += outSizes[i];
    // An item counts as consumed only after its whole output is written, so inDone is raised
    // afterwards. Outputs 100, 100 with items 60, 120 give 100 - 0 = 100, then 200 - 60 = 140, so
    // the margin is 140. The last item's size has no effect.
    best = std::max(best, outDone - inDone);
    inDone += itemSizes[i];
  }
  return static_cast<std::uint32_t>(best);
}

std::vector<std::uint8_t> PackProgram(const PackInput& in, PackLayout* layout,
                                      const std::function<void(std::size_t)>& progress) {
  std::vector<std::uint8_t> out;
  out.reserve(in.image.size() / 2 + 1024);
  out.resize(EXE_HEADER_SIZE, 0);
  for (std::uint8_t b : PACK_SIGNATURE) out.push_back(b);
  AppendU16(out, CHECKSUM_SEED);
  out.push_back(in.key);
  out.push_back(in.com ? 1 : 0);
  AppendU16(out, static_cast<std::uint16_t>(in.relocs.size()));

  ChunkCoder coder(in.effort);
  std::vector<std::uint32_t> outSizes, itemSizes;
  for (std::size_t at = 0; at < in.image.size(); at += CHUNK_SIZE) {
    std::size_t count = std::min(CHUNK_SIZE, in.image.size() - at);
    std::vector<Token> tokens = coder.Parse(in.image, at, count);
    std::vector<std::uint8_t> block = EncodeChunk(tokens, static_cast<std::uint16_t>(count), in.key);
    out.push_back(MARKER_CHUNK);
    out.insert(out.end(), block.begin(), block.end());
    outSizes.push_back(static_cast<std::uint32_t>(count));
    itemSizes.push_back(static_cast<std::uint32_t>(block.size() + 1));
    if (progress) progress(at + count);
  }
  // Has to follow the last chunk: once relocations are read, UnpackProgram accepts only the end
  // marker.
  if (!in.relocs.empty()) {
    std::vector<std::uint8_t> block = EncodeRelocs(in.relocs);
    out.push_back(MARKER_RELOC);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.push_back(MARKER_END);
  while ((out.size() - PACKED_PROLOGUE_OFFSET) % 16 != 0) out.push_back(0);

  // The two-paragraph header ends at offset 32, so paragraphs are counted from there. The padding
  // makes the division exact and starts the stub on a paragraph boundary, which cs needs.
  const std::uint32_t dataParas = static_cast<std::uint32_t>((out.size() - PACKED_PROLOGUE_OFFSET) / 16);
  unsigned variant = (in.selfCheck ? STUB_SELF_CHECK : 0) | (dataParas > 4095 ? STUB_LARGE_DATA : 0) |
                     (in.image.size() >= CHUNK_SIZE ? STUB_BIG_IMAGE : 0) | (in.relocs.empty() ? 0 : STUB_RELOCS) | (in.extraStubBits & 15);
  StubEntry entry;
  if (in.com) {
    // Relative to the load segment, 0xFFF0 is -16 paragraphs, or 256 bytes before the image, so
    // offset 0x0100 is the image's first byte. UnpackProgram insists on these four values for a
    // .COM.
    entry = StubEntry{0, 0xFFF0, 0x0100, 0xFFF0};
  } else {
    entry = StubEntry{in.header.sp, in.header.ss, in.header.ip, in.header.cs};
  }
  std::vector<std::uint8_t> stub = MakeStub(variant, in.key, in.com, entry, CHECKSUM_SEED);
  const std::size_t stubSize = stub.size();
  out.insert(out.end(), stub.begin(), stub.end());

  std::uint32_t margin = SafetyMargin(outSizes, itemSizes);
  std::uint32_t marginParas = Paras(margin);
  const std::uint32_t stubParas = Paras(stubSize);
  ExeHeader h;
  h.SetFileSize(static_cast<std::uint32_t>(out.size()));
  h.headerParas = PACKED_HEADER_PARAS;
  h.cs = static_cast<std::uint16_t>(dataParas);
  h.ip = STUB_ENTRY;
  h.ss = static_cast<std::uint16_t>(dataParas + marginParas);
  // Leaves room for the stub plus 256 bytes of stack. With 100 data paragraphs, a margin of 20
  // bytes (2 paragraphs) and a 300-byte stub (19), ss is 102, sp is 35 * 16 = 560 and stackTop is
  // 137.
  h.sp = static_cast<std::uint16_t>((stubParas + 16) * 16);
  const std::uint32_t imageParas = Paras(in.image.size());
  const std::uint32_t stackTop = h.ss + h.sp / 16u;
  const std::uint32_t loaded = dataParas + stubParas;
  auto extra = [&](std::uint32_t wanted) {
    // Extra memory is counted beyond what is loaded, so the request covers the expanded image plus
    // its own extra, or the stack if that reaches higher. With 200 image paragraphs, 16 wanted,
    // stackTop 137 and 119 loaded, it is 216 - 119 = 97.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(imageParas + wanted, stackTop) - loaded, 0xFFFF));
  };
  h.minExtra = extra(in.header.minExtra);
  h.maxExtra = extra(in.header.maxExtra);
  auto bytes = EncodeExeHeader(h);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  if (layout) *layout = PackLayout{variant, margin, static_cast<std::uint16_t>(dataParas), stubSize};
  return out;
}

bool IsPacked(std::span<const std::uint8_t> file) {
  // The length test comes first because GetU16 does no bounds check; 38 bytes also cover the
  // prologue fields UnpackProgram reads.
  return file.size() >= PACKED_ITEMS_OFFSET && GetU16(file, 0) == 0x5A4D &&
         std::equal(std::begin(PACK_SIGNATURE), std::end(PACK_SIGNATURE), file.begin() + 28);
}

bool UnpackProgram(std::span<const std::uint8_t> file, Unpacked& u, std::string* why) {
  if (!IsPacked(file)) return Fail(why, "not a compressed program");
  u = Unpacked{};
  u.packedHeader = DecodeExeHeader(file);
  if (u.packedHeader.headerParas != PACKED_HEADER_PARAS) return Fail(why, "bad header size");
  if (GetU16(file, 32) != CHECKSUM_SEED) return Fail(why, "bad checksum seed");
  u.key = file[34];
  if (file[35] > 1) return Fail(why, "bad program kind");
  u.com = file[35] == 1;
  u.relocCount = GetU16(file, 36);
  if (u.com && u.relocCount != 0) return Fail(why, "relocations in a .COM program");

  std::size_t pos = PACKED_ITEMS_OFFSET;
  bool relocsDone = false;
  std::size_t chunks = 0;
  std::string reason;
  while (true) {
    if (pos >= file.size()) return Fail(why, "items end early");
    std::uint8_t marker = file[pos++];
    if (marker == MARKER_END) break;
    if (relocsDone) return Fail(why, "item after relocations");
    std::size_t size = BlockSize(file.subspan(pos));
    if (size == 0) return Fail(why, "bad block length");
    std::span<const std::uint8_t> block = file.subspan(pos, size);
    if (marker == MARKER_CHUNK) {
      if (!DecodeChunk(block, u.key, u.image, &reason)) return Fail(why, reason);
      // Tested after each chunk, so decoding stops at the first one that reaches a limit; a .COM
      // image of exactly 65520 bytes is already refused.
      if (u.com && u.image.size() >= 65520) return Fail(why, ".COM image too long");
      if (u.image.size() >= 614400) return Fail(why, "image too long");
      ++chunks;
    } else if (marker == MARKER_RELOC) {
      if (chunks == 0 || u.relocCount == 0 || u.com) return Fail(why, "unexpected relocation block");
      if (!DecodeRelocs(block, u.relocCount, u.relocs, &reason)) return Fail(why, reason);
      for (const Reloc& r : u.relocs) {
        // RebuildProgram stores the paragraph in 16 bits, so a larger value would be cut.
        if (r.paragraph > 0xFFFF) return Fail(why, "relocation beyond 1 MB");
      }
      relocsDone = true;
    } else {
      return Fail(why, "bad item marker");
    }
    pos += size;
  }
  if (chunks == 0) return Fail(why, "no load image");
  if (u.relocCount != 0 && !relocsDone) return Fail(why, "relocations missing");
  while ((pos - PACKED_PROLOGUE_OFFSET) % 16 != 0) {
    if (pos >= file.size() || file[pos] != 0) return Fail(why, "bad padding");
    ++pos;
  }
  // pos is at most the file size here, so the subtraction cannot wrap.
  if (file.size() - pos < STUB_ENTRY) return Fail(why, "stub missing");
  std::span<const std::uint8_t> stub = file.subspan(pos);
  std::size_t stubRest = GetU16(stub, 2);
  // The stored length leaves out the checksum word before it, hence + 2. The lower bound keeps the
  // entry fields at offsets 4 to 11 inside the stub.
  if (stubRest + 2 > MAX_STUB_SIZE || stubRest + 2 < STUB_ENTRY || stubRest + 2 > stub.size()) {
    return Fail(why, "bad stub length");
  }
  // Covers the length field too, but not the checksum itself.
  if (BlockChecksum(stub.subspan(2, stubRest), CHECKSUM_SEED) != GetU16(stub, 0)) {
    return Fail(why, "stub checksum mismatch");
  }
  u.sp = GetU16(stub, 4);
  u.ss = GetU16(stub, 6);
  u.ip = GetU16(stub, 8);
  u.cs = GetU16(stub, 10);
  if (u.com && (u.sp != 0 || u.ss != 0xFFF0 || u.ip != 0x0100 || u.cs != 0xFFF0)) {
    return Fail(why, "bad .COM entry");
  }
  return true;
}

std::vector<std::uint8_t> RebuildProgram(const Unpacked& u) {
  if (u.com) return u.image;
  // Rounds 28 + 4 * relocCount up to paragraphs: 1 relocation fills 32 bytes, 2 paragraphs, while
  // 2 need 36 bytes, so 3. relocs must not hold more entries than relocCount, or the table would
  // run past this space.
  const std::size_t headerParas = (4 * static_cast<std::size_t>(u.relocCount) + 43) / 16;
  std::vector<std::uint8_t> out(headerParas * 16, 0);
  for (std::size_t i = 0; i < u.relocs.size(); ++i) {
    PutU16(out, 28 + 4 * i, u.relocs[i].offset);
    PutU16(out, 28 + 4 * i + 2, static_cast<std::uint16_t>(u.relocs[i].paragraph));
  }
  out.insert(out.end(), u.image.begin(), u.image.end());
  ExeHeader h;
  h.SetFileSize(static_cast<std::uint32_t>(out.size()));
  h.relocCount = u.relocCount;
  h.headerParas = static_cast<std::uint16_t>(headerParas);
  // These are the packed header's values, which PackProgram computed for the packed layout;
  // Unpacked carries no others.
  h.minExtra = u.packedHeader.minExtra;
  h.maxExtra = u.packedHeader.maxExtra;
  h.ss = u.ss;
  h.sp = u.sp;
  h.checksum = u.packedHeader.checksum;
  h.ip = u.ip;
  h.cs = u.cs;
  h.relocOffset = 28;
  h.overlay = u.packedHeader.overlay;
  auto bytes = EncodeExeHeader(h);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace krx::exepack
