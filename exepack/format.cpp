/*
 * Converts the MZ header to and from its 28 bytes, computes the block checksum and codes symbol
 * ranks as variable-length bits. RankSymbols gives the most used symbols the lowest ranks, for
 * which PutRank has the shortest codes; GetRank decodes them. Bits travel in 16-bit words mixed
 * with plain bytes in one stream, so reads must follow the order of the writes. Writer and reader
 * both move to the next word as soon as the sixteenth bit is handled, which keeps their byte
 * positions in step.
 */
#include "exepack/format.h"

#include <algorithm>
#include <numeric>

namespace krx::exepack {

std::uint32_t ExeHeader::FileSize() const {
  if (pages == 0) return 0;
  std::uint32_t size = static_cast<std::uint32_t>(pages) * 512;
  // pages counts a partly filled last page as a whole one, and lastPageBytes 0 means that page is
  // full: 2 pages with 488 bytes in the last give 1024 - 24 = 1000.
  if (lastPageBytes != 0) size -= 512 - lastPageBytes;
  return size;
}

void ExeHeader::SetFileSize(std::uint32_t bytes) {
  lastPageBytes = static_cast<std::uint16_t>(bytes % 512);
  pages = static_cast<std::uint16_t>((bytes + 511) / 512);
}

ExeHeader DecodeExeHeader(std::span<const std::uint8_t> b) {
  ExeHeader h;
  // List order is file order, entry i at byte 2 * i, and must match the list in EncodeExeHeader.
  std::uint16_t* fields[] = {&h.magic, &h.lastPageBytes, &h.pages,    &h.relocCount, &h.headerParas,
                             &h.minExtra, &h.maxExtra,   &h.ss,       &h.sp,         &h.checksum,
                             &h.ip,    &h.cs,            &h.relocOffset, &h.overlay};
  for (std::size_t i = 0; i < 14; ++i) *fields[i] = GetU16(b, 2 * i);
  return h;
}

std::array<std::uint8_t, EXE_HEADER_SIZE> EncodeExeHeader(const ExeHeader& h) {
  std::array<std::uint8_t, EXE_HEADER_SIZE> b{};
  const std::uint16_t fields[] = {h.magic, h.lastPageBytes, h.pages, h.relocCount, h.headerParas,
                                  h.minExtra, h.maxExtra, h.ss, h.sp, h.checksum,
                                  h.ip, h.cs, h.relocOffset, h.overlay};
  for (std::size_t i = 0; i < 14; ++i) PutU16(b, 2 * i, fields[i]);
  return b;
}

std::uint16_t BlockChecksum(std::span<const std::uint8_t> bytes, std::uint16_t seed) {
  if (bytes.empty()) return 0;
  unsigned low = seed & 0xFF;
  unsigned high = seed >> 8;
  for (std::uint8_t b : bytes) {
    low += b;
    // Adds the carry back in; the sum is at most 0x1FE, so one fold brings it under 0x100.
    low = (low & 0xFF) + (low >> 8);
    high += low;
    high = (high & 0xFF) + (high >> 8);
  }
  return static_cast<std::uint16_t>(high << 8 | low);
}

BitWriter::BitWriter(std::vector<std::uint8_t>& out) : out_(out) { Reserve(); }

void BitWriter::Reserve() {
  // Kept as an index because later appends may reallocate the vector.
  slot_ = out_.size();
  out_.push_back(0);
  out_.push_back(0);
  word_ = 0;
  used_ = 0;
}

void BitWriter::PutBit(unsigned bit) {
  word_ = static_cast<std::uint16_t>(word_ << 1 | (bit & 1));
  if (++used_ == 16) {
    PutU16(out_, slot_, word_);
    Reserve();
  }
}

void BitWriter::PutBits(std::uint32_t value, unsigned count) {
  while (count > 0) {
    --count;
    PutBit((value >> count) & 1);
  }
}

void BitWriter::Finish() {
  PutU16(out_, slot_, static_cast<std::uint16_t>(used_ == 0 ? 0 : word_ << (16 - used_)));
}

BitReader::BitReader(std::span<const std::uint8_t> in) : in_(in) { Load(); }

void BitReader::Load() {
  // Past the end GetWord yields 0, so the bits read there are zeros and CountOnes still stops.
  word_ = GetWord();
  left_ = 16;
}

unsigned BitReader::GetBit() {
  unsigned bit = word_ >> 15;
  word_ = static_cast<std::uint16_t>(word_ << 1);
  if (--left_ == 0) Load();
  return bit;
}

std::uint32_t BitReader::GetBits(unsigned count) {
  std::uint32_t v = 0;
  while (count-- > 0) v = v << 1 | GetBit();
  return v;
}

std::uint8_t BitReader::GetByte() {
  if (pos_ >= in_.size()) {
    failed_ = true;
    return 0;
  }
  return in_[pos_++];
}

std::uint16_t BitReader::GetWord() {
  // pos_ never passes the end, so the subtraction cannot wrap. A lone last byte is skipped and
  // counts as a failure.
  if (in_.size() - pos_ < 2) {
    failed_ = true;
    pos_ = in_.size();
    return 0;
  }
  std::uint16_t w = GetU16(in_, pos_);
  pos_ += 2;
  return w;
}

namespace {

struct Code {
  std::uint16_t bits;
  std::uint8_t length;
};

constexpr Code DISTANCE_CODES[8] = {{0b00, 2},  {0b010, 3}, {0b011, 3},  {0b100, 3},
                                    {0b101, 3}, {0b110, 3}, {0b1110, 4}, {0b1111, 4}};

Code LengthCode(unsigned r) {
  // Seven ones need no closing zero because CountOnes stops at 7. Below that, rank 5 is two ones,
  // a zero and its low bit: 1101.
  if (r >= 14) return {static_cast<std::uint16_t>(0xFE | (r & 1)), 8};
  unsigned ones = r / 2;
  return {static_cast<std::uint16_t>(((1u << ones) - 1) << 2 | (r & 1)), static_cast<std::uint8_t>(ones + 2)};
}

Code RelocCode(unsigned r) {
  if (r < 3) return {static_cast<std::uint16_t>(r), 2};
  if (r == 15) return {0x3FFF, 14};
  return {static_cast<std::uint16_t>(((1u << (r - 1)) - 1) << 1), static_cast<std::uint8_t>(r)};
}

unsigned CountOnes(BitReader& r, unsigned max) {
  unsigned n = 0;
  while (n < max && r.GetBit()) ++n;
  return n;
}

}  // namespace

void PutRank(BitWriter& w, RankSet set, unsigned rank) {
  Code c = set == RankSet::DISTANCE ? DISTANCE_CODES[rank]
           : set == RankSet::LENGTH ? LengthCode(rank)
                                    : RelocCode(rank);
  w.PutBits(c.bits, c.length);
}

unsigned GetRank(BitReader& r, RankSet set) {
  switch (set) {
    case RankSet::LENGTH: {
      unsigned n = CountOnes(r, 7);
      return 2 * n + r.GetBit();
    }
    case RankSet::RELOC: {
      unsigned n = CountOnes(r, 14);
      return n == 0 ? r.GetBit() : n + 1;
    }
    case RankSet::DISTANCE:
      break;
  }
  unsigned v = r.GetBits(2);
  if (v == 0) return 0;
  // 110 has v = 3 and a 0 bit, so 6 + 0 - 1 = 5. 111 gives 6, and a fourth bit then picks 6 or 7.
  unsigned rank = 2 * v + r.GetBit() - 1;
  if (rank == 6) rank += r.GetBit();
  return rank;
}

Ranking RankSymbols(std::span<const std::uint32_t> counts) {
  std::vector<std::uint8_t> order(counts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint8_t a, std::uint8_t b) { return counts[a] > counts[b]; });
  Ranking r;
  r.symbolOfRank.assign(counts.size(), 0);
  r.rankOf.assign(counts.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    r.rankOf[order[i]] = static_cast<std::uint8_t>(i);
    // A 0 in symbolOfRank can mean symbol 0 or an unused rank; rankOf is filled for unused symbols
    // too.
    if (counts[order[i]] != 0) r.symbolOfRank[i] = order[i];
  }
  return r;
}

}  // namespace krx::exepack
