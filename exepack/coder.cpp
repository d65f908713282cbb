/*
 * Packs a load image and its relocation table into checksummed blocks and unpacks them again.
 * ChunkCoder::Parse turns one piece of the image into literals and matches, and EncodeChunk writes
 * those tokens as a block: symbol tables first, then a stream of bits mixed with whole bytes. The
 * chains outlive a Parse call, so one coder must be fed the pieces of one image in ascending
 * order. DecodeChunk likewise appends to the output of the earlier blocks, because matches reach
 * back into it. Relocations go through NormaliseRelocs, then EncodeRelocs, and come back through
 * DecodeRelocs.
 */
#include "exepack/coder.h"

#include <algorithm>
#include <cassert>

#include "exepack/format.h"

namespace krx::exepack {

namespace {

// Both the number of 15-bit keys and the size of the ring of links. A candidate at most 32,767
// back still owns its slot in that ring.
constexpr std::size_t CHAINS = 32768;
constexpr std::size_t MAX_DISTANCE = 32767;
constexpr unsigned GOOD_LENGTH = 32;
// The coder sees the image through a 64 KB window holding the previous and
// the current piece; it searches no position in its last 8 bytes.
constexpr std::size_t WINDOW_SEARCH_END = 65528;

// The top bit of the second byte is dropped, so 41h 05h and 41h 85h share a chain; Search compares
// the real bytes.
unsigned Key(std::span<const std::uint8_t> d, std::size_t pos) {
  return (d[pos] | d[pos + 1] << 8) & 0x7FFF;
}

unsigned LengthSymbol(unsigned length) { return length <= 16 ? length - 2 : 15; }

// Class 0 covers distances below 256, class 1 those to 511, and each later class spans twice the
// one before: 1000 has high part 3 and class 2, 32767 has 127 and class 7.
unsigned DistanceClass(unsigned distance) {
  unsigned high = distance >> 8;
  if (high < 2) return high;
  unsigned k = 0;
  while (high >> k) ++k;
  return k;
}

unsigned Log2(unsigned v) {
  unsigned c = 0;
  while (v >> (c + 1)) ++c;
  return c;
}

bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

ChunkCoder::ChunkCoder(unsigned effort)
    : maxChain_(EFFORT_CHAIN[std::min(effort, 3u)]), head_(CHAINS, -1), link_(CHAINS, -1) {}

// Needs pos below end_, or the subtraction wraps. The window limit matters only after the first
// piece, from offset 32,760 of a later one; a match begun earlier may still run through those last
// bytes.
bool ChunkCoder::Searchable(std::size_t pos) const {
  std::size_t windowOffset = start_ == 0 ? pos : pos - start_ + CHUNK_SIZE;
  return windowOffset < WINDOW_SEARCH_END && end_ - pos >= 2;
}

// Each position goes in once, in ascending order and after its own search, or it would find itself
// at distance 0. The bound is the whole image, not end_, so the last byte of a piece is chained
// with the first byte of the next.
void ChunkCoder::Insert(std::size_t pos) {
  if (pos + 1 >= image_.size()) return;
  unsigned key = Key(image_, pos);
  link_[pos % CHAINS] = head_[key];
  head_[key] = static_cast<std::int32_t>(pos);
}

// Returns a match only if it is longer than best, else length 0; best must be at least 1 because
// the loop reads at best - 1. Chains run from near to far, so among equal lengths the nearest
// wins.
ChunkCoder::Match ChunkCoder::Search(std::size_t pos, unsigned best) const {
  Match m;
  std::size_t limit = end_ - pos;
  if (best >= limit) return m;
  // With 32 bytes already in hand only a quarter of the chain is tried, 8 links instead of 32 at
  // effort 0, but at least one.
  unsigned budget = best >= GOOD_LENGTH ? std::max(1u, maxChain_ / 4) : maxChain_;
  const std::uint8_t* p = image_.data() + pos;
  std::int32_t cand = head_[Key(image_, pos)];
  while (cand >= 0 && budget-- > 0) {
    std::size_t c = static_cast<std::size_t>(cand);
    if (pos - c > MAX_DISTANCE) break;
    const std::uint8_t* q = image_.data() + c;
    if (q[best - 1] == p[best - 1] && q[best] == p[best]) {
      // The candidate may run on past pos into bytes still to be coded, so a run of zeros matches
      // itself at distance 1.
      std::size_t n = 0;
      while (n < limit && q[n] == p[n]) ++n;
      if (n > best) {
        best = static_cast<unsigned>(n);
        m.length = best;
        m.distance = static_cast<unsigned>(pos - c);
        if (n >= GOOD_LENGTH || n == limit) break;
      }
    }
    cand = link_[c % CHAINS];
  }
  return m;
}

std::vector<Token> ChunkCoder::Parse(std::span<const std::uint8_t> image, std::size_t start,
                                     std::size_t count) {
  assert(count <= CHUNK_SIZE && start + count <= image.size());
  image_ = image;
  start_ = start;
  end_ = start + count;
  std::vector<Token> tokens;
  auto literal = [&](std::size_t at) { tokens.push_back(Token{0, 0, image[at]}); };
  // The stream gives a 2-byte match only a one-byte distance.
  auto usable = [](const Match& m) { return m.length >= 3 || (m.length == 2 && m.distance < 256); };

  std::size_t pos = start;
  while (pos < end_) {
    Match m;
    if (Searchable(pos)) m = Search(pos, 1);
    Insert(pos);
    if (!usable(m)) {
      literal(pos++);
      continue;
    }
    // A longer match at the next position supersedes this one, which is
    // cut to the single byte before it.
    while (pos + 1 < end_ && Searchable(pos + 1)) {
      // Passing m.length means a hit has at least 3 bytes, so it is usable at any distance and
      // needs no second test.
      Match next = Search(pos + 1, m.length);
      if (next.length <= m.length) break;
      literal(pos++);
      Insert(pos);
      m = next;
    }
    tokens.push_back(Token{static_cast<std::uint16_t>(m.length), static_cast<std::uint16_t>(m.distance), 0});
    for (std::size_t i = 1; i < m.length; ++i) Insert(pos + i);
    pos += m.length;
  }
  return tokens;
}

// Works in two passes: the first counts symbols to rank them, the second writes the ranks. Both
// must leave out the distance class of 2-byte matches, which have none in the stream.
std::vector<std::uint8_t> EncodeChunk(std::span<const Token> tokens, std::uint16_t byteCount,
                                      std::uint8_t key) {
  std::uint32_t lengthCounts[16] = {};
  std::uint32_t distanceCounts[8] = {};
  for (const Token& t : tokens) {
    if (t.length == 0) continue;
    unsigned d = LengthSymbol(t.length);
    ++lengthCounts[d];
    if (d != 0) ++distanceCounts[DistanceClass(t.distance)];
  }
  Ranking lengths = RankSymbols(lengthCounts);
  Ranking distances = RankSymbols(distanceCounts);

  // Layout: checksum at 0, length at 2, distance symbols at 4, length symbols at 12, byte count at
  // 28, stream from 30. The first two words are filled in at the end.
  std::vector<std::uint8_t> block(4, 0);
  block.insert(block.end(), distances.symbolOfRank.begin(), distances.symbolOfRank.end());
  block.insert(block.end(), lengths.symbolOfRank.begin(), lengths.symbolOfRank.end());
  AppendU16(block, byteCount);
  BitWriter w(block);
  for (const Token& t : tokens) {
    if (t.length == 0) {
      w.PutBit(0);
      w.PutByte(static_cast<std::uint8_t>(t.literal - key));
      continue;
    }
    w.PutBit(1);
    unsigned d = LengthSymbol(t.length);
    PutRank(w, RankSet::LENGTH, lengths.rankOf[d]);
    if (d == 15) {
      // Lengths 17 to 32 take 4 bits, 33 to 271 a byte, longer ones FFh and a word. Length 272
      // gives x = 255, which needs the word because FFh is the escape.
      unsigned x = t.length - 17u;
      if (x < 16) {
        w.PutBit(0);
        w.PutBits(x, 4);
      } else {
        w.PutBit(1);
        if (x < 0xFF) {
          w.PutByte(static_cast<std::uint8_t>(x));
        } else {
          w.PutByte(0xFF);
          w.PutWord(static_cast<std::uint16_t>(x));
        }
      }
    }
    if (d == 0) {
      w.PutByte(static_cast<std::uint8_t>(t.distance));
      continue;
    }
    unsigned k = DistanceClass(t.distance);
    PutRank(w, RankSet::DISTANCE, distances.rankOf[k]);
    if (k >= 2) w.PutBits(t.distance >> 8, k - 1);  // leading 1 implied
    w.PutByte(static_cast<std::uint8_t>(t.distance & 0xFF));
  }
  // A match flag after the last byte of the chunk is the end mark; no symbol follows it.
  w.PutBit(1);
  w.Finish();
  // The length goes in before the checksum, which covers it. It counts everything after the
  // checksum word, itself included.
  PutU16(block, 2, static_cast<std::uint16_t>(block.size() - 2));
  PutU16(block, 0, BlockChecksum(std::span(block).subspan(2)));
  return block;
}

bool NormaliseRelocs(std::span<const std::uint8_t> table, std::size_t count, std::vector<Reloc>& out,
                     Reloc* dup) {
  out.clear();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t offset = GetU16(table, 4 * i);
    std::uint16_t segment = GetU16(table, 4 * i + 2);
    out.push_back(Reloc{static_cast<std::uint32_t>(segment) + offset / 16u, static_cast<std::uint16_t>(offset % 16)});
  }
  // Normalised entries with the same linear address are equal, so sorting puts duplicates side by
  // side. On failure out stays filled and sorted.
  std::sort(out.begin(), out.end(), [](const Reloc& a, const Reloc& b) { return a.Linear() < b.Linear(); });
  auto same = std::adjacent_find(out.begin(), out.end());
  if (same != out.end()) {
    if (dup) *dup = *same;
    return false;
  }
  return true;
}

std::vector<std::uint8_t> EncodeRelocs(std::span<const Reloc> relocs) {
  // Groups: entries within 4,094 paragraphs of the group's first entry.
  struct Group {
    std::size_t first, count;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < relocs.size(); ++i) {
    // At 4,094 paragraphs the largest group offset is 4094 * 16 + 15 = 65,519, which still fits a
    // word and class 15.
    if (groups.empty() || relocs[i].paragraph - relocs[groups.back().first].paragraph > 4094) {
      groups.push_back({i, 0});
    }
    ++groups.back().count;
  }
  auto groupOffset = [&](const Group& g, std::size_t i) {
    return static_cast<unsigned>((relocs[i].paragraph - relocs[g.first].paragraph) * 16 + relocs[i].offset);
  };
  std::uint32_t classCounts[16] = {};
  for (const Group& g : groups) {
    for (std::size_t i = g.first + 1; i < g.first + g.count; ++i) {
      ++classCounts[Log2(groupOffset(g, i) - groupOffset(g, i - 1))];
    }
  }
  Ranking classes = RankSymbols(classCounts);

  std::vector<std::uint8_t> block(4, 0);
  block.insert(block.end(), classes.symbolOfRank.begin(), classes.symbolOfRank.end());
  BitWriter w(block);
  for (const Group& g : groups) {
    assert(relocs[g.first].paragraph <= 0xFFFF);
    w.PutWord(static_cast<std::uint16_t>(g.count));
    w.PutWord(static_cast<std::uint16_t>(relocs[g.first].paragraph));
    w.PutWord(relocs[g.first].offset);
    for (std::size_t i = g.first + 1; i < g.first + g.count; ++i) {
      // Entries (1,2), (5,6) and (9,1) have group offsets 2, 70 and 129, so deltas 68 and 59:
      // class 6 with 4 in 6 bits, then class 5 with 27 in 5 bits. A delta of 0 has no code, hence
      // the need for distinct entries.
      unsigned delta = groupOffset(g, i) - groupOffset(g, i - 1);
      unsigned c = Log2(delta);
      PutRank(w, RankSet::RELOC, classes.rankOf[c]);
      w.PutBits(delta, c);  // without its leading 1
    }
  }
  w.PutWord(0);
  w.Finish();
  PutU16(block, 2, static_cast<std::uint16_t>(block.size() - 2));
  PutU16(block, 0, BlockChecksum(std::span(block).subspan(2)));
  return block;
}

std::size_t BlockSize(std::span<const std::uint8_t> rest) {
  if (rest.size() < 4) return 0;
  std::size_t length = GetU16(rest, 2);
  if (length < 2 || length + 2 > rest.size()) return 0;
  return length + 2;
}

// Appends to out, which must already hold the output of the preceding blocks. After a failure out
// keeps whatever was appended so far.
bool DecodeChunk(std::span<const std::uint8_t> block, std::uint8_t key, std::vector<std::uint8_t>& out,
                 std::string* why) {
  if (block.size() < 4 || GetU16(block, 2) + 2u != block.size()) return Fail(why, "bad block length");
  if (block.size() - 2 < 31) return Fail(why, "chunk block too short");
  if (BlockChecksum(block.subspan(2)) != GetU16(block, 0)) return Fail(why, "checksum mismatch");
  std::span<const std::uint8_t> distanceSyms = block.subspan(4, 8);
  std::span<const std::uint8_t> lengthSyms = block.subspan(12, 16);
  std::size_t count = GetU16(block, 28);
  if (count == 0 || count > CHUNK_SIZE) return Fail(why, "bad chunk byte count");
  const std::size_t base = out.size();
  const std::size_t end = base + count;
  BitReader r(block.subspan(30));
  while (!r.failed()) {
    if (r.GetBit() == 0) {
      if (out.size() == end) return Fail(why, "literal past chunk end");
      out.push_back(static_cast<std::uint8_t>(r.GetByte() + key));
      continue;
    }
    if (out.size() == end) break;
    unsigned d = lengthSyms[GetRank(r, RankSet::LENGTH)];
    if (d > 15) return Fail(why, "bad length symbol");
    std::size_t length = d + 2;
    if (d == 15) {
      unsigned x = r.GetBit() ? r.GetByte() : r.GetBits(4);
      if (x == 0xFF) x = r.GetWord();
      length = 17 + x;
    }
    std::size_t distance;
    if (d == 0) {
      distance = r.GetByte();
    } else {
      unsigned k = distanceSyms[GetRank(r, RankSet::DISTANCE)];
      if (k > 7) return Fail(why, "bad distance class");
      unsigned high = k < 2 ? k : (1u << (k - 1)) | r.GetBits(k - 1);
      distance = high << 8 | r.GetByte();
    }
    if (r.failed()) break;
    if (distance == 0 || distance > out.size() || distance > CHUNK_SIZE) return Fail(why, "bad distance");
    if (length > end - out.size()) return Fail(why, "match past chunk end");
    std::size_t from = out.size() - distance;
    // Goes byte by byte because source and target may overlap: distance 1 repeats the last byte.
    for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
  }
  if (r.failed()) return Fail(why, "stream ends early");
  if (!r.AtEnd()) return Fail(why, "bytes after chunk stream");
  return true;
}

bool DecodeRelocs(std::span<const std::uint8_t> block, std::size_t expected, std::vector<Reloc>& out,
                  std::string* why) {
  if (block.size() < 4 || GetU16(block, 2) + 2u != block.size()) return Fail(why, "bad block length");
  if (block.size() - 2 < 27) return Fail(why, "relocation block too short");
  if (BlockChecksum(block.subspan(2)) != GetU16(block, 0)) return Fail(why, "checksum mismatch");
  std::span<const std::uint8_t> classSyms = block.subspan(4, 16);
  BitReader r(block.subspan(20));
  out.clear();
  while (true) {
    std::size_t count = r.GetWord();
    if (r.failed()) return Fail(why, "stream ends early");
    if (count == 0) break;
    // out never grows beyond expected, so this subtraction cannot wrap.
    if (count > expected - out.size()) return Fail(why, "too many relocations");
    std::uint32_t paragraph = r.GetWord();
    std::uint32_t offset = r.GetWord();
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        unsigned c = classSyms[GetRank(r, RankSet::RELOC)];
        if (c > 15) return Fail(why, "bad delta class");
        offset += (1u << c) | r.GetBits(c);
        if (offset > 0xFFFF) return Fail(why, "relocation offset overflow");
      }
      out.push_back(Reloc{paragraph + offset / 16, static_cast<std::uint16_t>(offset % 16)});
    }
    if (r.failed()) return Fail(why, "stream ends early");
  }
  if (!r.AtEnd()) return Fail(why, "bytes after relocation stream");
  if (out.size() != expected) return Fail(why, "relocation count differs");
  return true;
}

}  // namespace krx::exepack
