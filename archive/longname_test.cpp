/*
 * Tests the name rules and the tag data on plain values first, then storing and restoring with
 * real files in the fixture's directory. The file tests reuse one tag list and free it between
 * cases, so that FindTag cannot meet the tag of an earlier case.
 */
#include "archive/longname.h"

#include <gtest/gtest.h>

#include "archive/archive_fixture.h"
#include "platform/longname.h"

namespace krx::archive {
namespace {

TEST(LongNameRules, OnlySingleSafeComponentsAreAccepted) {
  // The row with the NUL gives its length explicitly; made from the bare literal, the view would
  // end after "a" and the name would count as accepted.
  const struct {
    std::string_view name;
    bool safe;
  } rows[] = {
      {"report final.txt", true}, {"readme.txt", true}, {"...", true}, {".hidden", true},
      {"", false},                {".", false},         {"..", false}, {"../evil", false},
      {"a/b", false},             {"a\\b", true},      {"C:evil", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_EQ(SafeLongName(r.name), r.safe);
  }
}

TEST(LongNameRules, TagDataIsTheNameNulPadded) {
  const auto data = LongNameTagData("a long name.txt");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), LONG_NAME_TAG_BYTES);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data())), "a long name.txt");
  EXPECT_EQ(LongNameFromTagData(*data), "a long name.txt");
  // 270 letters and the NUL need 271 bytes, one more than the tag has.
  EXPECT_FALSE(LongNameTagData(std::string(LONG_NAME_TAG_BYTES, 'x')));
  // Stored by another writer: shorter data, still NUL terminated.
  EXPECT_EQ(LongNameFromTagData({'x', '.', 'c', 0}), "x.c");
  EXPECT_FALSE(LongNameFromTagData({'x', '.', 'c'}));        // no NUL
  // Reading stops at the first NUL, so the x behind it does not turn ".." into another name.
  EXPECT_FALSE(LongNameFromTagData({'.', '.', 0, 'x', 0}));  // ".."
  EXPECT_FALSE(LongNameFromTagData({'/', 'e', 't', 'c', 0}));
}

class LongNameTest : public ArchiveFixture {
 protected:
  void Touch(const std::string& hostName) { WriteBytes(dir_ + "/" + hostName, Bytes{1, 2, 3}); }
};

TEST_F(LongNameTest, StoredForLongAndCaseOnlyNamesAndNotForPlainOnes) {
  Touch("Report-Final.txt");
  Touch("readme.txt");
  Touch("PLAIN.TXT");
  // The long file is reached by its 8.3 alias, as the DOS path given to StoreLongNameTag.
  const std::string alias = platform::AliasCandidate("Report-Final.txt");
  VmAddr tags = VM_NULL;
  ASSERT_TRUE(StoreLongNameTag(tags, alias.c_str(), true));
  EXPECT_EQ(LongNameFromTagData(TagData(FindTag(tags, TAG_LONG_NAME))), "Report-Final.txt");
  FreeTagList(tags);
  // The host name differs from the DOS name only in case, which is enough for a tag.
  ASSERT_TRUE(StoreLongNameTag(tags, "README.TXT", true));
  EXPECT_EQ(LongNameFromTagData(TagData(FindTag(tags, TAG_LONG_NAME))), "readme.txt");
  FreeTagList(tags);
  EXPECT_FALSE(StoreLongNameTag(tags, "PLAIN.TXT", true));
  ArchiveOptions.longNames = false;
  EXPECT_FALSE(StoreLongNameTag(tags, "README.TXT", true));
  // The list was freed before the two refused calls, so a null head shows that neither of them
  // added a tag.
  EXPECT_TRUE(services::VmIsNull(tags));
}

TEST_F(LongNameTest, ExtractionGivesTheHostNameBackAndRefusesUnsafeOnes) {
  Touch("SHORT.TXT");
  VmAddr tags = VM_NULL;
  AddTag(tags, TAG_LONG_NAME, *LongNameTagData("short but Long.txt"));
  RestoreLongName(tags, "SHORT.TXT");
  EXPECT_TRUE(Exists("short but Long.txt"));
  EXPECT_FALSE(Exists("SHORT.TXT"));
  FreeTagList(tags);

  Touch("VICTIM.TXT");
  for (const char* evil : {"../escaped.txt", "sub/inner.txt", "..", "C:x"}) {
    SCOPED_TRACE(evil);
    // The + 1 takes the NUL along, so the refusal is due to the name itself and not to a missing
    // end.
    std::vector<uint8_t> data(evil, evil + std::strlen(evil) + 1);
    AddTag(tags, TAG_LONG_NAME, data);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RestoreLongName(tags, "VICTIM.TXT"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("file is damaged"), std::string::npos);
    // The refused name must leave the file in place under its 8.3 name.
    EXPECT_TRUE(Exists("VICTIM.TXT"));
    FreeTagList(tags);
  }
  // Looks one level above the fixture's directory, where the first name of the list would have put
  // the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../escaped.txt"));
}

}  // namespace
}  // namespace krx::archive
