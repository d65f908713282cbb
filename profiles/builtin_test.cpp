#include "profiles/builtin.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/checksum.h"
#include "engine/compint.h"

namespace krx::profiles {
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;

namespace {

TEST(BuiltInMaster, BlockUnpacksToTheMaster) {
  ResetBuiltInMaster();
  SetBuiltInMasterBlock({BUILTIN_BLOCK, BUILTIN_BLOCK_SIZE});
  std::vector<uint8_t> m(BUILTIN_MASTER_BYTES);
  ReadBuiltInMaster(m.data());
  EXPECT_EQ(krx::engine::ChecksumOf(m.data(), m.size()), BUILTIN_MASTER_CHECKSUM);
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : m) h = (h ^ b) * 1099511628211ull;
  printf("%llx %zu\n", (unsigned long long)h, BUILTIN_BLOCK_SIZE);
}

}  // namespace
}  // namespace krx::profiles
