#include "base/inifile.h"

#include <gtest/gtest.h>

namespace krx::shell {
namespace {

const char* const SAMPLE =
    "; settings of kx\r\n"
    "[krx-general-options]\r\n"
    "   compression = tight\r\n"
    "   ; VIDEO = MONO\r\n"
    "\tOPERATION=INCREMENTAL\t\r\n"
    "[KRX-SYSTEM-OPTIONS]\n"
    "VIDEO, SWAPPING = OFF\n"
    "LOGFILE = C:\\K.LOG\n"
    "a note without an equals sign\n"
    "[VARIOUS]\n"
    "TEMPORARY-FILES = C:\\TMP";

TEST(IniLookup, KeysSectionsAndValues) {
  auto lines = IniSplitLines(SAMPLE);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"KRX-GENERAL-OPTIONS", "COMPRESSION", "tight"},
      {"krx-general-options", "operation", "INCREMENTAL"},
      {"KRX-SYSTEM-OPTIONS", "VIDEO", "OFF"},
      {"KRX-SYSTEM-OPTIONS", "SWAPPING", "OFF"},
      {"KRX-SYSTEM-OPTIONS", "LOGFILE", "C:\\K.LOG"},
      {"VARIOUS", "TEMPORARY-FILES", "C:\\TMP"},
      {"KRX-GENERAL-OPTIONS", "VIDEO", ""},      // only in a comment there
      {"KRX-SYSTEM-OPTIONS", "COMPRESSION", ""}, // other section
      {"KRX-SYSTEM-OPTIONS", "LOG", ""},         // a prefix is not the key
      {"NO-SUCH-SECTION", "VIDEO", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(IniLookup(lines, c.section, c.key), c.value);
  }
}

TEST(IniAssign, ExistingKeyKeepsItsLineUpToTheValue) {
  auto lines = IniSplitLines(SAMPLE);
  IniAssign(lines, "KRX-GENERAL-OPTIONS", "COMPRESSION", "FAST");
  IniAssign(lines, "KRX-GENERAL-OPTIONS", "OPERATION", "BASIC");
  std::string text = IniJoinLines(lines);
  EXPECT_NE(text.find("   compression = FAST\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tOPERATION=BASIC\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   ; VIDEO = MONO\r\n"), std::string::npos) << "comments stay";
  EXPECT_NE(text.find("a note without an equals sign\n"), std::string::npos);
}

TEST(IniAssign, NewKeysGoAtTheEndOfTheirSectionAndNewSectionsAtTheEnd) {
  auto lines = IniSplitLines(SAMPLE);
  IniAssign(lines, "KRX-GENERAL-OPTIONS", "RELIABILITY", "CHECK");
  IniAssign(lines, "VARIOUS", "EXTRA", "1");
  IniAssign(lines, "NEW-SECTION", "KEY", "V");
  // The file's first line ends in CR LF, so the new lines do too.
  EXPECT_EQ(IniJoinLines(lines),
            "; settings of kx\r\n"
            "[krx-general-options]\r\n"
            "   compression = tight\r\n"
            "   ; VIDEO = MONO\r\n"
            "\tOPERATION=INCREMENTAL\t\r\n"
            "   RELIABILITY = CHECK\r\n"
            "[KRX-SYSTEM-OPTIONS]\n"
            "VIDEO, SWAPPING = OFF\n"
            "LOGFILE = C:\\K.LOG\n"
            "a note without an equals sign\n"
            "[VARIOUS]\n"
            "TEMPORARY-FILES = C:\\TMP\r\n"
            "   EXTRA = 1\r\n"
            "[NEW-SECTION]\r\n"
            "   KEY = V\r\n");
  std::vector<std::string> fresh;
  IniAssign(fresh, "S", "K", "V");
  EXPECT_EQ(IniJoinLines(fresh), "[S]\n   K = V\n") << "the written form";
}

TEST(IniAssign, ASharedLineIsEditedInPlaceForAllItsKeys) {
  auto lines = IniSplitLines(SAMPLE);
  const auto before = lines.size();
  IniAssign(lines, "KRX-SYSTEM-OPTIONS", "SWAPPING", "ON");
  EXPECT_EQ(lines.size(), before);
  EXPECT_EQ(IniLookup(lines, "KRX-SYSTEM-OPTIONS", "SWAPPING"), "ON");
  EXPECT_EQ(IniLookup(lines, "KRX-SYSTEM-OPTIONS", "VIDEO"), "ON");
  EXPECT_NE(IniJoinLines(lines).find("VIDEO, SWAPPING = ON\n"), std::string::npos) << IniJoinLines(lines);
}

TEST(IniSplitLines, LongLinesAreCutAndRoundTrip) {
  std::string text = std::string(600, 'x') + "\nshort\n";
  auto lines = IniSplitLines(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), INI_LINE_MAX);
  EXPECT_EQ(IniJoinLines(lines), text);
}

}  // namespace
}  // namespace krx::shell
