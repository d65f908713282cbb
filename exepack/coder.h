#pragma once
// The two-stage coder of load images and the relocation stream.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krx::exepack {

struct Token {
  std::uint16_t length = 0;  // 0: a literal
  std::uint16_t distance = 0;
  std::uint8_t literal = 0;
};

// Most chain entries examined per search for efforts 0 to 3.
inline constexpr unsigned EFFORT_CHAIN[4] = {32, 8, 4, 2};

// Stage 1: matches over the whole image, one piece at a time, on chains
// keyed by two bytes. A piece's matches reach back into earlier pieces.
class ChunkCoder {
 public:
  explicit ChunkCoder(unsigned effort = 0);
  // Parses image[start, start + count) (count at most 32,768).
  std::vector<Token> Parse(std::span<const std::uint8_t> image, std::size_t start, std::size_t count);

 private:
  struct Match {
    unsigned length = 0;
    unsigned distance = 0;
  };
  Match Search(std::size_t pos, unsigned best) const;
  void Insert(std::size_t pos);
  bool Searchable(std::size_t pos) const;

  unsigned maxChain_;
  std::span<const std::uint8_t> image_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::vector<std::int32_t> head_;
  std::vector<std::int32_t> link_;
};

// Stage 2: a chunk block (checksum, length, body) from its tokens.
std::vector<std::uint8_t> EncodeChunk(std::span<const Token> tokens, std::uint16_t byteCount,
                                      std::uint8_t key);

// A relocation (paragraph, offset) after normalising: offset below 16.
struct Reloc {
  std::uint32_t paragraph = 0;
  std::uint16_t offset = 0;
  std::uint32_t Linear() const { return paragraph * 16 + offset; }
  bool operator==(const Reloc&) const = default;
};

// Normalises (offset, segment) entries and sorts them; false (with the
// duplicated entry in *dup) when two entries name the same word.
bool NormaliseRelocs(std::span<const std::uint8_t> table, std::size_t count, std::vector<Reloc>& out,
                     Reloc* dup);

// The relocation block of sorted, distinct entries (paragraphs below 65,536).
std::vector<std::uint8_t> EncodeRelocs(std::span<const Reloc> relocs);

// Decoders for test and expand: every field is checked; false on damage.
// The block spans from its checksum word to its end.
bool DecodeChunk(std::span<const std::uint8_t> block, std::uint8_t key, std::vector<std::uint8_t>& out,
                 std::string* why = nullptr);
bool DecodeRelocs(std::span<const std::uint8_t> block, std::size_t expected, std::vector<Reloc>& out,
                  std::string* why = nullptr);

// Length of the block starting at block[0] (checksum word included), or 0
// when its length field does not fit.
std::size_t BlockSize(std::span<const std::uint8_t> rest);

}  // namespace krx::exepack
