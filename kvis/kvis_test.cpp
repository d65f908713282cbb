#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvis/expand.h"
#include "kvis/kvis.h"
#include "kvis/settings.h"
#include "platform/scratch_dir.h"

namespace krx::kvis {
namespace {

TEST(SafeEntryParts, KeepsNamesBelowTheFolderOnly) {
  struct Row {
    const char* name;
    bool ok;
    std::vector<std::string> parts;
  } rows[] = {
      {"a/b.txt", true, {"a", "b.txt"}},
      {"./a//b.txt", true, {"a", "b.txt"}},
      {"DOS\\PATH\\F.TXT", true, {"DOS", "PATH", "F.TXT"}},
      {"dir/", true, {"dir"}},
      {"a long name.txt", true, {"a long name.txt"}},
      {"../x", false, {}},
      {"a/../../x", false, {}},
      {"a\\..\\x", false, {}},
      {"/etc/x", false, {}},
      {"\\etc\\x", false, {}},
      {"C:x", false, {}},
      {"./", false, {}},
      {"", false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> parts;
    EXPECT_EQ(SafeEntryParts(r.name, &parts), r.ok);
    if (r.ok) {
      EXPECT_EQ(parts, r.parts);
    }
  }
}

TEST(Settings, FileOverridesDefaultsAndEmptySwitchesOff) {
  const Settings s = ParseSettings(
      "; mine\n[expanders]\n.lzh = lha xq %a\nARJ =\n[Helpers]\nVIRUS-SCAN = scan .\nbad line\n");
  EXPECT_EQ(ExpanderFor(s, ".LZH"), "lha xq %a");
  EXPECT_EQ(ExpanderFor(s, "arj"), BUILT_IN);
  EXPECT_EQ(ExpanderFor(s, "ZIP"), BUILT_IN);
  EXPECT_EQ(Helper(s, "virus-scan"), "scan .");
  EXPECT_EQ(Helper(s, "PRINT"), "lpr %f");
  EXPECT_EQ(ExpanderFor(ParseSettings({}), "ARJ"), "arj x -y %a");
}

TEST(Manual, SearchFindsTheFirstLineWithAllWords) {
  EXPECT_EQ(ManualLineOf("one\ntwo Words\nthree words two\n", {"words", "THREE"}), 2u);
  EXPECT_EQ(ManualLineOf("one\ntwo\n", {"absent"}), 0u);
  EXPECT_NE(ManualText().find("kx"), std::string_view::npos);
}

TEST(ExpandBuiltIn, UnreadableInputWritesNothing) {
  namespace fs = std::filesystem;
  const std::string dir = platform::MakeScratchDir("kvisexp");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/note.txt") << "plain words, no archive\n";
  fs::create_directory(dir + "/out");
  const ExpandResult r = ExpandBuiltIn(dir + "/note.txt", dir + "/out");
  EXPECT_FALSE(r.readable && r.written > 0);
  EXPECT_TRUE(fs::is_empty(dir + "/out"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace krx::kvis
