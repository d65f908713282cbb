#include "sea/krxsea.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.h"

namespace krx::sea {
namespace {

TEST(KrxseaArgumentsTest, VolumeSizes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"720", true, {737280}},
      {"1457664", true, {1457664}},  // above 32768: bytes
      {"10", true, {32768}},         // at least 32 KB
      {"720,1440", true, {737280, 1474560}},
      {"720,0", true, {737280, 32768}},  // a later 0 is the least size
      {"0", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint32_t> sizes;
    EXPECT_EQ(ParseVolumeSizes(c.text, &sizes), c.ok);
    if (c.ok) {
      EXPECT_EQ(sizes, c.sizes);
    }
  }
  const std::vector<uint32_t> list = {737280, 1474560};
  EXPECT_EQ(VolumeSize(list, 0), 737280u);
  EXPECT_EQ(VolumeSize(list, 1), 1474560u);
  EXPECT_EQ(VolumeSize(list, 7), 1474560u);  // the last size for all further ones
}

TEST(KrxseaArgumentsTest, ArchiveAndOutputNames) {
  struct Case {
    const char* arg;
    const char* archive;
    const char* output;
  } cases[] = {
      {"DEMO", "DEMO.KRX", "DEMO.EXE"},
      {"demo.old", "DEMO.OLD", "DEMO.EXE"},
      {"C:\\A.B\\ARC", "C:\\A.B\\ARC.KRX", "C:\\A.B\\ARC.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(ArchiveArgument(c.arg), c.archive);
    EXPECT_EQ(OutputName(ArchiveArgument(c.arg)), c.output);
  }
}

TEST(KrxseaDumpTest, ExtensionsInOrderOfFirstAppearanceAndErrors) {
  const std::string dump =
      "LIST [\\]\r\n   DIR\r\n      NAME=[SUB]\r\n"
      "   FILE\r\n      NAME=[A.TXT]\r\n      SIZE=6\r\n"
      "   FILE\r\n      NAME=[README]\r\n"
      "LIST [\\SUB\\]\r\n   FILE\r\n      NAME=[B.DOC]\r\n   FILE\r\n      NAME=[C.TXT]\r\n"
      "END\r\n   FILE\r\n      NAME=[AFTER.END]\r\n";
  std::vector<std::string> extensions;
  std::string error;
  ASSERT_TRUE(ParseDumpExtensions(dump, &extensions, &error));
  EXPECT_EQ(extensions, (std::vector<std::string>{"TXT", "", "DOC"}));
  EXPECT_EQ(DumpNameExtension("      NAME=[ARC.TAR.GZ]"), "TAR");
  EXPECT_FALSE(ParseDumpExtensions("LIST [\\]\r\nERROR: cannot read\r\nEND\r\n", &extensions, &error));
  EXPECT_EQ(error, "ERROR: cannot read");
}

TEST(KrxseaBuildMarkTest, TheMarkOfThisBuildIsKnownAndOthersAreNot) {
  EXPECT_TRUE(IsKnownKxBuild(reinterpret_cast<const uint8_t*>(shell::KX_BUILD_MARK.data())));
  const uint8_t other[KX_BUILD_MARK_SIZE] = {'M', 'Z'};
  EXPECT_FALSE(IsKnownKxBuild(other));
}

}  // namespace
}  // namespace krx::sea
