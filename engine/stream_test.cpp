// Round trips through the compression interface: every method, masters of
// every size, inputs at the window's and the reader's boundaries.
#include <gtest/gtest.h>

#include "engine/compint.h"
#include "engine/lzcomp.h"
#include "engine/testutil.h"

namespace krx::engine {
namespace {

using namespace krx::engine::testing;

// The master source is installed before each test, but the masters sit in one map for the whole
// process, so entries a test adds stay for later tests.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallTestMasters(); }
};

// The ASSERT macros leave only this helper, so after a failed round trip the caller's loops go on
// with the next case.
void ExpectRoundTrip(uint16_t method, const Bytes& input, uint32_t masterId) {
  Bytes stream = Compress(method, input, masterId);
  // Taken before Decompress runs, so the final comparison is against the sum of the plain input.
  uint16_t inSum = ChecksumResult(InputChecksum());
  ASSERT_EQ(InputByteCount(), input.size());
  Bytes back = Decompress(method, stream, masterId);
  ASSERT_EQ(back.size(), input.size()) << "method " << method << " master " << masterId;
  ASSERT_TRUE(back == input) << "method " << method << " master " << masterId;
  EXPECT_EQ(ChecksumResult(OutputChecksum()), inSum);
}

TEST_F(StreamTest, RoundTripsEveryLevelAndMaster) {
  // The decoder's output position starts at the master's size: 32768 is exactly the start of its
  // second half, 62976 lies 30208 bytes into it. Id 1 gets no entry, so the source reports size 0.
  TestMasters()[2] = TextLike(32768, 5);
  TestMasters()[3] = TextLike(62976, 6);
  TestMasters()[4] = RandomBytes(1024, 7);
  for (uint32_t master : {0u, 1u, 2u, 3u, 4u}) {
    for (uint16_t method : {1, 2, 3, 4, 5}) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{511}, size_t{512},
                       size_t{1023}, size_t{1024}, size_t{1025}, size_t{70000}}) {
        SCOPED_TRACE(n);
        ExpectRoundTrip(method, TextLike(n, static_cast<uint32_t>(n + master)), master);
      }
    }
  }
}

TEST_F(StreamTest, RoundTripsLongInputsAcrossManyRingCycles) {
  // Sizes around the ring end, so the last bytes wrap to the ring start.
  for (size_t n : {size_t{64512 - 512 - 1}, size_t{64512 - 512}, size_t{64512 - 300},
                   size_t{64512}, size_t{64512 + 100}, size_t{64512 + 511}, size_t{64512 + 512},
                   size_t{64512 + 513}, size_t{64512 * 2 - 512 + 77}, size_t{300000}}) {
    SCOPED_TRACE(n);
    Bytes data = TextLike(n, static_cast<uint32_t>(n));
    // Mix in random stretches and long runs.
    for (size_t i = 0; i + 5000 < n; i += 17000) {
      // The loop bound keeps the random bytes and the run of 'z' inside data: for n = 64000 the
      // last i is 51000 and its run ends at 55500.
      Bytes r = RandomBytes(3000, static_cast<uint32_t>(i));
      std::copy(r.begin(), r.end(), data.begin() + static_cast<long>(i));
      std::fill(data.begin() + static_cast<long>(i + 3000), data.begin() + static_cast<long>(i + 4500), 'z');
    }
    for (uint16_t method : {1, 3, 4}) ExpectRoundTrip(method, data, 1);
    ExpectRoundTrip(2, data, 0);
  }
}

}  // namespace
}  // namespace krx::engine
