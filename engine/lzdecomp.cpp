#include "engine/lzdecomp.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/engine_support.h"

namespace krx::engine {

namespace {

constexpr uint32_t WINDOW_SLACK = 64;  // room for 8-byte copies running past the end

// Distance of each slot: base and extra bits.
struct SlotInfo {
  uint32_t base;
  int extra;
};
struct SlotTable {
  SlotInfo slot[MAIN_SYMBOLS - 256];
  SlotTable() {
    for (uint32_t s = 0; s < MAIN_SYMBOLS - 256; ++s) {
      if (s < 15) slot[s] = {s + 1, 0};
      else if (s < 30) slot[s] = {(s - 14) << 4, 4};
      else if (s < 45) slot[s] = {(s - 29) << 8, 8};
      else slot[s] = {(s - 44) << 12, 12};
    }
  }
};
const SlotTable SLOTS;

// Compact form of a 13-bit decode table: a root indexed by the top 10 bits
// of the lookahead holds every code of up to 10 bits; a prefix of longer
// codes points to 8 entries indexed by the next 3 bits. The root stays in
// the fastest cache while the output window streams past.
constexpr int ROOT_BITS = 10;
constexpr int ROOT_ENTRIES = 1 << ROOT_BITS;
constexpr int SUB_BITS = LOOKAHEAD_BITS - ROOT_BITS;
constexpr DecodeEntry ROOT_LINK = 0xF;  // length field of a root entry that links

struct CompactTable {
  DecodeEntry root[ROOT_ENTRIES];
  DecodeEntry sub[DECODE_ENTRIES];
};

void BuildCompactTable(const DecodeEntry* full, CompactTable& t) {
  int subs = 0;
  for (int r = 0; r < ROOT_ENTRIES; ++r) {
    const DecodeEntry* group = full + (r << SUB_BITS);
    bool same = true;
    for (int j = 1; j < (1 << SUB_BITS); ++j) same = same && group[j] == group[0];
    if (same) {
      t.root[r] = group[0];
    } else {
      std::memcpy(t.sub + (subs << SUB_BITS), group, sizeof(DecodeEntry) << SUB_BITS);
      t.root[r] = static_cast<DecodeEntry>((subs << DECODE_SYMBOL_SHIFT) | ROOT_LINK);
      ++subs;
    }
  }
}

// The entry for the lookahead at the top of bits.
inline DecodeEntry Lookup(const CompactTable& t, uint64_t bits) {
  DecodeEntry e = t.root[bits >> (64 - ROOT_BITS)];
  if (__builtin_expect((e & DECODE_LENGTH_MASK) == ROOT_LINK, 0))
    e = t.sub[((e >> DECODE_SYMBOL_SHIFT) << SUB_BITS) |
              ((bits >> (64 - LOOKAHEAD_BITS)) & ((1u << SUB_BITS) - 1))];
  return e;
}

// The main alphabet's tables. The root, indexed by the top 10 bits of the
// lookahead, holds a literal entry for every literal code of up to 10 bits,
// the entry of any other code of up to 10 bits, or 0: the full 13-bit table
// decides. A literal, the bulk of barely compressible data, costs one load,
// one sign test and its store. Literal runs go two at a time: the entry
// after the first literal is looked up for the block's two commonest
// literal lengths while the first is being looked up, so that the second
// waits only for a choice between the two.
constexpr int MAIN_ROOT_BITS = 10;
// Literal entry: ROOT_LITERAL | byte << 8 | code length.
constexpr uint32_t ROOT_LITERAL = 0x80000000u;
struct MainTable {
  uint32_t root[1 << MAIN_ROOT_BITS];
  DecodeEntry full[DECODE_ENTRIES];
  // Literals of this length or one more are followed up before they are
  // decoded; 0 where they are too few of the literals for that to pay.
  int guessLength;
};

void BuildMainRoot(MainTable& t, const uint8_t* lengths) {
  constexpr int DROP = LOOKAHEAD_BITS - MAIN_ROOT_BITS;
  // A code of up to 10 bits that starts r fills every completion of r.
  // Branch-free, so that the loop runs on vectors.
  for (int r = 0; r < (1 << MAIN_ROOT_BITS); ++r) {
    const uint32_t e = t.full[r << DROP];
    const uint32_t len = e & DECODE_LENGTH_MASK;
    const uint32_t literal = ROOT_LITERAL | (e >> DECODE_SYMBOL_SHIFT) << 8 | len;
    const uint32_t entry = e < (256u << DECODE_SYMBOL_SHIFT) ? literal : e;
    t.root[r] = len - 1 < MAIN_ROOT_BITS ? entry : 0;
  }
  // A literal code of length l fills 2^(10 - l) root entries.
  int entries[MAIN_ROOT_BITS + 2] = {};
  for (int i = 0; i < 256; ++i)
    if (lengths[i] >= 1 && lengths[i] <= MAIN_ROOT_BITS)
      entries[lengths[i]] += 1 << (MAIN_ROOT_BITS - lengths[i]);
  int guess = 1;
  int literals = 0;
  for (int len = 1; len <= MAIN_ROOT_BITS; ++len) {
    literals += entries[len];
    if (entries[len] + entries[len + 1] > entries[guess] + entries[guess + 1]) guess = len;
  }
  // Root entries stand for the codes' share of the lookahead: the guess
  // must cover nine tenths of the literals' share, or its misses cost more
  // than its hits save.
  t.guessLength = 10 * (entries[guess] + entries[guess + 1]) >= 9 * literals ? guess : 0;
}

// Both alphabets' tables, kept together from one decode to the next.
struct DecodeTables {
  MainTable main;
  CompactTable length;
};

struct Decoder {
  uint8_t* window;
  const WriteFn& write;
  XorChecksum& checksum;
  uint32_t expected;
  uint32_t written = 0;
  uint32_t halfStart = 0;  // 0 or 0x8000: the half being filled
  uint32_t skip = 0;       // master bytes at the start of that half
  bool stopped = false;    // the expected length was reached
  bool wrapped = false;    // the output came round to position 0

  // Hands out [halfStart + skip, end) of the current half, cut to the
  // expected length.
  void Emit(uint32_t end) {
    uint32_t from = halfStart + skip;
    skip = 0;
    if (end <= from) return;
    uint32_t n = end - from;
    if (n >= expected - written) {
      n = expected - written;
      stopped = true;
    }
    if (n == 0) return;
    ChecksumUpdate(checksum, window + from, n);
    write(window + from, static_cast<uint16_t>(n == DECODER_HALF ? DECODER_HALF : n));
    written += n;
  }

  // The output position reached the end of the current half.
  void CompleteHalf() {
    if (skip >= DECODER_HALF) {
      skip -= DECODER_HALF;
    } else {
      Emit(halfStart + DECODER_HALF);
    }
    halfStart ^= DECODER_HALF;
    if (halfStart == 0) wrapped = true;
  }
};


enum TokenResult { TOKENS_END_OF_BLOCK, TOKENS_STOPPED, TOKENS_DAMAGED };

// Decodes one block's tokens up to its end marker. Bit state, input cursor
// and output position live in locals for the whole block (stores into the
// window may alias anything in memory) and go back at the end.
// GUESS: the block's literals go two at a time (guessLength is set); the
// loop without that keeps its registers for the rest.
template <bool GUESS>
TokenResult DecodeTokens(BitReader& in, Decoder& dec, uint32_t& posInOut,
                         const MainTable& mainTable, const CompactTable& lengthTable) {
  uint8_t* __restrict window = dec.window;
  uint64_t bits = in.bits_;
  int count = in.count_;
  const uint8_t* const buf = in.buffer_;
  int ip = in.pos_;
  int iend = in.end_;
  uint32_t pos = posInOut;
  uint32_t halfEnd = dec.halfStart + DECODER_HALF;
  const int guess = mainTable.guessLength;
  TokenResult result = TOKENS_END_OF_BLOCK;

  // Four words at once while the buffer holds eight bytes, else through the
  // reader (which refills from the callback). False when the data ran out.
  auto refill = [&]() -> bool {
    if (__builtin_expect(iend - ip >= 8, 1)) {
      uint64_t x;
      std::memcpy(&x, buf + ip, 8);
      if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
      x = (x << 32) | (x >> 32);
      x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
      bits |= x >> count;
      const int words = (64 - count) >> 4;
      ip += 2 * words;
      count += 16 * words;
      return true;
    }
    in.bits_ = bits;
    in.count_ = count;
    in.pos_ = ip;
    in.Fill();
    bits = in.bits_;
    count = in.count_;
    ip = in.pos_;
    iend = in.end_;
    return !(in.phantomBits_ && in.Overrun());
  };
  // The output reached the end of the half being filled.
  auto crossHalf = [&]() -> bool {
    dec.CompleteHalf();
    if (dec.stopped) return false;
    pos &= DECODER_WINDOW - 1;
    halfEnd = dec.halfStart + DECODER_HALF;
    return true;
  };

  for (;;) {
    // A main code and a distance's extra bits take at most 25 bits.
    if (count < 25 && !refill()) {
      result = TOKENS_DAMAGED;
      break;
    }
    const uint32_t root = mainTable.root[bits >> (64 - MAIN_ROOT_BITS)];
    if (root & ROOT_LITERAL) {
      const int len1 = static_cast<int>(root & 63);
      window[pos] = static_cast<uint8_t>(root >> 8);
      if constexpr (!GUESS) {
        bits <<= len1;
        count -= len1;
        if (__builtin_expect(++pos == halfEnd, 0) && !crossHalf()) {
          result = TOKENS_STOPPED;
          break;
        }
        continue;
      }
      // The entry after a first literal of guess or guess + 1 bits.
      const uint32_t nextShort = mainTable.root[(bits << guess) >> (64 - MAIN_ROOT_BITS)];
      const uint32_t nextLong = mainTable.root[(bits << (guess + 1)) >> (64 - MAIN_ROOT_BITS)];
      const uint32_t next = len1 == guess ? nextShort : nextLong;
      // A second literal goes with the first only where the token after
      // the first needs no refill and stays inside the half, so damage
      // ends the output where it always did.
      if (static_cast<unsigned>(len1 - guess) <= 1 && (next & ROOT_LITERAL) &&
          count - len1 >= 25 && pos + 1 < halfEnd) {
        window[pos + 1] = static_cast<uint8_t>(next >> 8);
        const int used = len1 + static_cast<int>(next & 63);
        bits <<= used;
        count -= used;
        pos += 2;
      } else {
        bits <<= len1;
        count -= len1;
        ++pos;
      }
      if (__builtin_expect(pos == halfEnd, 0) && !crossHalf()) {
        result = TOKENS_STOPPED;
        break;
      }
      continue;
    }
    const DecodeEntry e = root != 0 ? static_cast<DecodeEntry>(root)
                                    : mainTable.full[bits >> (64 - LOOKAHEAD_BITS)];
    const int len = e & DECODE_LENGTH_MASK;
    if (__builtin_expect(len == 0, 0)) {
      result = TOKENS_DAMAGED;
      break;
    }
    bits <<= len;
    count -= len;
    const uint32_t sym = e >> DECODE_SYMBOL_SHIFT;
    if (sym < 256) {
      window[pos++] = static_cast<uint8_t>(sym);
      if (__builtin_expect(pos == halfEnd, 0) && !crossHalf()) {
        result = TOKENS_STOPPED;
        break;
      }
      continue;
    }
    const SlotInfo& si = SLOTS.slot[sym - 256];
    // A shift of the top 32 bits by 32 - n takes n bits, none for n = 0.
    const uint32_t dist = si.base + static_cast<uint32_t>((bits >> 32) >> (32 - si.extra));
    bits <<= si.extra;
    count -= si.extra;
    // A length code and its extra bits take at most 28.
    if (count < 28 && !refill()) {
      result = TOKENS_DAMAGED;
      break;
    }
    const DecodeEntry le = Lookup(lengthTable, bits);
    const int llen = le & DECODE_LENGTH_MASK;
    if (__builtin_expect(llen == 0, 0)) {
      result = TOKENS_DAMAGED;
      break;
    }
    bits <<= llen;
    count -= llen;
    const uint32_t lsym = le >> DECODE_SYMBOL_SHIFT;
    const int xb = LENGTH_EXTRA[lsym];
    uint32_t length = LENGTH_BASE[lsym] + static_cast<uint32_t>((bits >> 32) >> (32 - xb));
    bits <<= xb;
    count -= xb;
    if (dist == END_OF_BLOCK_DISTANCE) break;

    // Common case: within the half, source not wrapping, source and
    // destination 8 or more apart: chunks of 8 or 16 bytes (the slack takes
    // the overrun). A source ahead of the output (possible only in damaged
    // streams) is apart by 65,536 - dist.
    uint32_t src = (pos - dist) & (DECODER_WINDOW - 1);
    uint32_t gap = src < pos ? dist : DECODER_WINDOW - dist;
    if (__builtin_expect(length < halfEnd - pos && gap >= 8 && src + length + 8 <= DECODER_WINDOW, 1)) {
      uint8_t* d = window + pos;
      const uint8_t* p = window + src;
      if (gap >= 16) {
        for (uint32_t k = 0; k < length; k += 16) std::memcpy(d + k, p + k, 16);
      } else {
        for (uint32_t k = 0; k < length; k += 8) std::memcpy(d + k, p + k, 8);
      }
      pos += length;
      continue;
    }
    // Copy in pieces that end at the half boundary, so every completed
    // half is written before it can be overwritten.
    bool stop = false;
    while (length > 0) {
      const uint32_t piece = std::min(length, halfEnd - pos);
      src = (pos - dist) & (DECODER_WINDOW - 1);
      gap = src < pos ? dist : DECODER_WINDOW - dist;
      if (src + piece <= DECODER_WINDOW && gap >= 8) {
        // Chunks of 8 never read bytes this copy has yet to write.
        uint8_t* d = window + pos;
        const uint8_t* p = window + src;
        for (uint32_t k = 0; k < piece; k += 8) std::memcpy(d + k, p + k, 8);
      } else if (src + piece <= DECODER_WINDOW) {
        uint8_t* d = window + pos;
        const uint8_t* p = window + src;
        for (uint32_t k = 0; k < piece; ++k) d[k] = p[k];
      } else {
        for (uint32_t k = 0; k < piece; ++k)
          window[pos + k] = window[(src + k) & (DECODER_WINDOW - 1)];
      }
      pos += piece;
      length -= piece;
      if (pos == halfEnd && !crossHalf()) {
        stop = true;
        break;
      }
    }
    if (stop) {
      result = TOKENS_STOPPED;
      break;
    }
  }
  in.bits_ = bits;
  in.count_ = count;
  in.pos_ = ip;
  posInOut = pos;
  return result;
}

constexpr uint32_t WINDOW_BYTES = DECODER_WINDOW + WINDOW_SLACK;
constexpr uint32_t TABLE_BYTES = 2 * DECODE_ENTRIES * sizeof(DecodeEntry) + READER_BUFFER_BYTES;

// Buffers kept from one decode to the next (files of one master come in a
// row). Invariant while masterTag is set: the window holds that master's
// masterSize bytes from position 0 and zeros above them, as a fresh window
// would; a decode wipes what it wrote above the master, or forgets the tag
// when its output came round over the master. The compact tables are those
// of compactLengths.
struct KeptDecoder {
  std::unique_ptr<EngineBuffer> window, tables, compact;
  uint64_t masterTag = 0;
  uint32_t masterSize = 0;
  bool busy = false;  // a decode nested inside another takes fresh buffers
  bool compactValid = false;
  CodeLengths compactLengths{};
};
KeptDecoder keptDecoder;

}  // namespace

uint32_t LzDecode(std::span<const uint8_t> master, const ReadFn& read, const WriteFn& write,
                  uint32_t expectedLength, XorChecksum& checksum, uint64_t masterTag) {
  const uint32_t s = static_cast<uint32_t>(std::min<size_t>(master.size(), DECODER_WINDOW - 1));
  KeptDecoder& k = keptDecoder;
  const bool useKept = !k.busy;
  std::unique_ptr<EngineBuffer> ownWindow, ownTables, ownCompact;
  EngineBuffer* windowMem;
  EngineBuffer* tableMem;
  EngineBuffer* compactMem;
  if (useKept) {
    if (!k.window) {
      k.window = std::make_unique<EngineBuffer>(WINDOW_BYTES);
      k.tables = std::make_unique<EngineBuffer>(TABLE_BYTES);
      k.compact = std::make_unique<EngineBuffer>(sizeof(DecodeTables));
      k.masterTag = 0;
      k.compactValid = false;
    }
    windowMem = k.window.get();
    tableMem = k.tables.get();
    compactMem = k.compact.get();
  } else {
    ownWindow = std::make_unique<EngineBuffer>(WINDOW_BYTES);
    ownTables = std::make_unique<EngineBuffer>(TABLE_BYTES);
    ownCompact = std::make_unique<EngineBuffer>(sizeof(DecodeTables));
    windowMem = ownWindow.get();
    tableMem = ownTables.get();
    compactMem = ownCompact.get();
  }
  uint8_t* window = windowMem->data();
  if (!useKept || masterTag == 0 || k.masterTag != masterTag || k.masterSize != s) {
    std::memset(window + s, 0, WINDOW_BYTES - s);
    if (s) std::memcpy(window, master.data(), s);
  }
  // Decode tables of both alphabets and the reader's buffer in one area.
  auto* mainTable = reinterpret_cast<DecodeEntry*>(tableMem->data());
  DecodeEntry* lengthTable = mainTable + DECODE_ENTRIES;
  uint8_t* inBuffer = tableMem->data() + 2 * DECODE_ENTRIES * sizeof(DecodeEntry);
  auto* compact = reinterpret_cast<DecodeTables*>(compactMem->data());
  bool compactValid = useKept && k.compactValid;
  if (useKept) {
    k.busy = true;
    // Until this decode has tidied up, the window holds no known master.
    k.masterTag = 0;
    k.compactValid = false;
  }

  Decoder dec{window, write, checksum, expectedLength};
  uint32_t pos = s;  // output position, 0..65535
  // Leaves the kept buffers as their invariant says, whatever way the
  // decode ends.
  struct Tidy {
    KeptDecoder& k;
    bool active;
    uint64_t tag;
    uint32_t size;
    const Decoder& dec;
    const uint32_t& pos;
    const bool& compactValid;
    ~Tidy() {
      if (!active) return;
      k.busy = false;
      k.compactValid = compactValid;
      if (tag == 0 || dec.wrapped) return;
      // Copies in chunks of 16 run up to 15 bytes past the output position.
      const uint32_t end = std::min<uint32_t>(pos + 16, WINDOW_BYTES);
      if (end > size) std::memset(dec.window + size, 0, end - size);
      k.masterTag = tag;
      k.masterSize = size;
    }
  } tidy{k, useKept, masterTag, s, dec, pos, compactValid};
  if (s < DECODER_HALF) {
    dec.halfStart = 0;
    dec.skip = s;
  } else {
    dec.halfStart = DECODER_HALF;
    dec.skip = s - DECODER_HALF;
  }
  if (expectedLength == 0) return 0;

  CodeLengths previous = DefaultCodeLengths();
  BitReader in(read, inBuffer);
  bool damaged = false;

  for (;;) {
    if (in.GetBits(1) == 0 || in.Overrun()) break;
    if (!ReadCodeLengths(in, previous, mainTable)) {
      damaged = true;
      break;
    }
    // Blocks of small files mostly share their lengths (the defaults): the
    // tables of the last lengths seen are kept.
    if (!compactValid || (useKept && k.compactLengths != previous)) {
      BuildDecodeTable(previous.data(), MAIN_SYMBOLS, compact->main.full);
      BuildMainRoot(compact->main, previous.data());
      BuildDecodeTable(previous.data() + MAIN_SYMBOLS, LENGTH_SYMBOLS, lengthTable);
      BuildCompactTable(lengthTable, compact->length);
      if (useKept) {
        k.compactLengths = previous;
        compactValid = true;
      }
    }
    const TokenResult r =
        compact->main.guessLength != 0
            ? DecodeTokens<true>(in, dec, pos, compact->main, compact->length)
            : DecodeTokens<false>(in, dec, pos, compact->main, compact->length);
    if (r == TOKENS_DAMAGED) damaged = true;
    if (dec.stopped || damaged) break;
    if (in.Overrun()) break;
    EnginePollBreak();
  }
  // Final piece; a damaged stream hands out what it decoded, and the
  // caller's checksum and length tell the damage.
  if (!dec.stopped) dec.Emit(pos);
  return dec.written;
}

}  // namespace krx::engine
