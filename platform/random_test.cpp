#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace krx::platform {
namespace {

TEST(RandomBytes, FillsLargeBuffersAndDrawsDiffer) {
  // More than one draw of the host source, and two buffers that must differ.
  std::vector<uint8_t> a(1000), b(1000);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  // The tail past the first 256 bytes is filled too.
  std::vector<uint8_t> zeros(744, 0);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 256, a.end()), zeros);
  std::array<uint8_t, 0> none;
  EXPECT_TRUE(RandomBytes(none));
}

}  // namespace
}  // namespace krx::platform
