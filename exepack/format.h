#pragma once
// Records and bit-level coding of self-expanding programs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace krx::exepack {

inline constexpr std::size_t EXE_HEADER_SIZE = 28;
inline constexpr std::size_t PACKED_HEADER_PARAS = 2;
inline constexpr std::size_t PACKED_PROLOGUE_OFFSET = 32;  // seed, key, .COM flag, relocations
inline constexpr std::size_t PACKED_ITEMS_OFFSET = 38;
inline constexpr std::size_t CHUNK_SIZE = 32768;
inline constexpr std::size_t STUB_DATA_SIZE = 12;
inline constexpr std::size_t STUB_ENTRY = 12;
inline constexpr std::size_t MAX_STUB_SIZE = 1023;
inline constexpr std::uint8_t PACK_SIGNATURE[4] = {'K', 'R', 'X', 'X'};
inline constexpr std::uint16_t CHECKSUM_SEED = 0x5A17;

inline constexpr std::uint8_t MARKER_END = 0;
inline constexpr std::uint8_t MARKER_CHUNK = 1;
inline constexpr std::uint8_t MARKER_RELOC = 2;

inline std::uint16_t GetU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void PutU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The 28-byte DOS executable header.
struct ExeHeader {
  std::uint16_t magic = 0x5A4D;  // "MZ"
  std::uint16_t lastPageBytes = 0;
  std::uint16_t pages = 0;
  std::uint16_t relocCount = 0;
  std::uint16_t headerParas = 0;
  std::uint16_t minExtra = 0;
  std::uint16_t maxExtra = 0;
  std::uint16_t ss = 0;
  std::uint16_t sp = 0;
  std::uint16_t checksum = 0;
  std::uint16_t ip = 0;
  std::uint16_t cs = 0;
  std::uint16_t relocOffset = 0;
  std::uint16_t overlay = 0;

  // File length the size fields describe.
  std::uint32_t FileSize() const;
  void SetFileSize(std::uint32_t bytes);
};

ExeHeader DecodeExeHeader(std::span<const std::uint8_t> bytes);  // needs 28 bytes
std::array<std::uint8_t, EXE_HEADER_SIZE> EncodeExeHeader(const ExeHeader& h);

// The block checksum: two end-around-carry byte sums started from the seed.
std::uint16_t BlockChecksum(std::span<const std::uint8_t> bytes, std::uint16_t seed = CHECKSUM_SEED);

// Bits written into 16-bit words, most significant bit first, each word
// reserved in the byte stream at the moment the previous one fills up.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out);
  void PutBit(unsigned bit);
  void PutBits(std::uint32_t value, unsigned count);  // most significant first
  void PutByte(std::uint8_t b) { out_.push_back(b); }
  void PutWord(std::uint16_t w) { AppendU16(out_, w); }
  // Pads the pending word with zero bits (a whole zero word when empty).
  void Finish();

 private:
  void Reserve();
  std::vector<std::uint8_t>& out_;
  std::size_t slot_ = 0;
  std::uint16_t word_ = 0;
  unsigned used_ = 0;
};

// Reads what BitWriter wrote; every read is bounds-checked and a read past
// the end sets failed() instead.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in);
  unsigned GetBit();
  std::uint32_t GetBits(unsigned count);
  std::uint8_t GetByte();
  std::uint16_t GetWord();
  bool failed() const { return failed_; }
  std::size_t position() const { return pos_; }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  void Load();
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint16_t word_ = 0;
  unsigned left_ = 0;
  bool failed_ = false;
};

// The three fixed rank-code sets.
enum class RankSet { DISTANCE, LENGTH, RELOC };
inline constexpr unsigned RankCount(RankSet set) { return set == RankSet::DISTANCE ? 8 : 16; }
void PutRank(BitWriter& w, RankSet set, unsigned rank);
unsigned GetRank(BitReader& r, RankSet set);

// Rank order of symbols: most used first, ties to the lower symbol; unused
// symbols are left out and their rank bytes are 0. rankOf maps symbol to rank.
struct Ranking {
  std::vector<std::uint8_t> symbolOfRank;
  std::vector<std::uint8_t> rankOf;
};
Ranking RankSymbols(std::span<const std::uint32_t> counts);

}  // namespace krx::exepack
