#include "engine/lzcomp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "engine/compint.h"
#include "engine/engine_support.h"
#include "engine/huffman.h"
#include "services/mem.h"
#include "base/messages.h"

namespace krx::engine {

namespace {

constexpr int W = static_cast<int>(RING_SIZE);
constexpr int HASH_SIZE = 8192;
constexpr int LINK_SIZE = 65536;
constexpr int MIRROR_BYTES = 522;
// Ring, mirror and room for comparisons that run past the last byte.
constexpr uint32_t WINDOW_BYTES = 65536 + 1024;
constexpr int CHUNK_WORDS = 512;
constexpr int CHUNK_CLOSE = 490;
constexpr int SAVED_PAGES = 10;
constexpr uint32_t WHOLE_MATCH_PIECE = 30000;

// What survives from one call to the next. A kept window or saved tables
// are used only while the master generation they were made in is current:
// every change of master bytes, every lend of the window and every switch
// of the master source moves the generation on.
struct Kept {
  std::unique_ptr<EngineBuffer> window;
  std::unique_ptr<EngineBuffer> headMem, countMem, linkMem;
  bool windowValid = false;  // the window holds windowMaster, hashed
  uint32_t windowMaster = 0;
  int windowStride = 0;
  uint32_t windowMasterSize = 0;
  uint32_t windowGeneration = 0;
  bool lent = false;
  // Saved hash tables in pool pages.
  bool pagesTried = false;
  bool pagesTriedStarted = false;  // the memory manager was up at the try
  uint16_t pages[SAVED_PAGES] = {};
  bool pagesReserved = false;
  bool savedValid = false;
  uint32_t savedMaster = 0;
  int savedStride = 0;
  uint32_t savedGeneration = 0;
  // Copies of the saved count and head at hand, and whether the live tables
  // differ from the saved ones only in the chains of positions 0..touchedTo
  // and of the ring's last nine positions (a call's insertions).
  std::vector<uint16_t> savedCount, savedHead;
  bool touchedOnly = false;
  int touchedTo = 0;
  // Token chunks and the master's bytes on their way into the window, kept
  // so that a call neither clears nor allocates them.
  std::vector<uint16_t> tokens;
  std::vector<uint8_t> masterBytes;
};
Kept kept;

SearchParams params;
int blockChunks = 0;  // 0: not read yet
bool wholeMatch = false;
uint32_t wholeLength = 0, wholeDistance = 0;
std::vector<uint32_t> blockTokens;
CompressorStartInfo startInfo;

void SaveTables(const uint16_t* head, const uint16_t* count, const uint16_t* link) {
  using namespace krx::services;
  kept.savedCount.assign(count, count + HASH_SIZE);
  kept.savedHead.assign(head, head + HASH_SIZE);
  PagePut(kept.pages[0], 0, count, PAGE_BYTES);
  PagePut(kept.pages[1], 0, head, PAGE_BYTES);
  const auto* l = reinterpret_cast<const uint8_t*>(link);
  for (int i = 0; i < 8; ++i) PagePut(kept.pages[2 + i], 0, l + i * PAGE_BYTES, PAGE_BYTES);
}

void RestoreTables(uint16_t* head, uint16_t* count, uint16_t* link, bool withLinks) {
  using namespace krx::services;
  std::copy(kept.savedCount.begin(), kept.savedCount.end(), count);
  std::copy(kept.savedHead.begin(), kept.savedHead.end(), head);
  if (!withLinks) return;
  auto* l = reinterpret_cast<uint8_t*>(link);
  for (int i = 0; i < 8; ++i) PageGet(l + i * PAGE_BYTES, kept.pages[2 + i], 0, PAGE_BYTES);
}

// The pool pages go with the memory manager: a restart of it leaves our
// page numbers to others.
bool PagesStillOurs() {
  using namespace krx::services;
  return MemoryStarted() && PageState(kept.pages[0]) == PAGE_TAKEN;
}

void ReservePages() {
  using namespace krx::services;
  if (kept.pagesReserved && !PagesStillOurs()) {
    kept.pagesReserved = false;
    kept.pagesTried = false;
    kept.savedValid = false;
  }
  // A try before the memory manager started is tried again once it has.
  if (kept.pagesTried && (kept.pagesReserved || !MemoryStarted() || kept.pagesTriedStarted)) return;
  kept.pagesTried = true;
  kept.pagesTriedStarted = MemoryStarted();
  if (!MemoryStarted() || PagesAvailable(POOL_HASH_TABLES) < SAVED_PAGES) return;
  for (auto& p : kept.pages) p = PageAlloc(POOL_HASH_TABLES);
  kept.pagesReserved = true;
}

// Equal bytes at a and b, at most limit (limit <= 200).
inline int CompareBytes(const uint8_t* a, const uint8_t* b, int limit) {
  int n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    uint64_t diff = x ^ y;
    if (diff) {
      if constexpr (std::endian::native == std::endian::little)
        return n + (__builtin_ctzll(diff) >> 3);
      else
        break;
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

class Compressor {
 public:
  Compressor(const ReadFn& read, const WriteFn& write, XorChecksum& checksum)
      : read_(read), writer_(write), checksum_(checksum) {
    w_ = kept.window->data();
    head_ = reinterpret_cast<uint16_t*>(kept.headMem->data());
    count_ = reinterpret_cast<uint16_t*>(kept.countMem->data());
    link_ = reinterpret_cast<uint16_t*>(kept.linkMem->data());
    chunks_ = BlockChunks();
    // Only the words of the open block are ever read: no clearing.
    kept.tokens.resize(static_cast<size_t>(chunks_) * CHUNK_WORDS + 2);
    tokens_ = kept.tokens.data();
    previous_ = DefaultCodeLengths();
    ClearCounts();
  }

  void Run(uint32_t masterId, int stride);
  void RunWholeMatch(uint32_t masterId, uint32_t length, uint32_t distance);

 private:
  uint32_t Hash(int p) const {
    return (w_[p] ^ (w_[p + 1] << 3) ^ ((w_[p + 2] & 0x7F) << 6)) & (HASH_SIZE - 1);
  }
  void Insert(int p) {
    uint32_t h = Hash(p);
    link_[p] = head_[h];
    head_[h] = static_cast<uint16_t>(p);
    ++count_[h];
  }
  // Longest match for p among the chain's live entries; inserts p. The
  // first entry of the longest match wins, or the first one longer than
  // niceLength; the walk takes an entry only when it passes the probe of
  // byte b (2 or more), which starts at the caller's b and follows the
  // best length.
  int FindMatch(int p, int chainLimit, int b, int* matchPos) {
    const uint32_t h = Hash(p);
    int best = 0;
    int bestPos = 0;
    int n = std::min<int>(count_[h], chainLimit);
    if (n > 0) {
      const int nice = params.niceLength;
      if (b <= nice) {
        best = WalkLonger(p, static_cast<int>(head_[h]), n, b, nice, &bestPos);
      } else {
        best = WalkProbing(p, static_cast<int>(head_[h]), n, b, nice, &bestPos);
      }
    }
    link_[p] = head_[h];
    head_[h] = static_cast<uint16_t>(p);
    ++count_[h];
    *matchPos = bestPos;
    return best;
  }

  // The walk as the format's compressor defines it: an entry is compared
  // when its byte b equals p's; a longer match is taken and b moves to
  // its length.
  int WalkProbing(int p, int c, int n, int b, int nice, int* bestPos) const {
    const uint8_t* cur = w_ + p;
    uint8_t q = cur[b];
    int best = 0;
    while (n-- > 0) {
      if (w_[c + b] == q) {
        int len = CompareBytes(w_ + c, cur, static_cast<int>(COMPARE_LIMIT));
        if (len > best) {
          best = len;
          *bestPos = c;
          if (best > nice) break;
          b = best;
          q = cur[best];
        }
      }
      c = link_[c];
    }
    return best;
  }

  // The same walk for b <= niceLength, where only entries longer than b
  // can change what the caller uses: the first of them passes the probe
  // at b whatever came before (a shorter take stops no walk there), and
  // after a take the probe tests at the best length, which every longer
  // entry passes. So an entry is compared only when it matches p in
  // bytes 0..b, and two loads test that before the full compare. Returns
  // 0 when no entry is longer than b (the caller then ignores the result,
  // as it ignores any length up to b).
  int WalkLonger(int p, int c, int n, int b, int nice, int* bestPos) const {
    const uint8_t* cur = w_ + p;
    const uint32_t head4 = Load32(cur);
    int best = 0;
    int need = b;  // a candidate must match bytes 0..need
    uint16_t probe = Load16(cur + need - 1);
    uint32_t headMask = PrefixMask(need);
    const uint8_t* probeAt = w_ + need - 1;  // probe bytes of entry c at probeAt + c
    const uint16_t* const link = link_;
    while (n-- > 0) {
      if (Load16(probeAt + c) == probe && ((Load32(w_ + c) ^ head4) & headMask) == 0) {
        int len = CompareBytes(w_ + c, cur, static_cast<int>(COMPARE_LIMIT));
        if (len > need) {
          best = len;
          *bestPos = c;
          // Nothing compares longer than COMPARE_LIMIT.
          if (best > nice || best >= static_cast<int>(COMPARE_LIMIT)) break;
          need = best;
          probe = Load16(cur + need - 1);
          headMask = PrefixMask(need);
          probeAt = w_ + need - 1;
        }
      }
      c = link[c];
    }
    return best;
  }

  static uint16_t Load16(const uint8_t* a) {
    uint16_t v;
    std::memcpy(&v, a, 2);
    return v;
  }
  static uint32_t Load32(const uint8_t* a) {
    uint32_t v;
    std::memcpy(&v, a, 4);
    return v;
  }
  // Bits of a 32-bit load that hold bytes 0..min(need, 3).
  static uint32_t PrefixMask(int need) {
    if (need >= 3) return 0xFFFFFFFFu;
    const int bytes = need + 1;
    if constexpr (std::endian::native == std::endian::little)
      return (1u << (8 * bytes)) - 1;
    else
      return ~((1u << (8 * (4 - bytes))) - 1);
  }

  uint32_t ReadChunk(int at) {
    EnginePollBreak();
    uint16_t got = read_(w_ + at, static_cast<uint16_t>(CHUNK_BYTES));
    if (got > CHUNK_BYTES) got = CHUNK_BYTES;
    ChecksumUpdate(checksum_, w_ + at, got);
    if (at == 0) std::memcpy(w_ + W, w_, MIRROR_BYTES);
    return got;
  }

  // Reads on once pos has passed limit. False when the input is exhausted.
  bool WindowStep();

  // Back to the saved count and head after a call of this window's master
  // that only inserted: its positions' chains are set from the saved copy.
  // The bytes a position was hashed from are still in place (later reads
  // only write beyond the last byte, and a read that overran the master
  // dropped the window).
  void UndoInsertions() {
    const uint16_t* savedCount = kept.savedCount.data();
    const uint16_t* savedHead = kept.savedHead.data();
    auto undo = [&](int p) {
      const uint32_t h = Hash(p);
      count_[h] = savedCount[h];
      head_[h] = savedHead[h];
    };
    for (int p = 0; p <= kept.touchedTo; ++p) undo(p);
    for (int p = W - 9; p < W; ++p) undo(p);
  }

  void ClearCounts() {
    std::fill(std::begin(mainCount_), std::end(mainCount_), 0u);
    std::fill(std::begin(lengthCount_), std::end(lengthCount_), 0u);
  }
  void Literal(uint8_t b) {
    tokens_[used_++] = b;
    ++mainCount_[b];
    ++tokenCount_;
    AfterToken();
  }
  void Match(uint32_t distance, uint32_t length) {
    tokens_[used_++] = static_cast<uint16_t>(distance + 256);
    tokens_[used_++] = static_cast<uint16_t>(length);
    ++mainCount_[DistanceSlot(distance).slot];
    ++lengthCount_[LengthSymbol(length).symbol];
    ++tokenCount_;
    AfterToken();
  }
  void AfterToken() {
    if (used_ - chunkStart_ > CHUNK_CLOSE) {
      ++chunksClosed_;
      if (chunksClosed_ == chunks_) {
        FlushBlock();
      } else {
        chunkStart_ = used_;
      }
    }
  }
  // Codes a match that ran past the last byte: shortened, or as literals.
  // start and last_ share one coordinate system; start may lie below 0
  // after pos was brought back from the mirror.
  void FinalMatch(int start, uint32_t distance) {
    int covered = last_ - start + 1;
    if (covered >= MIN_MATCH) {
      Match(distance, static_cast<uint32_t>(covered));
    } else {
      for (int k = 0; k < covered; ++k) Literal(w_[(start + k + W) % W]);
    }
  }
  void FlushBlock();
  void Finish() {
    FlushBlock();
    writer_.PutBits(0, 1);
    writer_.FlushBits();
  }

  const ReadFn& read_;
  BitWriter writer_;
  XorChecksum& checksum_;
  uint8_t* w_;
  uint16_t* head_;
  uint16_t* count_;
  uint16_t* link_;
  int chunks_;
  uint16_t* tokens_;
  int used_ = 0;        // words in the block
  int chunkStart_ = 0;  // first word of the open chunk
  int chunksClosed_ = 0;
  uint32_t tokenCount_ = 0;
  uint32_t mainCount_[MAIN_SYMBOLS];
  uint32_t lengthCount_[LENGTH_SYMBOLS];
  CodeLengths previous_;

  int pos_ = 0, limit_ = 0, last_ = 0, oldest_ = 0;
};

void Compressor::FlushBlock() {
  if (used_ == 0) return;
  blockTokens.push_back(tokenCount_);
  // End-of-block marker, counted like any token.
  tokens_[used_++] = static_cast<uint16_t>(END_OF_BLOCK_DISTANCE + 256);
  tokens_[used_++] = MIN_MATCH;
  ++mainCount_[DistanceSlot(END_OF_BLOCK_DISTANCE).slot];
  ++lengthCount_[0];

  CodeLengths lengths{};
  const bool useDefaults = chunksClosed_ == 0 && used_ < 256;
  if (useDefaults) {
    lengths = DefaultCodeLengths();
  } else {
    BuildCodeLengths(mainCount_, MAIN_SYMBOLS, MAX_CODE_BITS, lengths.data());
    BuildCodeLengths(lengthCount_, LENGTH_SYMBOLS, MAX_CODE_BITS, lengths.data() + MAIN_SYMBOLS);
  }
  writer_.PutBits(1, 1);
  WriteCodeLengths(writer_, lengths, useDefaults, previous_);

  uint16_t own[ALL_SYMBOLS];
  const uint16_t* codes = own;
  if (useDefaults) {
    // Every small block codes with the default lengths: their codes once.
    static const std::array<uint16_t, ALL_SYMBOLS> defaults = [] {
      std::array<uint16_t, ALL_SYMBOLS> c{};
      const CodeLengths& d = DefaultCodeLengths();
      AssignCodes(d.data(), MAIN_SYMBOLS, c.data());
      AssignCodes(d.data() + MAIN_SYMBOLS, LENGTH_SYMBOLS, c.data() + MAIN_SYMBOLS);
      return c;
    }();
    codes = defaults.data();
  } else {
    AssignCodes(lengths.data(), MAIN_SYMBOLS, own);
    AssignCodes(lengths.data() + MAIN_SYMBOLS, LENGTH_SYMBOLS, own + MAIN_SYMBOLS);
  }
  const uint8_t* len = lengths.data();
  for (int k = 0; k < used_;) {
    uint32_t t = tokens_[k++];
    if (t < 256) {
      writer_.PutBits(codes[t], len[t]);
      continue;
    }
    uint32_t distance = t - 256;
    uint32_t length = tokens_[k++];
    SlotCode sc = DistanceSlot(distance);
    writer_.PutBits(codes[sc.slot], len[sc.slot]);
    if (sc.extraBits) writer_.PutBits(sc.extra, sc.extraBits);
    LengthCode lc = LengthSymbol(length);
    writer_.PutBits(codes[MAIN_SYMBOLS + lc.symbol], len[MAIN_SYMBOLS + lc.symbol]);
    if (lc.extraBits) writer_.PutBits(lc.extra, lc.extraBits);
  }
  used_ = 0;
  chunkStart_ = 0;
  chunksClosed_ = 0;
  tokenCount_ = 0;
  ClearCounts();
}

bool Compressor::WindowStep() {
  if (pos_ <= limit_) return true;
  if (limit_ == last_) return false;
  int next = last_ + 1;
  if (next >= W) next -= W;
  if (next == oldest_) {
    // The ring is full: the oldest chunk leaves the chains.
    for (int p = oldest_; p < oldest_ + static_cast<int>(CHUNK_BYTES); ++p) --count_[Hash(p)];
    oldest_ += CHUNK_BYTES;
    if (oldest_ >= W) oldest_ -= W;
    kept.windowValid = false;
  }
  limit_ = last_;
  uint32_t got = ReadChunk(next);
  if (pos_ >= W) pos_ -= W;
  if (got == CHUNK_BYTES) {
    last_ = next + static_cast<int>(CHUNK_BYTES) - 1;
    return true;
  }
  // Input exhausted: code up to the last byte delivered without wrapping.
  // Final bytes at the ring start are reached through the mirror, since pos
  // is still near the ring's end then.
  if (got > 0) {
    last_ = next + static_cast<int>(got) - 1;
    if (next == 0) last_ += W;
  }
  limit_ = last_;
  return pos_ <= limit_;
}

void Compressor::Run(uint32_t masterId, int stride) {
  const int effStride = masterId == MASTER_BUILTIN ? 0 : stride;
  // The size query comes first: a source that notices a switch of master 0
  // moves the generation on here.
  const uint32_t s = std::min(ReadMasterBytes(masterId, nullptr), MASTER_MAX_BYTES);
  const uint32_t generation = MasterGeneration();
  startInfo = {};
  bool reload = !(kept.windowValid && kept.windowGeneration == generation &&
                  kept.windowMaster == masterId && kept.windowStride == effStride &&
                  kept.windowMasterSize == s);
  if (reload) {
    kept.masterBytes.resize(65536);
    uint8_t* m = kept.masterBytes.data();
    ReadMasterBytes(masterId, m);
    std::memcpy(w_ + W - s, m, s);
    if (stride > 0 && masterId != MASTER_BUILTIN) {
      DeltaState ds;
      DeltaStart(ds, stride);
      DeltaEncode(ds, w_ + W - s, s);
    }
    kept.windowValid = true;
    kept.windowMaster = masterId;
    kept.windowStride = effStride;
    kept.windowMasterSize = s;
    // Bytes read while the generation moved on are not trusted later.
    kept.windowGeneration = generation;
  }
  startInfo.masterReloaded = reload;
  oldest_ = static_cast<int>(W - s) % W;
  ReservePages();
  if (kept.savedValid && kept.savedMaster == masterId && kept.savedStride == effStride &&
      kept.savedGeneration == kept.windowGeneration) {
    // The links stay valid with the window: a walk reads the link of an
    // input position only after this call inserted it, and a call that runs
    // past its end into the master's first positions inserts them again in
    // order, which changes only the link of each chain's oldest entry, the
    // one a walk bounded by the chain's count never follows.
    if (!reload && kept.touchedOnly) {
      UndoInsertions();
    } else {
      RestoreTables(head_, count_, link_, reload);
    }
    startInfo.tablesRestored = true;
    kept.touchedOnly = true;
  } else {
    kept.touchedOnly = false;
    std::fill(count_, count_ + HASH_SIZE, uint16_t{0});
    for (int p = W - static_cast<int>(s); p <= W - 10; ++p) Insert(p);
    if (kept.pagesReserved) {
      SaveTables(head_, count_, link_);
      kept.savedValid = true;
      kept.savedMaster = masterId;
      kept.savedStride = effStride;
      kept.savedGeneration = kept.windowGeneration;
      kept.touchedOnly = true;
    }
  }
  // Insertions reach at most 200 past the last byte read. A call that never
  // returns (a fatal error inside) leaves the tables unaccounted for.
  struct TouchWatch {
    const int& last;
    bool fromSaved;
    ~TouchWatch() {
      kept.touchedTo = std::min(last + static_cast<int>(COMPARE_LIMIT) + 56, W - 1);
      kept.touchedOnly = fromSaved;
    }
  } touchWatch{last_, kept.touchedOnly};
  kept.touchedOnly = false;

  last_ = W - 1;
  uint32_t first = ReadChunk(0);
  uint32_t second = first == CHUNK_BYTES ? ReadChunk(CHUNK_BYTES) : 0;
  if (first == CHUNK_BYTES && second == CHUNK_BYTES) {
    limit_ = 511;
    last_ = 1023;
  } else {
    last_ = limit_ = static_cast<int>(first + second) - 1;
    if (first + second == 0) {
      Finish();
      return;
    }
  }

  for (int p = std::max(W - static_cast<int>(s), W - 9); p < W; ++p) Insert(p);
  pos_ = 0;

  const int maxChain = params.maxChain;
  const int lazyChain = params.lazyChain;
  const int lazyLimit = params.lazyLimit;
  bool pending = false;
  int pendLen = 0, pendPos = 0;
  for (;;) {
    int mpos;
    int len;
    if (pending) {
      len = pendLen;
      mpos = pendPos;
      pending = false;
    } else {
      len = FindMatch(pos_, maxChain, 2, &mpos);
    }
    int dist = pos_ - mpos;
    if (mpos >= pos_) dist += W;
    if (len >= MIN_MATCH && dist <= static_cast<int>(MAX_DISTANCE)) {
      if (len < lazyLimit) {
        int mpos2;
        int len2 = FindMatch(pos_ + 1, lazyChain, len, &mpos2);
        if (len2 > len) {
          Literal(w_[pos_]);
          ++pos_;
          pending = true;
          pendLen = len2;
          pendPos = mpos2;
          if (!WindowStep()) break;
          continue;
        }
      } else {
        Insert(pos_ + 1);
      }
      for (int k = 2; k < len; ++k) Insert(pos_ + k);
      pos_ += len;
      if (!WindowStep()) {
        FinalMatch(pos_ - len, static_cast<uint32_t>(dist));
        break;
      }
      // Long matches grow here, 200 bytes per step, without chain searches.
      bool ended = false;
      while (len >= static_cast<int>(COMPARE_LIMIT) && dist < 63488 &&
             len < static_cast<int>(MAX_MATCH)) {
        int src = pos_ - dist;
        if (src < 0) src += W;
        int room = std::min<int>(COMPARE_LIMIT, MAX_MATCH - len);
        int add = CompareBytes(w_ + src, w_ + pos_, room);
        if (add == 0) break;
        for (int k = 0; k < add; ++k) Insert(pos_ + k);
        pos_ += add;
        len += add;
        if (!WindowStep()) {
          FinalMatch(pos_ - len, static_cast<uint32_t>(dist));
          ended = true;
          break;
        }
      }
      if (ended) break;
      Match(static_cast<uint32_t>(dist), static_cast<uint32_t>(len));
    } else {
      Literal(w_[pos_]);
      ++pos_;
      if (!WindowStep()) break;
    }
  }
  Finish();
}

void Compressor::RunWholeMatch(uint32_t masterId, uint32_t length, uint32_t distance) {
  if (length < MIN_MATCH) {
    // Too short for a match: the bytes are the master's own.
    std::vector<uint8_t> m(65536);
    uint32_t s = ReadMasterBytes(masterId, m.data());
    if (distance == 0 || distance > s) krx::shell::IntegrityFailure("COMPINT", 301);
    uint8_t bytes[MIN_MATCH];
    for (uint32_t i = 0; i < length; ++i)
      bytes[i] = i < distance ? m[s - distance + i] : bytes[i - distance];
    for (uint32_t i = 0; i < length; ++i) Literal(bytes[i]);
  }
  uint32_t left = length;
  while (left >= MIN_MATCH) {
    uint32_t piece = std::min(left, WHOLE_MATCH_PIECE);
    if (left - piece > 0 && left - piece < MIN_MATCH) piece -= MIN_MATCH;
    Match(distance, piece);
    left -= piece;
  }
  Finish();
}

}  // namespace

SearchParams LevelParams(int level, bool superOptimizing) {
  switch (level) {
    case 1: return {5, 2, 5, 25};
    case 2: return {15, 2, 15, 25};
    case 3: return {75, 10, 30, 50};
    case 4: return {660, 55, 44, 110};
    default: break;
  }
  const char* tux = std::getenv("TUX");
  if (tux && strcasecmp(tux, "ON") == 0) return {60000, 60000, 500, 500};
  if (superOptimizing) return {22000, 11000, 500, 220};
  return {11000, 5500, 220, 110};
}

void SetSearchParams(const SearchParams& p) { params = p; }
const SearchParams& CurrentSearchParams() { return params; }

int BlockChunks() {
  if (blockChunks == 0) {
    const char* v = std::getenv("KRX_HUFBUF");
    if (!v) {
      blockChunks = 28;
    } else {
      long n = std::strtol(v, nullptr, 10) / 490;
      blockChunks = static_cast<int>(std::clamp(n, 5L, 47L));
    }
  }
  return blockChunks;
}

void SetBlockChunks(int chunks) { blockChunks = std::clamp(chunks, 5, 47); }

void ResetBlockChunks() { blockChunks = 0; }

void LzCompress(uint32_t masterId, int filterStride, const ReadFn& read, const WriteFn& write,
                XorChecksum& checksum) {
  ChecksumClear(checksum);
  blockTokens.clear();
  if (!kept.window) {
    kept.window = std::make_unique<EngineBuffer>(WINDOW_BYTES);
    std::memset(kept.window->data(), 0, WINDOW_BYTES);
    kept.headMem = std::make_unique<EngineBuffer>(HASH_SIZE * 2);
    kept.countMem = std::make_unique<EngineBuffer>(HASH_SIZE * 2);
    kept.linkMem = std::make_unique<EngineBuffer>(LINK_SIZE * 2);
    std::memset(kept.headMem->data(), 0, HASH_SIZE * 2);
    std::memset(kept.linkMem->data(), 0, LINK_SIZE * 2);
    kept.windowValid = false;
  }
  // A lent window comes back before it is used.
  EndLendCompressorWindow();
  auto c = std::make_unique<Compressor>(read, write, checksum);
  if (wholeMatch) {
    c->RunWholeMatch(masterId, wholeLength, wholeDistance);
  } else {
    c->Run(masterId, filterStride);
  }
}

void LendCompressorWindow() {
  if (!kept.window || kept.lent) return;
  kept.lent = true;
  // Whoever borrows it may leave other bytes in it.
  NoteMasterChange();
  krx::services::LendWorkBuffer(kept.window->data(), WINDOW_BYTES);
}

void EndLendCompressorWindow() {
  if (!kept.lent) return;
  krx::services::EndLendWorkBuffer();
  kept.lent = false;
  NoteMasterChange();
}

void ReleaseCompressorMemory() {
  EndLendCompressorWindow();
  kept.touchedOnly = false;
  kept.window.reset();
  kept.headMem.reset();
  kept.countMem.reset();
  kept.linkMem.reset();
  kept.windowValid = false;
}

void SetWholeMatchRequest(uint32_t length, uint32_t distance) {
  wholeMatch = true;
  wholeLength = length;
  wholeDistance = distance;
}
void ClearWholeMatchRequest() { wholeMatch = false; }

const uint32_t* LastBlockTokenCounts(int* blocks) {
  *blocks = static_cast<int>(blockTokens.size());
  return blockTokens.data();
}

CompressorStartInfo LastCompressorStart() { return startInfo; }

}  // namespace krx::engine
