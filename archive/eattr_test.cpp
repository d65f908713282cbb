/*
 * Runs StoreEaTag and RestoreEas against real files and directories, using the host's extended
 * attributes as the reference. The tests set or read attributes through the host calls, pass bare
 * names to the code under test, and capture standard output to check its messages. Failures come
 * from an armed platform fault and from a block that cannot be decoded.
 */
#include "archive/eattr.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>

#include "archive/archive_fixture.h"
#include "platform/eattr.h"
#include "platform/fault.h"

namespace krx::archive {
namespace {

class EattrTest : public ArchiveFixture {
 protected:
  // Returns the full host path for the xattr calls; the archive functions are given the bare name
  // of the same file.
  std::string Touch(const std::string& name) {
    WriteBytes(dir_ + "/" + name, Bytes{1, 2, 3});
    return dir_ + "/" + name;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on without the
  // attribute.
  static void Set(const std::string& host, const char* name, std::string_view value) {
    ASSERT_EQ(setxattr(host.c_str(), name, value.data(), value.size(), 0), 0);
  }
  static std::string Get(const std::string& host, const char* name) {
    char buf[64];
    const ssize_t n = getxattr(host.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(EattrTest, StoredOnlyWhenSwitchedOnAndPresent) {
  const std::string host = Touch("WITH.TXT");
  Set(host, "user.origin", "camera");
  Touch("WITHOUT.TXT");
  VmAddr tags = VM_NULL;

  shell::Config.storeOs2Eas = 0;
  EXPECT_FALSE(StoreEaTag(tags, "WITH.TXT", true));
  EXPECT_TRUE(services::VmIsNull(tags));

  shell::Config.storeOs2Eas = 1;
  // With the setting on, a file without attributes still gets no tag, which separates this case
  // from the switched-off one above.
  EXPECT_FALSE(StoreEaTag(tags, "WITHOUT.TXT", true));
  EXPECT_TRUE(services::VmIsNull(tags));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StoreEaTag(tags, "WITH.TXT", true));
  ASSERT_TRUE(StoreEaTag(tags, "WITH.TXT", true));  // an update replaces the tag
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[stored OS/2 EA]"), std::string::npos);
  EXPECT_EQ(TagCount(tags), 1u);
  const auto list = platform::DecodeEaBlock(TagData(FindTag(tags, TAG_OS2_EA)));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (platform::EaList{{"user.origin", Bytes{'c', 'a', 'm', 'e', 'r', 'a'}}}));
  FreeTagList(tags);
}

TEST_F(EattrTest, RestoredOnFilesAndDirectories) {
  const std::string file = Touch("OUT.TXT");
  std::filesystem::create_directory(dir_ + "/OUTDIR");
  VmAddr tags = VM_NULL;
  AddTag(tags, TAG_OS2_EA, *platform::EncodeEaBlock({{"user.k", Bytes{'v'}}}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(RestoreEas(tags, "OUT.TXT", true));
  EXPECT_TRUE(RestoreEas(tags, "OUTDIR", false));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[OS/2 EA extracted]"), std::string::npos);
  EXPECT_EQ(Get(file, "user.k"), "v");
  EXPECT_EQ(Get(dir_ + "/OUTDIR", "user.k"), "v");
  FreeTagList(tags);
  EXPECT_FALSE(RestoreEas(tags, "OUT.TXT", true));  // no tag: nothing to do
}

TEST_F(EattrTest, FailureIsError75AndABadBlockIsDamage) {
  const std::string file = Touch("OUT.TXT");
  std::filesystem::create_directory(dir_ + "/OUTDIR");
  VmAddr tags = VM_NULL;
  AddTag(tags, TAG_OS2_EA, *platform::EncodeEaBlock({{"user.k", Bytes{'v'}}}));

  // The fault has to hold for both calls below, since the file and the directory are each expected
  // to fail.
  platform::ArmFault(platform::FaultKind::SetAttr, 1, EACCES, true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RestoreEas(tags, "OUT.TXT", true));
  EXPECT_FALSE(RestoreEas(tags, "OUTDIR", false));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed to set OS/2 extended attribute"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to set OS/2 extended attribute for OUTDIR"), std::string::npos) << out;
  EXPECT_EQ(out.find("EA extracted"), std::string::npos);
  // Cleared before the bad block is tried, so that the next failure comes from the block itself
  // and not from the armed fault.
  platform::ClearFaults();
  FreeTagList(tags);

  AddTag(tags, TAG_OS2_EA, Bytes{'K', 'X', 'E', 'A', 6, 'u', 's', 'e', 'r', '.', 'k', 200, 0, 0, 0});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RestoreEas(tags, "OUT.TXT", true));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("file is damaged"), std::string::npos);
  // The refused block must leave the file untouched, with no attribute set before the damage was
  // noticed.
  EXPECT_EQ(Get(file, "user.k"), "<none>");
  FreeTagList(tags);
}

}  // namespace
}  // namespace krx::archive
