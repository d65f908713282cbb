#include "engine/huffman.h"

#include <algorithm>
#include <vector>

namespace krx::engine {

namespace {

CodeLengths MakeDefaults() {
  CodeLengths d{};
  for (int i = 0; i < 32; ++i) d[i] = 9;
  d[10] = d[12] = 7;
  d[32] = 7;
  for (int i = 33; i < 128; ++i) d[i] = 8;
  d['.'] = d[':'] = d['\\'] = 7;
  for (int i = 128; i < 256; ++i) d[i] = 10;
  for (int i = 256; i < 272; ++i) d[i] = 6;
  for (int i = 272; i < 284; ++i) d[i] = 7;
  for (int i = 284; i < 290; ++i) d[i] = 8;
  for (int i = 290; i < 300; ++i) d[i] = 9;
  for (int i = 300; i < 316; ++i) d[i] = 10;
  for (int i = 316; i < 325; ++i) d[i] = 4;
  for (int i = 325; i < 334; ++i) d[i] = 5;
  for (int i = 334; i < 344; ++i) d[i] = 6;
  return d;
}

const CodeLengths DEFAULTS = MakeDefaults();

// New length for previous length (row) and transition symbol (column).
constexpr uint8_t TRANSITION_DECODE[14][14] = {
    {0, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {3, 2, 4, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0},
    {4, 3, 5, 2, 6, 1, 7, 8, 9, 10, 11, 12, 13, 0},
    {5, 4, 6, 3, 7, 2, 8, 1, 9, 10, 11, 12, 13, 0},
    {6, 5, 7, 4, 8, 3, 9, 2, 10, 1, 11, 12, 13, 0},
    {7, 6, 8, 5, 9, 4, 10, 3, 11, 2, 12, 1, 13, 0},
    {8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 0, 1},
    {9, 8, 10, 7, 11, 6, 12, 5, 13, 4, 0, 3, 2, 1},
    {10, 9, 11, 8, 12, 7, 13, 6, 0, 5, 4, 3, 2, 1},
    {11, 10, 12, 9, 13, 8, 0, 7, 6, 5, 4, 3, 2, 1},
    {12, 11, 13, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1},
    {13, 12, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
};

struct TransitionEncodeTable {
  uint8_t t[14][14];
  TransitionEncodeTable() {
    for (int p = 0; p < 14; ++p)
      for (int s = 0; s < 14; ++s) t[p][TRANSITION_DECODE[p][s]] = static_cast<uint8_t>(s);
  }
};
const TransitionEncodeTable TRANSITION_ENCODE;

// Sift-down of the 1-based heap: the smaller child moves up (the right one
// on equal counts) until the node is strictly smaller than it.
void SiftDown(std::vector<int>& heap, int size, int i, const std::vector<uint32_t>& count) {
  int x = heap[i];
  while (2 * i <= size) {
    int c = 2 * i;
    if (c + 1 <= size && count[heap[c + 1]] <= count[heap[c]]) ++c;
    if (count[x] < count[heap[c]]) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = x;
}

int SumExponent(int length, int maxLength) { return maxLength - length; }

// Repair for states the shortening walk cannot leave: lengthen the longest
// codes below the limit until the code fits, then shorten the longest codes
// while room is left. Ends with a complete code of lengths 1..maxLength.
void RepairLengths(uint8_t* lengths, int n, int maxLength) {
  const uint64_t full = uint64_t{1} << maxLength;
  uint64_t s = 0;
  int used = 0;
  for (int i = 0; i < n; ++i) {
    if (lengths[i] == 0) continue;
    if (lengths[i] > maxLength) lengths[i] = static_cast<uint8_t>(maxLength);
    s += uint64_t{1} << SumExponent(lengths[i], maxLength);
    ++used;
  }
  if (used < 2) return;  // callers never pass fewer than two used symbols
  while (s > full) {
    int best = -1;
    for (int i = 0; i < n; ++i)
      if (lengths[i] != 0 && lengths[i] < maxLength && (best < 0 || lengths[i] > lengths[best]))
        best = i;
    if (best < 0) break;  // all at the limit: s <= used <= full, cannot happen
    s -= uint64_t{1} << SumExponent(lengths[best] + 1, maxLength);
    ++lengths[best];
  }
  while (s < full) {
    // The gap is a multiple of the longest code's share, so shortening it fits.
    int best = -1;
    for (int i = 0; i < n; ++i)
      if (lengths[i] > 1 && (best < 0 || lengths[i] > lengths[best])) best = i;
    if (best < 0) break;
    s += uint64_t{1} << SumExponent(lengths[best], maxLength);
    --lengths[best];
  }
}

}  // namespace

const CodeLengths& DefaultCodeLengths() { return DEFAULTS; }

uint8_t TransitionDecode(int previous, int symbol) { return TRANSITION_DECODE[previous][symbol]; }
uint8_t TransitionEncode(int previous, int length) { return TRANSITION_ENCODE.t[previous][length]; }

const uint16_t LENGTH_BASE[LENGTH_SYMBOLS] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 15, 17, 19,  21,  23,   25,
    27, 35, 43, 51, 59, 67, 75, 83, 91, 155, 667, 2715};
const uint8_t LENGTH_EXTRA[LENGTH_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
                                              1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 6, 9, 11, 15};

LengthCode LengthSymbol(uint32_t n) {
  if (n <= 10) return {static_cast<uint8_t>(n - 3), 0, 0};
  if (n <= 26) return {static_cast<uint8_t>(8 + (n - 11) / 2), 1, static_cast<uint16_t>((n - 11) % 2)};
  if (n <= 90) return {static_cast<uint8_t>(16 + (n - 27) / 8), 3, static_cast<uint16_t>((n - 27) % 8)};
  if (n <= 154) return {24, 6, static_cast<uint16_t>(n - 91)};
  if (n <= 666) return {25, 9, static_cast<uint16_t>(n - 155)};
  if (n <= 2714) return {26, 11, static_cast<uint16_t>(n - 667)};
  return {27, 15, static_cast<uint16_t>(n - 2715)};
}

bool LimitCodeLengths(uint8_t* lengths, int n, int maxLength) {
  const int m = maxLength;
  bool over = false;
  for (int i = 0; i < n; ++i)
    if (lengths[i] > m) over = true;
  if (!over) return true;
  for (int i = 0; i < n; ++i)
    if (lengths[i] > m) lengths[i] = static_cast<uint8_t>(m);

  // Symbols of each length, ascending; index 0 unused.
  std::vector<std::vector<int>> byLength(m + 2);
  uint64_t s = 0;
  for (int i = 0; i < n; ++i) {
    if (lengths[i] == 0) continue;
    byLength[lengths[i]].push_back(i);
    s += uint64_t{1} << (m - lengths[i]);
  }
  auto lowestBit = [](uint64_t x) {
    int v = 0;
    while (v < 63 && !((x >> v) & 1)) ++v;
    return v;
  };
  auto moveLowest = [&](int from, int to, int count) {
    auto& src = byLength[from];
    auto& dst = byLength[to];
    std::vector<int> moved(src.begin(), src.begin() + count);
    src.erase(src.begin(), src.begin() + count);
    std::vector<int> merged;
    merged.reserve(dst.size() + moved.size());
    std::merge(dst.begin(), dst.end(), moved.begin(), moved.end(), std::back_inserter(merged));
    dst.swap(merged);
    for (int sym : moved) lengths[sym] = static_cast<uint8_t>(to);
  };

  bool sound = s != 0;
  int v = lowestBit(s);
  int d = m - v;
  // Each round either fixes the lowest set bit of S or moves it up, so a
  // sound state needs far fewer rounds than this.
  for (int round = 0; sound && v != m; ++round) {
    if (round > 64 * n || v > m) {
      sound = false;
      break;
    }
    int j = d - 1;
    while (j >= 1 && byLength[j].empty()) --j;
    if (j < 1) {
      sound = false;
      break;
    }
    moveLowest(j, j + 1, 1);
    s -= uint64_t{1} << (m - j - 1);
    if (d - j > 1) {
      uint64_t r = (uint64_t{1} << (d - j - 1)) - 1;
      for (int k = d; r > 0; ++k) {
        if (k > m) {
          sound = false;
          break;
        }
        uint64_t cnt = byLength[k].size();
        uint64_t take = std::min(cnt, r);
        if (take) moveLowest(k, k - 1, static_cast<int>(take));
        s += take << (m - k);
        r = (r - take) * 2;
        if (r > (uint64_t{1} << 40)) {
          sound = false;
          break;
        }
      }
      if (!sound) break;
    }
    if (s == 0) {
      sound = false;
      break;
    }
    while (v < 63 && !((s >> v) & 1)) ++v;
    d = m - v;
  }
  if (sound && s == (uint64_t{1} << m)) {
    for (int i = 0; i < n; ++i)
      if (lengths[i] > m) sound = false;
  } else {
    sound = false;
  }
  if (!sound) RepairLengths(lengths, n, m);
  return sound;
}

void BuildCodeLengths(const uint32_t* counts, int n, int maxLength, uint8_t* lengths) {
  std::fill(lengths, lengths + n, uint8_t{0});
  int used = 0;
  int only = 0;
  for (int i = 0; i < n; ++i)
    if (counts[i]) {
      ++used;
      only = i;
    }
  if (used < 2) {
    if (used == 1) {
      lengths[only] = 1;
      lengths[(only + 1) % n] = 1;
    } else {
      lengths[0] = lengths[1] = 1;
    }
    return;
  }

  // Nodes 0..n-1 are symbols, n.. internal nodes in creation order.
  std::vector<uint32_t> count(2 * n);
  std::vector<int> parent(2 * n, -1);
  std::vector<int> heap(n + 1);
  int size = 0;
  for (int i = 0; i < n; ++i) {
    count[i] = counts[i];
    if (counts[i]) heap[++size] = i;
  }
  for (int i = size; i >= 1; --i) SiftDown(heap, size, i, count);
  int next = n;
  while (size > 1) {
    int a = heap[1];
    heap[1] = heap[size--];
    SiftDown(heap, size, 1, count);
    int b = heap[1];
    int z = next++;
    count[z] = count[a] + count[b];
    parent[a] = parent[b] = z;
    heap[1] = z;
    SiftDown(heap, size, 1, count);
  }
  // Depths: internal nodes were created bottom-up, so walk them top-down.
  std::vector<int> depth(2 * n, 0);
  for (int z = next - 2; z >= n; --z) depth[z] = depth[parent[z]] + 1;
  for (int i = 0; i < n; ++i) {
    if (!counts[i]) continue;
    int dep = depth[parent[i]] + 1;
    lengths[i] = static_cast<uint8_t>(std::min(dep, 255));
  }
  LimitCodeLengths(lengths, n, maxLength);
}

void AssignCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  // Canonical order (by length, then symbol): the first code of each length
  // follows from the counts of the shorter ones, in 15-bit units.
  uint32_t count[MAX_CODE_BITS + 1] = {};
  for (int i = 0; i < n; ++i)
    if (lengths[i] >= 1 && lengths[i] <= MAX_CODE_BITS) ++count[lengths[i]];
  uint32_t next[MAX_CODE_BITS + 1] = {};
  uint32_t a = 0;
  for (int len = 1; len <= MAX_CODE_BITS; ++len) {
    next[len] = a;
    a += count[len] << (15 - len);
  }
  for (int i = 0; i < n; ++i) {
    const int len = lengths[i];
    if (len < 1 || len > MAX_CODE_BITS) {
      codes[i] = 0;
      continue;
    }
    codes[i] = static_cast<uint16_t>((next[len] >> (15 - len)) & ((1u << len) - 1));
    next[len] += 1u << (15 - len);
  }
}

void BuildDecodeTable(const uint8_t* lengths, int n, DecodeEntry* table) {
  // Symbols in canonical order (by length, then symbol) by counting sort.
  int start[MAX_CODE_BITS + 2] = {};
  for (int i = 0; i < n; ++i)
    if (lengths[i] >= 1 && lengths[i] <= MAX_CODE_BITS) ++start[lengths[i] + 1];
  for (int len = 1; len <= MAX_CODE_BITS; ++len) start[len + 1] += start[len];
  uint16_t order[ALL_SYMBOLS];
  for (int i = 0; i < n && i < ALL_SYMBOLS; ++i)
    if (lengths[i] >= 1 && lengths[i] <= MAX_CODE_BITS) order[start[lengths[i]]++] = static_cast<uint16_t>(i);
  const int used = start[MAX_CODE_BITS];
  uint32_t at = 0;
  for (int k = 0; k < used; ++k) {
    const int i = order[k];
    const int len = lengths[i];
    const uint32_t span = 1u << (LOOKAHEAD_BITS - len);
    if (at + span > DECODE_ENTRIES) break;  // over-full (damaged): fill no further
    const DecodeEntry e = static_cast<DecodeEntry>((i << DECODE_SYMBOL_SHIFT) | len);
    std::fill(table + at, table + at + span, e);
    at += span;
  }
  std::fill(table + at, table + DECODE_ENTRIES, DecodeEntry{0});
}

}  // namespace krx::engine
