/*
 * Compresses and decompresses a stream by method number, pulling input from a read callback and
 * pushing output to a write callback. The number selects the LZ coder, optionally behind a
 * byte-difference filter, or a small predictor coder; either starts from the bytes of a master,
 * which both directions must share. Callbacks are wrapped in layers that count or filter, and
 * decoding keeps the last master for reuse. Checksums, counters and the filter state are
 * file-wide, so nested work has to save and restore them. A master source must be installed before
 * a master other than MASTER_NONE is read.
 */
#include "engine/compint.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_support.h"
#include "engine/huffman.h"
#include "engine/lzcomp.h"
#include "engine/lzdecomp.h"
#include "base/messages.h"

namespace krx::engine {

namespace {

MasterSource masterSource;
XorChecksum inputChecksum;
XorChecksum outputChecksum;
uint32_t inputBytes = 0;
bool superOptimizing = false;
uint16_t runMethod = METHOD_TIGHT;
// Repair runs turn an unknown stored method into an error that goes on.
bool repairing = false;

// A multiple of 8, so only the last chunk can end in a partial flag group. The worst coded size,
// 25000 + 3125 + 2 = 28127, fits the 16-bit counts.
constexpr uint32_t PREDICTOR_CHUNK = 25000;
// The largest context index is (255 << 7) ^ 127 = 32767, so every index stays inside the table.
constexpr uint32_t PREDICTOR_TABLE = 32768;
constexpr uint32_t DELTA_COPY_BYTES = 33000;

// The callbacks and delta state of the call in progress; saved and restored
// around nested calls.
struct CallState {
  const ReadFn* read = nullptr;
  const WriteFn* write = nullptr;
  DeltaState delta;
};
CallState current;

// Puts the outer call's state back on every return. A nested call may therefore start its own
// filter while an outer one is halfway through a stream.
struct CallGuard {
  CallState saved = current;
  ~CallGuard() { current = saved; }
};

uint32_t MasterReadSize(uint32_t masterId) {
  if (masterId == MASTER_NONE) return MASTER_NONE_BYTES;
  if (!masterSource.read) krx::shell::IntegrityFailure("COMPINT", 210);
  uint32_t size = 0;
  masterSource.read(nullptr, &size, masterId);
  return size;
}

// Order-2 predictor: a table of the byte that last followed each context.
void PrimePredictor(uint8_t* table, uint32_t masterId) {
  std::memset(table, 0, PREDICTOR_TABLE);
  std::vector<uint8_t> m(65536);
  uint32_t size = ReadMasterBytes(masterId, m.data());
  // Later triples overwrite earlier ones. The loop stops short of the end: with 512 bytes the last
  // i is 501. Both directions prime through here and so start from the same table; another bound
  // would break streams already written.
  if (size > 10)
    for (uint32_t i = 0; i + 11 <= size; ++i) table[(m[i] << 7) ^ m[i + 1]] = m[i + 2];
}

// Writes blocks of a 16-bit length, low byte first, followed by groups of one flag byte and up to
// 8 literals. A set flag, highest bit first, means the table predicted the byte. With MASTER_NONE,
// eight zero bytes are all predicted: 01 00 FF, then the closing 00 00.
void PredictorCompress(uint32_t masterId, const ReadFn& read, const WriteFn& write) {
  std::vector<uint8_t> table(PREDICTOR_TABLE);
  PrimePredictor(table.data(), masterId);
  ChecksumClear(inputChecksum);
  ChecksumClear(outputChecksum);
  std::vector<uint8_t> in(PREDICTOR_CHUNK);
  // Worst case: a flag byte per 8 literals, plus the 2-byte length.
  std::vector<uint8_t> out(2 + PREDICTOR_CHUNK + (PREDICTOR_CHUNK + 7) / 8);
  uint8_t c1 = 0, c2 = 0;
  for (;;) {
    uint32_t got = 0;
    // The callback may return less than asked, so only 0 counts as the end; a chunk that stays
    // short is then surely the last one.
    while (got < PREDICTOR_CHUNK) {
      uint16_t n = read(in.data() + got, static_cast<uint16_t>(PREDICTOR_CHUNK - got));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    ChecksumUpdate(inputChecksum, in.data(), got);
    uint32_t o = 2;
    for (uint32_t g = 0; g < got; g += 8) {
      uint32_t flagAt = o++;
      uint8_t flags = 0;
      for (uint32_t k = 0; k < 8 && g + k < got; ++k) {
        uint8_t x = in[g + k];
        uint32_t index = (static_cast<uint32_t>(c1) << 7) ^ c2;
        if (table[index] == x) {
          flags |= static_cast<uint8_t>(0x80 >> k);
        } else {
          out[o++] = x;
          table[index] = x;
        }
        c1 = c2;
        c2 = x;
      }
      out[flagAt] = flags;
    }
    uint32_t coded = o - 2;
    out[0] = static_cast<uint8_t>(coded);
    out[1] = static_cast<uint8_t>(coded >> 8);
    write(out.data(), static_cast<uint16_t>(o));
    if (got < PREDICTOR_CHUNK) break;
  }
  // No real block has length 0, as each holds a flag byte, so zero can close the stream.
  const uint8_t end[2] = {0, 0};
  write(end, 2);
}

// Reads exactly n bytes unless the input ends first; returns the count.
uint32_t ReadFully(const ReadFn& read, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    uint16_t k = read(buffer + got, static_cast<uint16_t>(std::min<uint32_t>(n - got, 65535)));
    if (k == 0) break;
    got += k;
  }
  return got;
}

void PredictorDecompress(uint32_t masterId, const ReadFn& read, const WriteFn& write) {
  std::vector<uint8_t> table(PREDICTOR_TABLE);
  PrimePredictor(table.data(), masterId);
  ChecksumClear(outputChecksum);
  std::vector<uint8_t> coded(65536);
  // Each coded byte yields at most 8 output bytes, the most coming from a flag byte whose bits all
  // say predicted.
  std::vector<uint8_t> out(65536 * 8);
  uint8_t c1 = 0, c2 = 0;
  for (;;) {
    uint8_t lenBytes[2];
    if (ReadFully(read, lenBytes, 2) < 2) break;
    uint32_t length = lenBytes[0] | (lenBytes[1] << 8);
    if (length == 0) break;
    // A damaged length is taken as far as the data goes.
    uint32_t have = ReadFully(read, coded.data(), length);
    uint32_t i = 0;
    uint32_t o = 0;
    while (i < have) {
      uint8_t flags = coded[i++];
      for (int k = 0; k < 8; ++k) {
        uint8_t bit = static_cast<uint8_t>(0x80 >> k);
        uint32_t index = (static_cast<uint32_t>(c1) << 7) ^ c2;
        uint8_t x;
        if (flags & bit) {
          x = table[index];
        } else {
          // No literal left: the group (the input's last) ends here, unless
          // a later bit still says "predicted".
          if (i >= have) break;
          x = coded[i++];
          table[index] = x;
        }
        out[o++] = x;
        c1 = c2;
        c2 = x;
        // Flags 0xA0 with one literal stand for predicted, literal, predicted. After the literal
        // the mask 0x3F still finds a set bit, so the group goes on; after the third byte 0x1F
        // finds none and it ends with three bytes.
        if (i >= have && (flags & (bit - 1)) == 0) break;
      }
    }
    for (uint32_t p = 0; p < o; p += 32768) {
      uint32_t n = std::min<uint32_t>(32768, o - p);
      ChecksumUpdate(outputChecksum, out.data() + p, n);
      write(out.data() + p, static_cast<uint16_t>(n));
    }
    if (have < length) break;
  }
}

std::string UpperExtension(std::string_view name) {
  size_t slash = name.find_last_of("\\/:");
  // Cutting the directory first keeps its dots out: A.B\README has no extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

constexpr const char* NO_DELTA_ALWAYS[] = {"EXE", "COM", "BAK", "OBJ", "LIB", "CHR", "386", "DLL", "OVL"};
constexpr const char* NO_DELTA_TIGHT[] = {
    "CPP", "C",   "PAS", "BAS", "DOC", "TXT", "SYS", "H",   "RSP", "SEA", "CMD", "UUE", "MSG",
    "KRX", "ZIP", "ARC", "ARJ", "LZH", "PRJ", "DSK", "SWP", "SYM", "BGI", "ERR", "HLP", "INI",
    "MAK", "TC",  "TCH", "TDH", "TFH", "DEF", "NCD", "GZ",  "GIF", "JPG", "TMP"};

// Coded size of a byte histogram in hundredths of a bit per byte.
uint32_t SampleScore(const uint32_t* counts, uint32_t divisor) {
  uint8_t lengths[256];
  BuildCodeLengths(counts, 256, MAX_CODE_BITS, lengths);
  uint64_t bits = 0;
  for (int i = 0; i < 256; ++i) bits += static_cast<uint64_t>(lengths[i]) * counts[i];
  // Nothing was counted; 1000 equals the caller's starting best, so it cannot win.
  if (divisor == 0) return 1000;
  // Two byte values, 725 times each, get one bit each: 100 * 1450 / 1450 = 100, one bit per byte.
  return static_cast<uint32_t>(100 * bits / divisor);
}

// The master bytes of the last decompression (filtered for its stride), for
// the next one with the same master and stride (files of one master come in
// a row). Valid only in the generation they were read in.
// A call holds its own reference: a decompression nested inside (reading
// a master may run one) can replace the kept bytes without pulling them
// from under the outer call.
struct KeptDecodeMaster {
  uint32_t masterId = 0;
  int stride = 0;
  uint32_t generation = 0;
  uint64_t serial = 0;  // names these bytes for the decoder's kept window
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};
KeptDecodeMaster keptDecode;
uint32_t masterGeneration = 1;
uint64_t decodeMasterSerial = 0;

// The history a decode of masterId with a filter stride starts from: the
// master's bytes, delta-filtered for the stride unless it is the built-in
// master. Kept for the next decode while the generation stands.
KeptDecodeMaster DecodeMaster(uint32_t masterId, int stride) {
  // The built-in master is used unfiltered, and stride 0 lets one kept copy serve every stride.
  if (masterId == MASTER_BUILTIN) stride = 0;
  // The size query lets the source notice a switch of master 0 first.
  const uint32_t size = ReadMasterBytes(masterId, nullptr);
  const KeptDecodeMaster& k = keptDecode;
  if (k.bytes && k.masterId == masterId && k.stride == stride && k.generation == masterGeneration &&
      k.bytes->size() == size)
    return k;
  auto bytes = std::make_shared<std::vector<uint8_t>>(65536);
  const uint32_t generation = masterGeneration;
  bytes->resize(ReadMasterBytes(masterId, bytes->data()));
  // The decoded stream consists of differences until the filter is undone, so its history has to
  // be in the same form.
  if (stride > 0) {
    DeltaState ds;
    DeltaStart(ds, stride);
    DeltaEncode(ds, bytes->data(), static_cast<uint32_t>(bytes->size()));
  }
  KeptDecodeMaster fresh{masterId, stride, generation, ++decodeMasterSerial, std::move(bytes)};
  // Reading may itself have moved the generation on: then these bytes serve
  // this decode only.
  if (generation == masterGeneration) keptDecode = fresh;
  return fresh;
}

}  // namespace

// Drops only the kept reference; a decode under way holds its own and goes on.
void ForgetDecodeMaster() { keptDecode.bytes.reset(); }

void NoteMasterChange() {
  // Also keeps a master read that is under way now from being stored as current.
  ++masterGeneration;
  ForgetDecodeMaster();
}

uint32_t MasterGeneration() { return masterGeneration; }

void InstallMasterSource(const MasterSource& source) {
  masterSource = source;
  NoteMasterChange();
}
const MasterSource& InstalledMasterSource() { return masterSource; }

uint32_t ReadMasterBytes(uint32_t masterId, uint8_t* buffer) {
  if (masterId == MASTER_NONE) {
    if (buffer) std::memset(buffer, 0, MASTER_NONE_BYTES);
    return MASTER_NONE_BYTES;
  }
  uint32_t size = MasterReadSize(masterId);
  // The source fills the whole size before it is trimmed below, and the buffers in here hold 65536
  // bytes.
  if (size > 65536) krx::shell::IntegrityFailure("COMPINT", 211);
  if (buffer) {
    // The source's own checksum state stays out of the caller's.
    XorChecksum in = inputChecksum, out = outputChecksum;
    masterSource.read(buffer, &size, masterId);
    inputChecksum = in;
    outputChecksum = out;
  }
  size = std::min(size, MASTER_MAX_BYTES);
  // Rounds down to whole 512-byte units: 1300 bytes, if under the cap, become 1024.
  return size - size % 512;
}

void EnsureMasterReady(uint32_t masterId) {
  if (masterId == MASTER_NONE || !masterSource.ensureBuiltIn) return;
  // Whatever the hook does to the checksums and the byte count is undone, so the caller's figures
  // survive it.
  XorChecksum in = inputChecksum, out = outputChecksum;
  uint32_t bytes = inputBytes;
  masterSource.ensureBuiltIn();
  inputChecksum = in;
  outputChecksum = out;
  inputBytes = bytes;
}

XorChecksum& InputChecksum() { return inputChecksum; }
XorChecksum& OutputChecksum() { return outputChecksum; }
uint32_t InputByteCount() { return inputBytes; }

void SetSuperOptimizing(bool on) { superOptimizing = on; }
bool SuperOptimizing() { return superOptimizing; }
void SetRunMethod(uint16_t method) { runMethod = method; }

void DeltaStart(DeltaState& state, int stride) {
  state = DeltaState{};
  state.stride = static_cast<uint8_t>(std::clamp(stride, 1, 8));
}

// Subtracts the byte one stride back, modulo 256: stride 2 turns 10 20 12 23 into 10 20 2 3. The
// state remembers original bytes and the place in the stride, so data may be split anywhere
// between calls.
void DeltaEncode(DeltaState& st, uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = b[i];
    b[i] = static_cast<uint8_t>(x - st.last[st.index]);
    st.last[st.index] = x;
    if (++st.index == st.stride) st.index = 0;
  }
}

void DeltaDecode(DeltaState& st, uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(b[i] + st.last[st.index]);
    b[i] = x;
    st.last[st.index] = x;
    if (++st.index == st.stride) st.index = 0;
  }
}

// Gives search level and stride: 33 means level 4 with stride 4, 52 level 1 with stride 3. Level 0
// marks a number the LZ coder does not take.
MethodInfo CompressionMethodInfo(uint16_t m) {
  if (m >= 1 && m <= 5) return {m, 0};
  if (m >= 21 && m <= 25) return {m - 20, 1};
  if (m >= 30 && m <= 37) return {4, m - 29};
  if (m >= 40 && m <= 47) return {5, m - 39};
  if (m >= 50 && m <= 57) return {1, m - 49};
  if (m >= 60 && m <= 67) return {2, m - 59};
  return {0, 0};
}

// Decoding needs the stride but not the level. The 50s and 60s that CompressionMethodInfo knows
// have no range here; ChooseDeltaMethod uses them for trial runs whose output is only counted.
int DecompressionStride(uint16_t m) {
  if (m >= 1 && m <= 9) return 0;
  if (m >= 21 && m <= 29) return 1;
  if (m >= 30 && m <= 37) return m - 29;
  if (m >= 40 && m <= 47) return m - 39;
  if (m == METHOD_PREDICTOR) return 0;
  return -1;
}

void CompressStream(uint16_t method, const ReadFn& readFn, const WriteFn& writeFn,
                    uint32_t masterId) {
  CallGuard guard;
  inputBytes = 0;
  uint32_t* counter = &inputBytes;
  ReadFn counting = [&readFn, counter](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    uint16_t n = readFn(buffer, maxBytes);
    *counter += n;
    return n;
  };
  current.read = &counting;
  current.write = &writeFn;
  EnsureMasterReady(masterId);
  if (method == METHOD_PREDICTOR) {
    PredictorCompress(masterId, counting, writeFn);
    return;
  }
  MethodInfo info = CompressionMethodInfo(method);
  if (info.level == 0) krx::shell::IntegrityFailure("COMPINT", 195);
  SetSearchParams(LevelParams(info.level, superOptimizing));
  if (info.stride == 0) {
    LzCompress(masterId, 0, counting, writeFn, inputChecksum);
    return;
  }
  // The filter state lives in current, so a nested call's guard restores it before this stream
  // reads on. The pointer below stays valid, because current is assigned to but stays in place.
  DeltaStart(current.delta, info.stride);
  DeltaState* delta = &current.delta;
  ReadFn filtered = [&counting, delta](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    uint16_t n = counting(buffer, maxBytes);
    DeltaEncode(*delta, buffer, n);
    return n;
  };
  current.read = &filtered;
  LzCompress(masterId, info.stride, filtered, writeFn, inputChecksum);
}

void CompressWithParams(const SearchParams& params, const ReadFn& readFn, const WriteFn& writeFn,
                        uint32_t masterId) {
  CallGuard guard;
  inputBytes = 0;
  uint32_t* counter = &inputBytes;
  ReadFn counting = [&readFn, counter](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
    uint16_t n = readFn(buffer, maxBytes);
    *counter += n;
    return n;
  };
  EnsureMasterReady(masterId);
  SetSearchParams(params);
  LzCompress(masterId, 0, counting, writeFn, inputChecksum);
}

void DecompressStream(uint16_t method, const ReadFn& readFn, const WriteFn& writeFn,
                      uint32_t masterId, uint32_t expectedLength) {
  CallGuard guard;
  current.read = &readFn;
  current.write = &writeFn;
  const int stride = DecompressionStride(method);
  // In a repair run the error is reported and the call returns with nothing written, so that the
  // run can go on.
  if (stride < 0) {
    krx::shell::ReportError(90, "central directory is damaged");
    if (!repairing) krx::shell::FatalError(200, "you should repair this archive with 'KX T'");
    return;
  }
  EnsureMasterReady(masterId);
  if (method == METHOD_PREDICTOR) {
    PredictorDecompress(masterId, readFn, writeFn);
    return;
  }
  ChecksumClear(outputChecksum);
  ChecksumClear(inputChecksum);
  // The decode's own reference: a nested decompression may replace the
  // kept bytes.
  const KeptDecodeMaster kept = DecodeMaster(masterId, stride);
  if (stride == 0) {
    LzDecode(*kept.bytes, readFn, writeFn, expectedLength, outputChecksum, kept.serial);
    return;
  }
  DeltaStart(current.delta, stride);
  // LzDecode hands over const bytes, so the filter is undone on a copy; a single write must fit
  // DELTA_COPY_BYTES.
  EngineBuffer copy(DELTA_COPY_BYTES);
  DeltaState* delta = &current.delta;
  WriteFn unfilter = [&writeFn, &copy, delta](const uint8_t* buffer, uint16_t count) {
    std::memcpy(copy.data(), buffer, count);
    DeltaDecode(*delta, copy.data(), count);
    writeFn(copy.data(), count);
  };
  current.write = &unfilter;
  LzDecode(*kept.bytes, readFn, unfilter, expectedLength, outputChecksum, kept.serial);
}

void SetRepairing(bool on) { repairing = on; }

// Picks a filtered variant only when a cheap estimate and a trial both favour it; otherwise the
// given method comes back. The estimate codes one sample for each stride, the trial compresses
// parts or all of the file.
uint16_t ChooseDeltaMethod(std::string_view fileName, uint16_t method, uint32_t fileSize,
                           const ReadAtFn& readAt) {
  if (method != METHOD_TIGHT && method != METHOD_SUPER_TIGHT) return method;
  std::string ext = UpperExtension(fileName);
  if (!ext.empty() && !superOptimizing) {
    for (const char* e : NO_DELTA_ALWAYS)
      if (ext == e) return method;
    if (method == METHOD_TIGHT)
      for (const char* e : NO_DELTA_TIGHT)
        if (ext == e) return method;
  }
  // Also keeps fileSize - SAMPLE from wrapping below zero.
  if (fileSize <= 1500) return method;

  constexpr uint32_t SAMPLE = 1450;
  uint8_t sample[SAMPLE];
  uint32_t got = readAt((fileSize - SAMPLE) / 2, sample, SAMPLE);
  if (got < SAMPLE) std::memset(sample + got, 0, SAMPLE - got);

  uint32_t counts[256] = {};
  for (uint8_t b : sample) ++counts[b];
  uint32_t best = 1000;
  int bestStride = 0;
  uint32_t raw = SampleScore(counts, SAMPLE);
  if (raw + 5 < best) best = raw;
  for (int stride = 1; stride <= 4; ++stride) {
    uint8_t copy[SAMPLE];
    std::memcpy(copy, sample, SAMPLE);
    DeltaState ds;
    DeltaStart(ds, stride);
    DeltaEncode(ds, copy, SAMPLE);
    uint32_t c[256] = {};
    // Counts only the bytes kept: of six zeros in a row from offset 10, the first two count and
    // four are left out.
    uint32_t divisor = 0;
    for (uint32_t i = 0; i < SAMPLE; ++i) {
      // Runs of zero differences say little about the data: left out.
      if (i >= 5 && copy[i] == 0 && copy[i - 1] == 0 && copy[i - 2] == 0) continue;
      ++c[copy[i]];
      ++divisor;
    }
    uint32_t score = SampleScore(c, divisor);
    // A stride must win by more than 0.05 bit per byte: against 600, a score of 596 fails and 594
    // passes. Later strides meet the lowered best.
    if (score + 5 < best) {
      best = score;
      bestStride = stride;
    }
  }
  if (bestStride == 0) return method;

  // Confirm by trial compression; only the output size counts.
  const bool tight = method == METHOD_TIGHT;
  auto trial = [&](uint16_t trialMethod) -> uint32_t {
    // The tight trial reads 512 of every 2048 bytes: offsets 1 to 512, then 2049 to 2560. It sees
    // about a quarter of the file.
    uint32_t offset = tight ? 1 : 0;
    uint32_t inChunk = 0;  // bytes taken from the current 512 of each 2048
    uint32_t outBytes = 0;
    ReadFn read = [&](uint8_t* buffer, uint16_t maxBytes) -> uint16_t {
      if (tight) {
        if (offset >= fileSize) return 0;
        uint32_t want = std::min<uint32_t>(maxBytes, 512 - inChunk);
        uint32_t n = readAt(offset + inChunk, buffer, want);
        inChunk += n;
        if (inChunk >= 512 || n < want) {
          offset += 2048;
          inChunk = 0;
        }
        return static_cast<uint16_t>(n);
      }
      uint32_t n = readAt(offset, buffer, maxBytes);
      offset += n;
      return static_cast<uint16_t>(n);
    };
    WriteFn write = [&outBytes](const uint8_t*, uint16_t count) { outBytes += count; };
    // The trial's counters and checksum stay out of the caller's.
    XorChecksum in = inputChecksum;
    uint32_t bytes = inputBytes;
    CompressStream(trialMethod, read, write, MASTER_NONE);
    inputChecksum = in;
    inputBytes = bytes;
    ReleaseCompressorMemory();
    return outBytes;
  };
  uint32_t plain = trial(tight ? METHOD_FASTEST : METHOD_FAST);
  // For stride 3 this is 52 or 62, level 1 or 2 with that stride.
  uint32_t filteredSize =
      trial(static_cast<uint16_t>((tight ? 50 : 60) + bestStride - 1));
  // A tie goes to the filter. Stride 3 returns 32 or 42, the same stride at level 4 or 5.
  if (filteredSize <= plain) return static_cast<uint16_t>((tight ? 29 : 39) + bestStride);
  return method;
}

}  // namespace krx::engine
