// The compression interface: methods, delta filter, predictor, nesting,
// the multimedia choice, and the compressor's documented behaviour.
#include "engine/compint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/lzcomp.h"
#include "engine/testutil.h"
#include "services/mem.h"

namespace krx::engine {
namespace {

using namespace krx::engine::testing;

// Masters other than number 1 need an installed source, so one is put in place before each test.
class CompintTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallTestMasters(); }
};

// Adds up the tokens of all blocks of the last compression, so it has to be called before another
// one runs.
int TotalTokens() {
  int blocks = 0;
  const uint32_t* t = LastBlockTokenCounts(&blocks);
  int sum = 0;
  for (int i = 0; i < blocks; ++i) sum += static_cast<int>(t[i]);
  return sum;
}

TEST(DeltaFilter, StrideThreeExampleAndInverseAcrossPieces) {
  DeltaState st;
  DeltaStart(st, 3);
  Bytes b = {10, 20, 30, 40, 50, 60};
  // The cut falls inside a round of three lanes: the next call must go on with lane 2. Decoding is
  // cut elsewhere, after five bytes, since the pieces of the two directions need not agree.
  DeltaEncode(st, b.data(), 2);
  DeltaEncode(st, b.data() + 2, 4);
  EXPECT_EQ(b, (Bytes{10, 20, 30, 30, 30, 30}));
  DeltaState back;
  DeltaStart(back, 3);
  DeltaDecode(back, b.data(), 5);
  DeltaDecode(back, b.data() + 5, 1);
  EXPECT_EQ(b, (Bytes{10, 20, 30, 40, 50, 60}));
}

TEST_F(CompintTest, MethodTable) {
  struct Case {
    uint16_t method;
    int level, stride, decodeStride;
  };
  // Covers the edges of the ranges and the gaps between them. 6, 9 and 26 can only be
  // decompressed, 50 and 67 only compressed, and 20, 38, 49 and 81 are refused by both.
  for (Case c : {Case{1, 1, 0, 0}, Case{5, 5, 0, 0}, Case{6, 0, 0, 0}, Case{9, 0, 0, 0},
                 Case{20, 0, 0, -1}, Case{21, 1, 1, 1}, Case{24, 4, 1, 1}, Case{26, 0, 0, 1},
                 Case{30, 4, 1, 1}, Case{37, 4, 8, 8}, Case{38, 0, 0, -1}, Case{43, 5, 4, 4},
                 Case{49, 0, 0, -1}, Case{50, 1, 1, -1}, Case{67, 2, 8, -1},
                 Case{80, 0, 0, 0}, Case{81, 0, 0, -1}}) {
    MethodInfo info = CompressionMethodInfo(c.method);
    EXPECT_EQ(info.level, c.level) << c.method;
    EXPECT_EQ(info.stride, c.stride) << c.method;
    EXPECT_EQ(DecompressionStride(c.method), c.decodeStride) << c.method;
  }
}

TEST_F(CompintTest, Method24CompressesLikeMethod30) {
  Bytes audio(40000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 3 + (i >> 7));
  // Both numbers map to level 4 with stride 1, so the streams must be identical byte for byte.
  EXPECT_EQ(Compress(24, audio, 1), Compress(30, audio, 1));
  Bytes stream = Compress(33, audio, 2);
  // The checksums cover the filtered bytes on both sides.
  uint16_t in = ChecksumResult(InputChecksum());
  EXPECT_EQ(Decompress(33, stream, 2), audio);
  EXPECT_EQ(ChecksumResult(OutputChecksum()), in);
  // Shows that the equality above is not trivial: the checksum of the unfiltered input is a
  // different one.
  EXPECT_NE(in, ChecksumOf(audio.data(), audio.size()));
}

TEST_F(CompintTest, EmptyInputs) {
  for (uint16_t method : {1, 4, 24, 80}) {
    // Each coder writes just two zero bytes for no input; for method 80 they are its end marker.
    EXPECT_EQ(Compress(method, {}, 0), (Bytes{0, 0})) << method;
    EXPECT_EQ(InputByteCount(), 0u);
    EXPECT_TRUE(Decompress(method, {0, 0}, 0).empty());
  }
}

TEST_F(CompintTest, PredictorRoundTripsAndPrimesFromTheMaster) {
  for (uint32_t master : {0u, 1u}) {
    // Sizes sit on both sides of the 8-byte group and of the 25000-byte chunk. With 25001 the
    // second chunk holds a single input byte.
    for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{25000}, size_t{25001},
                     size_t{80000}}) {
      Bytes data = TextLike(n, static_cast<uint32_t>(n));
      Bytes stream = Compress(80, data, master);
      EXPECT_EQ(InputByteCount(), n);
      EXPECT_EQ(Decompress(80, stream, master), data) << n;
      EXPECT_EQ(ChecksumResult(OutputChecksum()), ChecksumOf(data.data(), data.size()));
      // Chunks of at most 25,000 input bytes each.
      size_t at = 0, chunks = 0;
      // Hops from length to length without decoding. The walk must end exactly at the end of the
      // stream, so nothing may follow the zero length.
      while (at + 2 <= stream.size()) {
        size_t len = stream[at] | (stream[at + 1] << 8);
        at += 2 + len;
        if (len == 0) break;
        ++chunks;
      }
      EXPECT_EQ(at, stream.size());
      // Rounds up: 25000 bytes make one chunk, 25001 two and 80000 four.
      EXPECT_EQ(chunks, (n + 24999) / 25000);
    }
  }
  // A master's context table predicts the master's own text.
  Bytes text(TestMasters()[0].begin(), TestMasters()[0].begin() + 4000);
  EXPECT_LT(Compress(80, text, 0).size(), Compress(80, text, 1).size());
}

TEST_F(CompintTest, PredictorGroupFlagsAndLiterals) {
  // Eight 'a': the contexts (0,0), (0,'a') and ('a','a') are new, so three
  // literals; the last five are predicted (flag bits 4 to 0).
  Bytes data(8, 'a');
  Bytes stream = Compress(80, data, 1);
  // The length 4 counts the flag byte and three literals. 0x1F is 00011111: three misses, then
  // five hits. The last two zeros end the stream.
  EXPECT_EQ(stream, (Bytes{4, 0, 0x1F, 'a', 'a', 'a', 0, 0}));
  EXPECT_EQ(Decompress(80, stream, 1), data);
}

TEST_F(CompintTest, UnknownMethodsAreRefused) {
  EXPECT_DEATH(Compress(6, Bytes(10, 1), 1), "");
  EXPECT_DEATH(Decompress(50, {0, 0}, 1), "");
  // With repairing on, the same kind of refusal returns with no output instead of ending the
  // process. The switch is global, so it is turned off again for later tests.
  SetRepairing(true);
  EXPECT_TRUE(Decompress(99, {0, 0}, 1).empty());
  SetRepairing(false);
}

TEST_F(CompintTest, OutputIsDeterminedByInputMasterAndParameters) {
  Bytes data = TextLike(90000, 3);
  Bytes first = Compress(3, data, 0);
  // These runs change the window contents, the search parameters and the master. If any of that
  // leaked into the next run, its stream would differ from the first.
  Compress(3, RandomBytes(70000, 4), 0);  // leaves other history behind
  Compress(2, data, 1);
  EXPECT_EQ(Compress(3, data, 0), first);
  ReleaseCompressorMemory();
  EXPECT_EQ(Compress(3, data, 0), first);
}

TEST_F(CompintTest, LongRunsGrowThroughTheExtensionStep) {
  // 32761 is the exact fit of one literal and one longest match. For 100000 the bound below works
  // out to 2 + 3 + 1 = 6 tokens.
  for (size_t n : {size_t{201}, size_t{5000}, size_t{32761}, size_t{100000}}) {
    Bytes run(n, 'r');
    Bytes stream = Compress(1, run, 1);
    EXPECT_EQ(Decompress(1, stream, 1), run);
    // One literal, then matches of at most 32,760 bytes (the first also
    // reaches into the zero master only when it pays).
    EXPECT_LE(TotalTokens(), static_cast<int>(2 + n / 32760 + 1)) << n;
  }
}

TEST_F(CompintTest, TinyInputsAreLiterals) {
  for (size_t n : {size_t{1}, size_t{2}}) {
    Bytes data(n, 0);  // even bytes the zero master holds stay literals
    Compress(5, data, 1);
    // One token per byte means that no match was used.
    EXPECT_EQ(TotalTokens(), static_cast<int>(n));
  }
}

TEST_F(CompintTest, FileEqualToTheMasterIsCodedAsMatches) {
  const Bytes& master = TestMasters()[0];
  Bytes stream = Compress(4, master, 0);
  // The small limit can only be met if the history starts out filled with the master's bytes.
  EXPECT_LT(stream.size(), 400u);
  EXPECT_EQ(Decompress(4, stream, 0), master);
}

TEST_F(CompintTest, DistancesBeyond64000AreNotUsed) {
  auto build = [](size_t gap) {
    Bytes head = RandomBytes(2000, 1);
    Bytes data = head;
    Bytes filler = RandomBytes(gap, 2);
    data.insert(data.end(), filler.begin(), filler.end());
    data.insert(data.end(), head.begin(), head.end());
    return data;
  };
  // The second copy of the head lies 2000 + gap bytes after the first, so the distances are 63000
  // and 65000, one on each side of the limit.
  Bytes near = build(61000), far = build(63000);
  Bytes nearStream = Compress(4, near, 1), farStream = Compress(4, far, 1);
  EXPECT_EQ(Decompress(4, farStream, 1), far);
  EXPECT_GT(farStream.size(), nearStream.size() + 1500);
}

TEST_F(CompintTest, BlockChunksFromTheEnvironment) {
  struct Case {
    const char* value;
    int chunks;
  };
  // 2450 gives 5 chunks and 4900 gives 10, so a chunk stands for 490. Values outside the range are
  // pulled to 5 or 47, and without the variable the result is 28.
  for (Case c : {Case{nullptr, 28}, Case{"0", 5}, Case{"2450", 5}, Case{"4900", 10},
                 Case{"99999", 47}}) {
    if (c.value)
      setenv("KRX_HUFBUF", c.value, 1);
    else
      unsetenv("KRX_HUFBUF");
    ResetBlockChunks();
    EXPECT_EQ(BlockChunks(), c.chunks);
  }
  // Small blocks still round trip, and more of them are written.
  setenv("KRX_HUFBUF", "0", 1);
  ResetBlockChunks();
  Bytes data = TextLike(200000, 11);
  Bytes stream = Compress(3, data, 1);
  // Receives the number of blocks written with the smallest setting, to be compared with the
  // default run below.
  int fewChunks = 0;
  LastBlockTokenCounts(&fewChunks);
  // The environment belongs to the whole process, so the variable is removed before anything else
  // compresses.
  unsetenv("KRX_HUFBUF");
  ResetBlockChunks();
  EXPECT_EQ(Decompress(3, stream, 1), data);
  Compress(3, data, 1);
  int normal = 0;
  LastBlockTokenCounts(&normal);
  EXPECT_GT(fewChunks, normal);
}

TEST_F(CompintTest, WholeMatchRequestCodesTheMasterStretch) {
  const Bytes& master = TestMasters()[0];
  // The output has the requested length, not that of the ten input bytes. 60002 goes past the
  // 49152-byte stretch, so its last 10850 bytes start over at the master's beginning.
  for (uint32_t length : {2u, 3u, 30001u, 60002u}) {
    SetWholeMatchRequest(length, 49152);
    Bytes stream = Compress(4, Bytes(10, 'x'), 0);
    ClearWholeMatchRequest();
    Bytes back = Decompress(4, stream, 0);
    ASSERT_EQ(back.size(), length);
    for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(back[i], master[i % 49152]) << i;
  }
}

TEST_F(CompintTest, CompressionMayRunInsideAnother) {
  // The built-in master is made ready in the middle of a compression: a
  // source that runs a decompression of its own there.
  static Bytes inner;
  // Static, because the source takes plain function pointers and a lambda that captures cannot
  // become one.
  static bool ran;
  ran = false;
  inner = Compress(3, TextLike(5000, 1), 1);
  MasterSource src = InstalledMasterSource();
  src.ensureBuiltIn = [] {
    // Only the first call does the nested work. The hook is called again when the stream is
    // decompressed at the end.
    if (ran) return;
    ran = true;
    Bytes out = Decompress(3, inner, 1);
    // Uses stride 1 while the outer call uses stride 4, and resets the byte count. The checks
    // below fail if either leaks into the outer call.
    Compress(24, out, 1);
  };
  InstallMasterSource(src);
  Bytes data = TextLike(20000, 2);
  Bytes stream = Compress(33, data, 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(InputByteCount(), data.size());
  EXPECT_EQ(Decompress(33, stream, 0), data);
  InstallTestMasters();
}

TEST_F(CompintTest, DecompressionFollowsAMasterThatGotOtherBytes) {
  const Bytes data = TextLike(3000, 7);
  // Master 5 is a test entry whose contents are replaced twice under the same number, so bytes
  // kept by number alone would be out of date.
  TestMasters()[5] = TextLike(4096, 1);
  EXPECT_EQ(Decompress(3, Compress(3, data, 5), 5, 3000), data);
  EXPECT_EQ(Decompress(3, Compress(3, data, 5), 5, 3000), data);  // the same master again
  // A master rebuilt under its key: whoever changes it says so, as file
  // analysis does after building or loading one.
  TestMasters()[5] = TextLike(4096, 2);
  // The new master has the old size, so only the generation tells the kept bytes from the current
  // ones.
  NoteMasterChange();
  EXPECT_EQ(Decompress(3, Compress(3, data, 5), 5, 3000), data);
  TestMasters()[5] = data;
  InstallTestMasters();
  EXPECT_EQ(Decompress(3, Compress(3, data, 5), 5, 3000), data);
}

TEST_F(CompintTest, ChooseDeltaMethod) {
  Bytes audio(60000);
  // Builds 16-bit samples of a slow sine wave, low byte first. Neighbouring samples are close, so
  // differences between them are small and a filter pays.
  for (size_t i = 0; i + 1 < audio.size(); i += 2) {
    int v = static_cast<int>(8000 * std::sin(static_cast<double>(i) / 40.0));
    audio[i] = static_cast<uint8_t>(v);
    audio[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  Bytes text = TextLike(60000, 5);
  auto readOf = [](const Bytes& b) {
    return [&b](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
      // Returning 0 past the end matters: the trial compression takes it as the end of the file.
      if (offset >= b.size()) return 0;
      uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(b.size() - offset));
      std::memcpy(buffer, b.data() + offset, n);
      return n;
    };
  };
  auto choose = [&](const char* name, uint16_t method, const Bytes& b) {
    return ChooseDeltaMethod(name, method, static_cast<uint32_t>(b.size()), readOf(b));
  };
  uint16_t tight = choose("SOUND.WAV", 4, audio);
  // 30 to 33 stand for strides 1 to 4. The test leaves open which of them wins.
  EXPECT_GE(tight, 30);
  EXPECT_LE(tight, 33);
  uint16_t super = choose("SOUND.WAV", 5, audio);
  EXPECT_GE(super, 40);
  EXPECT_LE(super, 43);
  EXPECT_EQ(choose("SOUND.EXE", 4, audio), 4);
  EXPECT_EQ(choose("SOUND.TXT", 4, audio), 4);
  EXPECT_NE(choose("SOUND.TXT", 5, audio), 5);  // the second list is for method 4 only
  EXPECT_EQ(choose("NOTES.DAT", 4, text), 4);
  // Methods other than 4 and 5 come back unchanged, whatever the data looks like.
  EXPECT_EQ(choose("SOUND.WAV", 3, audio), 3);
  // 1500 bytes is the largest size that is still turned away without sampling.
  Bytes small(audio.begin(), audio.begin() + 1500);
  EXPECT_EQ(choose("SOUND.WAV", 4, small), 4);
  SetSuperOptimizing(true);
  // Super-optimizing skips both extension lists, so even an EXE name is judged by its data.
  EXPECT_NE(choose("SOUND.EXE", 4, audio), 4);
  SetSuperOptimizing(false);
}

}  // namespace
}  // namespace krx::engine
