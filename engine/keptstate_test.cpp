// What the engine keeps from one call to the next: the compressor's window
// with its master and hash tables, the decoder's primed window and decode
// tables, and the master generation that guards both.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "engine/testutil.h"
#include "platform/memdrv.h"
#include "services/mem.h"

namespace krx::engine {
namespace {

using namespace krx::engine::testing;

// An input size whose last bytes come within 200 of the built-in test
// master's first position (64,512 - 49,152 = 15,360).
constexpr size_t NEAR_MASTER = 15300;

// Runs each case with and without the memory manager: saved tables in pool
// pages, or a rehash at every new window.
class KeptStateTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TestMasters()[5] = TextLike(4096, 5);
    InstallTestMasters();
    if (GetParam()) {
      platform::SetMemdrvMachine(platform::MemdrvMachine{});
      krx::services::SetMemoryLimits(krx::services::MemoryLimits{});
      krx::services::MemoryStart();
    }
    ReleaseCompressorMemory();
  }
  void TearDown() override {
    ReleaseCompressorMemory();
    if (GetParam()) krx::services::MemoryRelease();
    TestMasters().erase(5);
    InstallTestMasters();
  }
  // A compression from a freshly loaded and hashed master: the window keeps
  // every other byte as the last call left it.
  static Bytes Reloaded(uint16_t method, const Bytes& data, uint32_t master) {
    NoteMasterChange();
    Bytes out = Compress(method, data, master);
    EXPECT_TRUE(LastCompressorStart().masterReloaded);
    return out;
  }
  static Bytes Text(size_t n, uint32_t seed) { return TextLike(n, seed); }
};

TEST_P(KeptStateTest, KeptWindowCodesAsAFreshlyLoadedMaster) {
  struct Case {
    uint16_t method;
    uint32_t master;
  };
  for (Case c : {Case{1, 0}, Case{3, 0}, Case{4, 0}, Case{5, 0}, Case{3, 1}, Case{4, 5},
                 Case{24, 5}, Case{33, 5}, Case{33, 0}}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{700}, size_t{5000}, NEAR_MASTER,
                     size_t{40000}, size_t{70000}}) {
      SCOPED_TRACE(::testing::Message() << "method " << c.method << " master " << c.master
                                        << " bytes " << n);
      const Bytes data = Text(n, static_cast<uint32_t>(n + c.method));
      const Bytes fresh = Reloaded(c.method, data, c.master);
      const Bytes kept = Compress(c.method, data, c.master);
      // A file that ran the ring over the master leaves nothing to keep.
      const bool overran = n >= RING_SIZE - ReadMasterBytes(c.master, nullptr);
      EXPECT_EQ(LastCompressorStart().masterReloaded, overran);
      EXPECT_EQ(kept, fresh);
      EXPECT_EQ(Decompress(c.method, kept, c.master, static_cast<uint32_t>(n)), data);
    }
  }
}

TEST_P(KeptStateTest, FileRunningIntoTheMastersFirstPositionsLeavesTheWindowSound) {
  // A run of 'a' before the master, whose own opening is a run of 'a': the
  // last file's final match reaches 200 bytes past its end, into the
  // master's first positions, which it inserts into the chains again.
  Bytes master(600, 'a');
  const Bytes text = Text(3496, 41);
  master.insert(master.end(), text.begin(), text.end());
  TestMasters()[5] = master;
  NoteMasterChange();
  const size_t masterStart = RING_SIZE - master.size();
  for (uint16_t method : {uint16_t{3}, uint16_t{5}}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "method " << method << " seed " << seed);
      Bytes next = Text(2000, seed);
      next.insert(next.end(), 300 + seed * 50, 'a');
      next.insert(next.end(), master.begin(), master.begin() + 1500);
      auto lead = [&] {
        Compress(method, Bytes(masterStart - 1, 'a'), 5);  // the bytes before the master
        Compress(method, Bytes(masterStart - 60, 'a'), 5);
      };
      lead();
      const Bytes kept = Compress(method, next, 5);
      EXPECT_FALSE(LastCompressorStart().masterReloaded);
      EXPECT_EQ(LastCompressorStart().tablesRestored, GetParam());
      lead();
      EXPECT_EQ(kept, Reloaded(method, next, 5));
      EXPECT_EQ(Decompress(method, kept, 5, static_cast<uint32_t>(next.size())), next);
    }
  }
}

TEST_P(KeptStateTest, EveryChangeBetweenCallsLoadsTheMasterAgain) {
  struct Change {
    const char* what;
    void (*apply)();
  };
  const Change changes[] = {
      {"master rebuilt under its key",
       [] {
         TestMasters()[5] = TextLike(4096, 77);
         NoteMasterChange();
       }},
      {"master source installed", [] { InstallTestMasters(); }},
      {"window lent and written over",
       [] {
         LendCompressorWindow();
         krx::services::WorkBuffer wb = krx::services::GetWorkBuffer();
         std::memset(wb.data, 0xEE, wb.size);
         krx::services::ReleaseWorkBuffer();
         EndLendCompressorWindow();
       }},
      {"window lent, taken back by the next call", [] { LendCompressorWindow(); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    TestMasters()[5] = TextLike(4096, 5);
    NoteMasterChange();
    const Bytes data = Text(3000, 9);
    Compress(4, data, 5);
    Compress(4, data, 5);
    ASSERT_FALSE(LastCompressorStart().masterReloaded);
    change.apply();
    const Bytes after = Compress(4, data, 5);
    EXPECT_TRUE(LastCompressorStart().masterReloaded);
    EXPECT_EQ(Decompress(4, after, 5, 3000), data);
    // The stream really uses the master it was given.
    EXPECT_EQ(after, Reloaded(4, data, 5));
  }
}

TEST_P(KeptStateTest, ChangedMasterBytesReachTheCompressorAndTheDecoder) {
  // The master's bytes are the file's: almost all of it is one match.
  const Bytes first = Text(4096, 21), second = Text(4096, 22);
  TestMasters()[5] = first;
  NoteMasterChange();
  const Bytes a = Compress(4, first, 5);
  EXPECT_EQ(Decompress(4, a, 5, 4096), first);
  TestMasters()[5] = second;
  NoteMasterChange();
  const Bytes b = Compress(4, second, 5);
  EXPECT_LT(b.size(), 100u);
  EXPECT_EQ(Decompress(4, b, 5, 4096), second);
  EXPECT_NE(Decompress(4, a, 5, 4096), first);  // the old stream needs the old master
}

// Decoding after other decodes (kept window and tables) gives what a
// freshly primed decoder gives, for sound and for damaged streams.
TEST_P(KeptStateTest, KeptDecoderGivesWhatAFreshOneGives) {
  struct Stream {
    uint16_t method;
    uint32_t master;
    Bytes data;
    Bytes packed;
  };
  std::vector<Stream> streams;
  for (uint32_t master : {0u, 1u, 5u})
    for (uint16_t method : {uint16_t{3}, uint16_t{33}})
      // 16,000 bytes stay below the decoder window's end after the 49,152
      // of master 0; 17,000 come round over it.
      for (size_t n : {size_t{0}, size_t{1}, size_t{700}, size_t{16000}, size_t{17000},
                       size_t{70000}}) {
        Stream s{method, master, Text(n, static_cast<uint32_t>(n * 3 + master)), {}};
        s.packed = Compress(method, s.data, master);
        streams.push_back(std::move(s));
      }
  auto decode = [](const Stream& s, const Bytes& packed) {
    return Decompress(s.method, packed, s.master, static_cast<uint32_t>(s.data.size()));
  };
  // Every stream after every other one.
  for (const Stream& before : streams)
    for (const Stream& s : streams) {
      decode(before, before.packed);
      ASSERT_EQ(decode(s, s.packed), s.data)
          << "after " << before.data.size() << " bytes of master " << before.master;
    }
  // Damaged streams reach bytes no sound stream reaches.
  for (const Stream& s : streams) {
    if (s.packed.size() < 8) continue;
    for (size_t at : {size_t{2}, s.packed.size() / 2, s.packed.size() - 3}) {
      Bytes bad = s.packed;
      bad[at] ^= 0x5A;
      NoteMasterChange();
      const Bytes fresh = decode(s, bad);
      for (const Stream& other : {streams.front(), streams[streams.size() / 2]}) {
        decode(other, other.packed);
        decode(s, bad);
        EXPECT_EQ(decode(s, bad), fresh) << "flip at " << at;
      }
    }
  }
}

TEST_P(KeptStateTest, DecodeNestedInsideAnotherKeepsBothRight) {
  // A write callback that runs a decode of its own, as a consumer of the
  // output might.
  const Bytes inner = Text(5000, 31), outer = Text(40000, 32);
  const Bytes innerPacked = Compress(3, inner, 5);
  const Bytes outerPacked = Compress(3, outer, 0);
  Bytes got;
  int nested = 0;
  MemReader r{&outerPacked};
  DecompressStream(
      3, std::ref(r),
      [&](const uint8_t* b, uint16_t n) {
        got.insert(got.end(), b, b + n);
        EXPECT_EQ(Decompress(3, innerPacked, 5, 5000), inner);
        ++nested;
      },
      0, 40000);
  EXPECT_GT(nested, 0);
  EXPECT_EQ(got, outer);
  EXPECT_EQ(Decompress(3, outerPacked, 0, 40000), outer);
  EXPECT_EQ(Decompress(3, innerPacked, 5, 5000), inner);
}

INSTANTIATE_TEST_SUITE_P(Memory, KeptStateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "PoolPages" : "NoPool";
                         });

}  // namespace
}  // namespace krx::engine
