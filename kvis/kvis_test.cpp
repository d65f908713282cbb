/*
 * Tests kvis at two levels. The first group calls the name check, the settings parser, the manual
 * search and the built-in reader directly. The KvisProgram group starts the real program through
 * RunKvis and looks for phrases in its joined output, so changing a message in kvis.cpp can break
 * it. Tests that touch files work in scratch directories and remove them at the end.
 */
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
  // The trace names the row in a failure message. The parts are compared only for accepted names,
  // so what a refused name leaves in them is not fixed here.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> parts;
    EXPECT_EQ(SafeEntryParts(r.name, &parts), r.ok);
    if (r.ok) {
      EXPECT_EQ(parts, r.parts);
    }
  }
}

// The empty ARJ entry replaces the default command and so selects the built-in reader, while
// PRINT, which the text does not mention, keeps its default. The line without '=' must not disturb
// the entries before it.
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
  // One word a line reads as a list of files to make to a lenient reader.
  std::ofstream(dir + "/note.txt") << "words\nmore\n";
  fs::create_directory(dir + "/out");
  const ExpandResult r = ExpandBuiltIn(dir + "/note.txt", dir + "/out");
  // The reader may either reject the text or accept it as an archive without entries; both pass as
  // long as nothing is written.
  EXPECT_FALSE(r.readable && r.written > 0);
  EXPECT_TRUE(fs::is_empty(dir + "/out"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace krx::kvis

namespace krx::kvis {
namespace {

// kvis as a process in its own scratch folder: its output with the error
// output joined.
std::string RunKvis(const std::string& args, const std::string& env = "KVIS_SETTINGS=/nonexistent") {
  const std::string dir = platform::MakeScratchDir("kvisrun");
  if (dir.empty()) return {};
  std::string out;
  // KRX_KVIS_PATH has to be absolute, as the shell changes directory before starting it. Output
  // goes to a pipe, so kvis sees no terminal and starts no pager, and input from /dev/null ends at
  // once. The default env names a settings file that does not exist, which keeps the user's own
  // settings out of the result.
  const std::string line =
      "cd '" + dir + "' && env " + env + " " KRX_KVIS_PATH " " + args + " 2>&1 </dev/null";
  if (FILE* p = popen(line.c_str(), "r")) {
    char buf[4096];
    // Reads to the end of the output before pclose, so the program is not cut off while still
    // writing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// rfind at position 0 tests for a prefix: the output must begin with the line found, not merely
// contain it. Without words it starts at the top of the manual.
TEST(KvisProgram, ManualStartsAtTheSearchWordsWithoutATerminal) {
  const std::string out = RunKvis("-M K_MANUAL.TXT CONVERSION");
  EXPECT_EQ(out.rfind("CONVERSION", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(RunKvis("-M K_MANUAL.TXT").find("=== KVIS(1)"), std::string::npos);
}

TEST(KvisProgram, HelpersSayWhatIsMissing) {
  EXPECT_NE(RunKvis("-I VIRUS-SCAN").find("no virus scanner is configured"), std::string::npos);
  // With this PATH the default lpr cannot be found, whatever is installed on the machine.
  EXPECT_NE(RunKvis("-I PRINT-FILE X.TXT", "KVIS_SETTINGS=/nonexistent PATH=/nonexistent")
                .find("cannot print X.TXT"),
            std::string::npos);
  EXPECT_NE(RunKvis("-S").find("[EXPANDERS]"), std::string::npos);
}

TEST(KvisProgram, ExpandNamesTheArchivesItCannotRead) {
  const std::string dir = platform::MakeScratchDir("kvisprog");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/NOTE.TXT") << "words\n";
  // The archive's full path is needed, as RunKvis works in another scratch folder.
  const std::string out = RunKvis("-H EXPANDERS " + dir + "/NOTE.TXT");
  EXPECT_NE(out.find("could not read the archive " + dir + "/NOTE.TXT"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace krx::kvis
