/*
 * Checks that the embedded block unpacks to fixed bytes, that both stores and both sources deliver
 * them, and that damage ends the program with code 105. It also pins the compressor's output over
 * two generated inputs. The fixture gives each test an empty cache and the embedded block, so
 * tests that need another source or store must set it themselves and reset before reading again.
 * The generators, Compress and Fnv1a together determine the pinned numbers, so a change in any of
 * them can invalidate the table.
 */
#include "profiles/builtin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "services/mem.h"
#include "base/config.h"

namespace krx::profiles {
// Without extern a namespace-scope const would have internal linkage and could not refer to the
// definition in another source file.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;

namespace {

using Bytes = std::vector<uint8_t>;

// The static copy lives until the program ends, which the span given to SetBuiltInMasterBlock
// relies on.
const Bytes& Block() {
  static const Bytes block(BUILTIN_BLOCK, BUILTIN_BLOCK + BUILTIN_BLOCK_SIZE);
  return block;
}

class BuiltInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, since a copy left in the cache would be served instead of the block
    // set next.
    ResetBuiltInMaster();
    SetBuiltInMasterBlock(Block());
    InstallBuiltInMasterSource();
  }
  void TearDown() override { ResetBuiltInMaster(); }

  static Bytes Master() {
    Bytes m(BUILTIN_MASTER_BYTES);
    ReadBuiltInMaster(m.data());
    return m;
  }
};

uint64_t Fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  // Arithmetic wraps at 64 bits. The start value, the multiplier and the order of xor before
  // multiply are all baked into the pinned hashes.
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

Bytes Compress(uint16_t method, const Bytes& in, uint32_t master) {
  using namespace krx::engine;
  Bytes out;
  size_t at = 0;
  CompressStream(
      method,
      [&](uint8_t* b, uint16_t m) -> uint16_t {
        // Hands out at most m bytes and returns 0 once the input is used up, which marks its end.
        size_t n = std::min<size_t>(m, in.size() - at);
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n), b);
        at += n;
        return static_cast<uint16_t>(n);
      },
      [&](const uint8_t* b, uint16_t c) { out.insert(out.end(), b, b + c); }, master);
  return out;
}

// Deterministic stand-ins for the corpus kinds the archiver meets most:
// prose-like text with repeated paragraphs, and a binary mix of code-like
// byte strings, tables, zero padding, noise and copies from far back.
struct Xorshift {
  // Must start nonzero: from zero every shift and xor gives zero again. Equal seeds give equal
  // sequences, which makes the corpora repeatable.
  uint32_t x;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Each draw advances the one generator, so adding, removing or reordering a draw changes the text
// after it and with it the pins.
Bytes TextCorpus(size_t n) {
  Xorshift r{12345};
  static const char* syllables[] = {"ar", "chi", "ve", "str", "eam", "ma", "ster", "win",
                                    "dow", "by", "te", "co", "py", "len", "gth", "in",
                                    "ter", "al", "on", "e", "re", "ad", "de", "pro"};
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    const int parts = 1 + static_cast<int>(r.Next() % 3);
    for (int k = 0; k < parts; ++k) w += syllables[r.Next() % 24];
    words.push_back(w);
  }
  std::string text;
  std::vector<std::string> paragraphs;
  while (text.size() < n) {
    // The empty test comes first and short-circuits, so the first pass makes no draw here. Later
    // passes repeat an earlier paragraph about one time in eight.
    if (!paragraphs.empty() && r.Next() % 8 == 0) {
      text += paragraphs[r.Next() % paragraphs.size()];  // a paragraph again
      continue;
    }
    std::string para;
    size_t column = 0;
    const int sentences = 2 + static_cast<int>(r.Next() % 5);
    for (int s = 0; s < sentences; ++s) {
      const int count = 4 + static_cast<int>(r.Next() % 12);
      for (int k = 0; k < count; ++k) {
        // Low ranks far more often than high ones.
        const uint32_t a = r.Next() % 300, b = r.Next() % 300;
        // The smaller of two draws favours low ranks: word 0 comes up with chance 599 in 90,000,
        // word 299 with 1 in 90,000.
        std::string w = words[std::min(a, b)];
        if (k == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        // Comes after the capital letter is set, so a number can replace the first word of a
        // sentence too.
        if (r.Next() % 40 == 0) w = std::to_string(r.Next() % 100000);
        w += k + 1 == count ? ". " : (r.Next() % 9 == 0 ? ", " : " ");
        // The count includes the trailing blank: at column 68 a five-character piece would reach
        // 73, so it starts a new line.
        if (column + w.size() > 72) {
          para += "\r\n";
          column = 0;
        }
        para += w;
        column += w.size();
      }
    }
    para += "\r\n\r\n";
    paragraphs.push_back(para);
    text += para;
  }
  // The last paragraph usually overshoots, so the text is cut to exactly n bytes, even within a
  // word.
  text.resize(n);
  return Bytes(text.begin(), text.end());
}

Bytes BinaryCorpus(size_t n) {
  Xorshift r{777};
  Bytes ops[64];
  for (auto& op : ops) {
    const size_t len = 1 + r.Next() % 6;
    for (size_t k = 0; k < len; ++k) op.push_back(static_cast<uint8_t>(r.Next()));
  }
  Bytes b;
  while (b.size() < n) {
    switch (r.Next() % 6) {
      case 0:
      case 1:  // code: byte strings with small immediates
        for (int k = 0; k < 400; ++k) {
          // The two draws may be evaluated in either order, but the minimum is the same, so the
          // corpus does not depend on the compiler.
          const Bytes& op = ops[std::min(r.Next() % 64, r.Next() % 64)];
          b.insert(b.end(), op.begin(), op.end());
          if (r.Next() % 3 == 0) b.push_back(static_cast<uint8_t>(r.Next() % 16));
        }
        break;
      case 2: {  // a table of growing little-endian words
        // Starts below 4096 and grows by 0 to 63 per entry; 300 entries of four bytes add 1,200
        // bytes. A value of 0x1234 is stored as 34 12 00 00.
        uint32_t v = r.Next() % 4096;
        for (int k = 0; k < 300; ++k) {
          v += r.Next() % 64;
          for (int j = 0; j < 4; ++j) b.push_back(static_cast<uint8_t>(v >> (8 * j)));
        }
        break;
      }
      case 3:  // padding
        b.insert(b.end(), 200 + r.Next() % 1500, uint8_t{0});
        break;
      case 4:  // noise
        // The length, 2,000 to 4,999, is drawn once before the loop; the draws in the body supply
        // the bytes.
        for (uint32_t k = 2000 + r.Next() % 3000; k > 0; --k)
          b.push_back(static_cast<uint8_t>(r.Next()));
        break;
      default:
        // The reach back is at most 69,999 bytes, so at the smallest size allowed, 70,001, from is
        // still 2. A shorter buffer gets nothing and the loop draws another kind.
        if (b.size() > 70000) {  // a copy from near or far back
          const size_t from = b.size() - 1000 - r.Next() % 69000;
          const size_t len = 300 + r.Next() % 3000;
          // A copy can be up to 3,299 bytes long but start only 1,000 back, so it may read bytes
          // it has just appended. Copying one at a time keeps from + k inside the vector.
          for (size_t k = 0; k < len; ++k) b.push_back(b[from + k]);
        }
        break;
    }
  }
  b.resize(n);
  return b;
}

TEST_F(BuiltInTest, BlockUnpacksToThePinnedMaster) {
  Bytes m = Master();
  // Unpack has checked the decompressor's output; this checks the bytes after they have passed
  // through the store.
  EXPECT_EQ(krx::engine::ChecksumOf(m.data(), m.size()), BUILTIN_MASTER_CHECKSUM);
  // The master's bytes are a format constant: archives depend on them.
  EXPECT_EQ(Fnv1a(m), 0xd789d23ea40d6a19ull);
}

TEST_F(BuiltInTest, BlockIsWhatTheCompressorWritesForTheMaster) {
  using namespace krx::engine;
  Bytes m = Master();
  Bytes block;
  size_t at = 0;
  CompressWithParams(
      SearchParams{600, 50, 44, 110},
      [&](uint8_t* b, uint16_t n) -> uint16_t {
        size_t k = std::min<size_t>(n, m.size() - at);
        std::copy(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + k), b);
        at += k;
        return static_cast<uint16_t>(k);
      },
      [&](const uint8_t* b, uint16_t c) { block.insert(block.end(), b, b + c); }, MASTER_NONE);
  EXPECT_EQ(block, Block());
  int blocks = 0;
  LastBlockTokenCounts(&blocks);
  EXPECT_EQ(blocks, 2);
  // Both blocks carry transmitted lengths: block bit 1, then lengths bit 1.
  EXPECT_EQ(block[1] >> 6, 0b11);
}

TEST_F(BuiltInTest, CopyIsServedFromPagesOrTheTemporaryFile) {
  // The pool has not been started here, so KeepCopy has to take the temporary file.
  Bytes fromFile = Master();
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::TEMP_FILE);
  ResetBuiltInMaster();
  krx::services::MemoryStart();
  Bytes fromPages = Master();
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::PAGES);
  EXPECT_EQ(fromPages, fromFile);
  // Pages must be given back before the pool itself is released.
  ResetBuiltInMaster();
  krx::services::MemoryRelease();
}

TEST_F(BuiltInTest, BlockIsReadFromBehindTheProgramImage) {
  Bytes exe(3000, 0x4D);
  size_t offset = exe.size();
  exe.insert(exe.end(), Block().begin(), Block().end());
  // Bytes after the block show that unpacking ends by itself and not at the end of the file. The
  // block starts at offset 3,000.
  exe.insert(exe.end(), 357, 0xEE);
  std::FILE* f = std::fopen("KXTEST.EXE", "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(exe.data(), 1, exe.size(), f);
  std::fclose(f);
  krx::shell::ProgramPath = "KXTEST.EXE";
  krx::shell::Config.masterOffset = static_cast<uint32_t>(offset);
  ResetBuiltInMaster();
  SetBuiltInMasterBlock({});  // an empty block means: read the program file
  Bytes m = Master();
  EXPECT_EQ(krx::engine::ChecksumOf(m.data(), m.size()), BUILTIN_MASTER_CHECKSUM);
  std::remove("KXTEST.EXE");
  krx::shell::ProgramPath = "NOSUCH.EXE";
  // Without this reset the cached copy would be served and the missing program file never noticed.
  ResetBuiltInMaster();
  // The statement runs in a child process, so its exit leaves this test running. The code is
  // FatalError's first argument.
  EXPECT_EXIT(Master(), ::testing::ExitedWithCode(105), "");
}

TEST_F(BuiltInTest, FlippedBitIsFoundAtTheFirstUseOfMasterZero) {
  // Static because the module keeps only a span, which stays set after this test returns.
  static Bytes damaged;
  damaged = Block();
  damaged[damaged.size() / 2] ^= 0x10;
  SetBuiltInMasterBlock(damaged);
  // Master 1 never needs the block.
  Bytes text(5000, 'k');
  EXPECT_FALSE(Compress(krx::engine::METHOD_STANDARD, text, krx::engine::MASTER_NONE).empty());
  EXPECT_EQ(BuiltInMasterCache(), BuiltInCache::NONE);
  // Asking for the built-in master forces the unpacking, where the checks turn the flipped bit
  // into exit code 105.
  EXPECT_EXIT(Compress(krx::engine::METHOD_STANDARD, text, krx::engine::MASTER_BUILTIN),
              ::testing::ExitedWithCode(105), "");
}

// The compressed bytes of every level, with and without the built-in
// master, are pinned: archives written before and after a change of the
// compressor must be the same. The values were printed by this test
// (KRX_PRINT_PINS=1) from the compressor as of commit 77f9491.
TEST_F(BuiltInTest, EveryMethodWritesThePinnedStreams) {
  using namespace krx::engine;
  struct Pin {
    const char* input;
    uint16_t method;
    uint32_t master;
    bool superOptimizing;
    size_t size;
    uint64_t hash;
  };
  // In the master column 0 is the built-in master and 1 is none. The super setting leaves the text
  // results unchanged but alters the binary ones: 119,366 bytes become 119,410.
  static const Pin pins[] = {
{"text", 1, 0, false, 71536, 0x91ba53dcd03400a3ull},
{"text", 2, 0, false, 66464, 0x41bb42ba27f528fcull},
{"text", 3, 0, false, 60452, 0x02da5f88e8c52e89ull},
{"text", 4, 0, false, 57370, 0x32074feed0da1f6full},
{"text", 5, 0, false, 57100, 0x990583f806565cceull},
{"text", 5, 0, true, 57100, 0x990583f806565cceull},
{"text", 1, 1, false, 71486, 0xde2191d9f621c039ull},
{"text", 2, 1, false, 66414, 0xd0924e4ec89a0f86ull},
{"text", 3, 1, false, 60442, 0x20973f8939c62b53ull},
{"text", 4, 1, false, 57364, 0xf12cdaa590fdfbd1ull},
{"text", 5, 1, false, 57090, 0x378eb85b9c404c74ull},
{"text", 5, 1, true, 57090, 0x378eb85b9c404c74ull},
{"text", 31, 1, false, 77916, 0x2ed378c600877c5cull},
{"text", 41, 0, false, 77766, 0x6ce59cb87895174dull},
{"binary", 1, 0, false, 121798, 0x84f3f077ac821975ull},
{"binary", 2, 0, false, 121458, 0xaf34086f3dad74b4ull},
{"binary", 3, 0, false, 119914, 0x03462ba67ddec047ull},
{"binary", 4, 0, false, 119506, 0x1b086ec791ef43d4ull},
{"binary", 5, 0, false, 119366, 0x7d582d1bf17448c8ull},
{"binary", 5, 0, true, 119410, 0x3318699d726508fcull},
{"binary", 1, 1, false, 121774, 0x53a25c7df68ca3f1ull},
{"binary", 2, 1, false, 121436, 0x3ac2fcb20802af8dull},
{"binary", 3, 1, false, 119886, 0x4a733283b4ee41d0ull},
{"binary", 4, 1, false, 119486, 0x013ac9c6eb334661ull},
{"binary", 5, 1, false, 119326, 0x12ea9f80628bd6c7ull},
{"binary", 5, 1, true, 119380, 0xb622ff74827928a1ull},
{"binary", 31, 1, false, 143860, 0xd5f833f26423cee1ull},
{"binary", 41, 0, false, 143596, 0xdc206d36c8ea85faull},
  };
  const Bytes text = TextCorpus(200000);
  const Bytes binary = BinaryCorpus(200000);
  // Any value turns printing on, even an empty one. The rows come out in the table's own form, and
  // the comparisons still run.
  const bool print = std::getenv("KRX_PRINT_PINS") != nullptr;
  for (const Pin& p : pins) {
    SCOPED_TRACE(::testing::Message() << p.input << " method " << p.method << " master "
                                      << p.master << (p.superOptimizing ? " super" : ""));
    SetSuperOptimizing(p.superOptimizing);
    const Bytes& in = std::string_view(p.input) == "text" ? text : binary;
    const Bytes out = Compress(p.method, in, p.master);
    // The setting outlasts the call, so it is switched off before the next row or test.
    SetSuperOptimizing(false);
    if (print)
      std::printf("      {\"%s\", %u, %u, %s, %zu, 0x%016llxull},\n", p.input, p.method, p.master,
                  p.superOptimizing ? "true" : "false", out.size(),
                  static_cast<unsigned long long>(Fnv1a(out)));
    // Expectations that do not stop the test let one run report every row that differs.
    EXPECT_EQ(out.size(), p.size);
    EXPECT_EQ(Fnv1a(out), p.hash);
  }
}

}  // namespace
}  // namespace krx::profiles
