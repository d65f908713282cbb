/*
 * Encodes a sample record, decodes it again and pins parts of the byte layout, so that a change of
 * the stored format shows up here. Data that is cut short, carries another layout number or holds
 * an impossible time must be refused, while extra bytes at the end are let through.
 */
#include "archive/hostmeta.h"

#include <gtest/gtest.h>

namespace krx::archive {
namespace {

platform::HostMeta Sample() {
  platform::HostMeta m;
  // Set-uid on top of 755 makes 0x9ED instead of 0x1ED, so losing the special bit shows in the
  // second mode byte.
  m.mode = 04755;
  m.mtimeSec = -86400;  // before the epoch, and before 1980
  m.mtimeNsec = 999999999;
  m.uid = 1000;
  m.gid = 100;
  m.owner = "ann";
  m.group = "users";
  return m;
}

TEST(HostModeTag, RoundTripsWithItsLayoutPinned) {
  const std::vector<uint8_t> data = EncodeHostMode(Sample());
  // The names add just their letters, 3 and 5, without a NUL, so their lengths have to come from
  // the fixed part.
  ASSERT_EQ(data.size(), HOST_MODE_FIXED_BYTES + 3 + 5);
  EXPECT_EQ(data[0], HOST_MODE_LAYOUT);
  EXPECT_EQ(data[1], 0xED);  // 04755, little-endian
  EXPECT_EQ(data[2], 0x09);
  const std::optional<platform::HostMeta> back = DecodeHostMode(data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mode, 04755u);
  EXPECT_EQ(back->mtimeSec, -86400);
  EXPECT_EQ(back->mtimeNsec, 999999999u);
  EXPECT_EQ(back->uid, 1000u);
  EXPECT_EQ(back->gid, 100u);
  EXPECT_EQ(back->owner, "ann");
  EXPECT_EQ(back->group, "users");
  // A host without names for the ids.
  platform::HostMeta bare = Sample();
  bare.owner.clear();
  bare.group.clear();
  const std::vector<uint8_t> bareData = EncodeHostMode(bare);
  EXPECT_EQ(bareData.size(), HOST_MODE_FIXED_BYTES);
  ASSERT_TRUE(DecodeHostMode(bareData));
  EXPECT_EQ(DecodeHostMode(bareData)->uid, 1000u);
}

TEST(HostModeTag, EveryTruncationAndABadLayoutOrTimeIsRefused) {
  const std::vector<uint8_t> data = EncodeHostMode(Sample());
  // Cuts inside the names count too: a shortened group name must not pass for a whole one.
  for (size_t n = 0; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeHostMode(std::span(data.data(), n)));
  }
  std::vector<uint8_t> bad = data;
  bad[0] = 2;
  EXPECT_FALSE(DecodeHostMode(bad));
  bad = data;
  bad[16] = 0xFF;  // nanoseconds above a second
  EXPECT_FALSE(DecodeHostMode(bad));
  bad = data;
  bad.push_back(7);  // later layouts may add fields
  EXPECT_TRUE(DecodeHostMode(bad));
}

}  // namespace
}  // namespace krx::archive
