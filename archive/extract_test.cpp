/*
 * Runs selection and the work passes end to end: each test writes small files, packs them into an
 * archive, runs one or more commands on it and compares the files on disk, the counters, the
 * captured text or the names still stored. Settings reach the code through shared globals
 * (commands::Options, commands::Command, ArchiveOptions), so a test sets them just before the
 * command that needs them, and again for the next one. Prompts are answered by keys stuffed
 * beforehand, and disk failures come from armed faults. Tests that rewrite an archive follow a
 * fixed order: open, begin the work, select, process, transfer what stays, close.
 */
#include "archive/extract.h"

#include <gtest/gtest.h>

#include "archive/adding_fixture.h"
#include "platform/fault.h"
#include "platform/longname.h"

namespace krx::archive {
namespace {

// Provides the versioned archive that several tests start from and a view of the marks left by the
// selection pass.
class ExtractTest : public AddingFixture {
 protected:
  // A.TXT in three versions: "v0" (oldest) .. "v2" (current).
  void ThreeVersions() {
    // The dates lie one day apart, so the versions differ in time as well as in contents; time
    // travel needs both to tell them apart. The incremental option is set before every Add rather
    // than once.
    for (int i = 0; i < 3; ++i) {
      WriteFile("A.TXT", "v" + std::to_string(i), T(2000, 1, 1 + i));
      commands::Options.incremental = 1;
      Add("V.KRX", {"A.TXT"});
    }
    // With the source gone, the archive is the only place the three contents can come from.
    fs::remove("A.TXT");
  }
  // Must run between selection and the work pass, while the archive is still open: it reports just
  // the versions whose state is VERSION_SELECTED at that moment, each with the index
  // ForEachVersion gives it.
  std::vector<std::pair<std::string, uint32_t>> SelectedNames() {
    std::vector<std::pair<std::string, uint32_t>> out;
    ForEachVersion([&](VmAddr, VmAddr v, uint32_t index) {
      if (LoadVersion(v).state == VERSION_SELECTED) out.emplace_back(Name11ToText(LoadVersion(v).entry.name), index);
    });
    return out;
  }
};

// Index 0 is the current version and higher numbers are older, so with three versions ";2" is the
// oldest. No suffix means index 0 alone, ";*" takes all three, and ";7", beyond the oldest,
// selects nothing without failing.
TEST_F(ExtractTest, VersionChoiceOfSpecifications) {
  ThreeVersions();
  struct Row {
    const char* spec;
    std::vector<uint32_t> indexes;
  } rows[] = {{"A.TXT", {0}}, {"A.TXT;2", {2}}, {"A.TXT;*", {0, 1, 2}}, {"A.TXT;7", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    OpenAndSelect("V.KRX", {row.spec}, "");
    std::vector<uint32_t> got;
    for (const auto& [name, index] : SelectedNames()) got.push_back(index);
    // The rows list indexes in ascending order; sorting keeps the order of the visit out of the
    // comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, row.indexes);
    CloseArchive();
    NewCommand();
  }
}

TEST_F(ExtractTest, OlderVersionExtractsItsOwnContents) {
  ThreeVersions();
  Extract("V.KRX", "OUT\\", {"A.TXT;2"});
  EXPECT_EQ(ReadFile("OUT/A.TXT"), "v0");
}

TEST_F(ExtractTest, TimeTravelShowsTheArchiveAsItWas) {
  ThreeVersions();  // dated 2000-01-01, -02 and -03
  ArchiveOptions.timeTravel = true;
  // The last two-second step of 2 January, DOS times being that coarse: late enough to include
  // "v1" of that day and still before "v2" of the 3rd.
  ArchiveOptions.travelMoment = platform::HostTimeToDosDateTime(T(2000, 1, 2, 23, 59, 58));
  Extract("V.KRX", "OUT\\");
  EXPECT_EQ(ReadFile("OUT/A.TXT"), "v1");
  // A moment before the oldest version leaves nothing to select, even though ";*" below asks for
  // every version.
  ArchiveOptions.travelMoment = platform::HostTimeToDosDateTime(T(1999, 1, 1));
  fs::remove_all("OUT");
  OpenAndSelect("V.KRX", {"*.*;*"}, "OUT\\");
  EXPECT_EQ(ExtractStats.selectedVersions, 0u);
  CloseArchive();
}

TEST_F(ExtractTest, DoubleReferenceIsRefusedOutsideDeleteMode) {
  // With subdirectories, "*.TXT" from the root and "SUB\A.TXT" both reach
  // SUB\A.TXT.
  WriteFile("SUB/A.TXT", "a");
  commands::Options.subdirectories = 1;
  Add("D.KRX", {"*.*"});
  commands::Options.subdirectories = 1;
  // The statement runs in a child process, so the exit with 120 does not end the test, and the
  // half-done selection leaves no marks in the parent's memory for the delete run that follows.
  EXPECT_EXIT(
      {
        OpenAndSelect("D.KRX", {"*.TXT", "SUB\\A.TXT"}, "OUT\\");
      },
      ::testing::ExitedWithCode(120), "double reference to single file");
  // The same two overlapping patterns again, now in delete mode, where reaching SUB\A.TXT a second
  // time is allowed and must not be counted twice.
  commands::Command.deleteCommand = true;
  commands::Options.subdirectories = 1;
  commands::AddSpecification("*.TXT", true);
  commands::AddSpecification("SUB\\A.TXT", true);
  ASSERT_TRUE(OpenArchiveRewrite("D.KRX"));
  BeginArchiveWork();
  // Without a search or a prompt, delete mode marks the versions deleted during selection itself,
  // so no work pass is needed before TransferUnchanged. The target stays empty because nothing is
  // written to disk.
  for (auto& g : commands::Inclusions.groups) SelectVersions(g, SelectTarget{});
  EXPECT_EQ(ExtractStats.deletedVersions, 1u);
  TransferUnchanged();
  CloseArchive();
  EXPECT_TRUE(Stored("D.KRX").empty());
}

// The overwrite dialogue against an existing OUT/A.TXT holding "old".
TEST_F(ExtractTest, OverwriteDialogueAnswers) {
  WriteFile("A.TXT", "new", T(2003, 3, 3));
  Add("O.KRX");
  // "contents" is what OUT/A.TXT holds afterwards. Appending puts the stored data behind the old,
  // giving "oldnew". Renaming gives the existing file the typed name KEEP and then writes the
  // stored file under the original name, so both survive.
  struct Row {
    const char* name;
    std::vector<int> keys;  // in the order asked
    const char* contents;
    bool renamed;
  } rows[] = {
      {"no", {'N'}, "old", false},
      {"yes", {'Y'}, "new", false},
      {"always", {'A'}, "new", false},
      {"never", {'E'}, "old", false},
      {"append", {'T'}, "oldnew", false},
      {"rename", {'R', 'K', 'E', 'E', 'P', '\r'}, "new", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("OUT");
    WriteFile("OUT/A.TXT", "old", T(1990, 1, 1));
    // The key stuffed last is read first, so the row is pushed backwards: for "rename" the Enter
    // key goes in first and 'R' last, which makes 'R' the first answer read.
    for (auto it = row.keys.rbegin(); it != row.keys.rend(); ++it) shell::StuffKey(*it);
    Capture out;
    Extract("O.KRX", "OUT\\");
    out.Stop();
    EXPECT_EQ(ReadFile("OUT/A.TXT"), row.contents);
    EXPECT_EQ(fs::exists("OUT/KEEP"), row.renamed);
    if (row.renamed) {
      EXPECT_EQ(ReadFile("OUT/KEEP"), "old");
    }
    // Whenever stored data was written, the stored time must follow, and that includes the
    // appended file, which is only partly new.
    if (std::string(row.contents) != "old") {
      uint32_t t = 0;
      platform::DosGetPathTime("OUT\\A.TXT", &t);
      EXPECT_EQ(t, platform::HostTimeToDosDateTime(T(2003, 3, 3)));
    }
  }
}

TEST_F(ExtractTest, AlwaysAndNeverHoldForTheRestOfTheCommand) {
  WriteFile("A.TXT", "new a");
  WriteFile("B.TXT", "new b");
  Add("P.KRX");
  // Only one key is supplied, so B.TXT must be settled by the answer given for A.TXT. The order of
  // the rows matters too: were "always" to outlast its command, the second run would give "new a"
  // instead of "old".
  struct Row {
    int key;
    const char* a;
    const char* b;
  } rows[] = {{'A', "new a", "new b"}, {'E', "old", "old"}};
  for (const Row& row : rows) {
    fs::remove_all("OUT");
    WriteFile("OUT/A.TXT", "old");
    WriteFile("OUT/B.TXT", "old");
    SetReadOnly("OUT/B.TXT");  // replaced all the same when the answer says so
    shell::StuffKey(row.key);  // one answer for two files
    Capture out;
    Extract("P.KRX", "OUT\\");
    EXPECT_EQ(ReadFile("OUT/A.TXT"), row.a);
    EXPECT_EQ(ReadFile("OUT/B.TXT"), row.b);
  }
}

// A replaced file takes the stored time and attributes, not the old
// file's, and keeps its host name.
TEST_F(ExtractTest, ReplacedFilesTakeTheStoredTimeAndAttributes) {
  WriteFile("A.TXT", "new a", T(2003, 3, 3));
  WriteFile("B.TXT", "new b", T(2004, 4, 4));
  SetReadOnly("B.TXT");
  WriteFile("Long One.txt", "new long", T(2005, 5, 5));
  Add("R.KRX");
  WriteFile("OUT/A.TXT", "old");
  // Both attributes belong to the old file only. Neither may block the replacement, and neither
  // may show up on the new file.
  ASSERT_EQ(platform::DosSetAttributes("OUT\\A.TXT", platform::DOS_ATTR_READ_ONLY | platform::DOS_ATTR_HIDDEN), 0);
  WriteFile("OUT/B.TXT", "old");
  WriteFile("OUT/Long One.txt", "old");
  commands::Options.overwriteMode = commands::MODE_ALWAYS;
  Capture out;
  Extract("R.KRX", "OUT\\");
  // B.TXT is expected to be read-only because its source was when it was added; the other two
  // carry just the archive attribute.
  struct Row {
    const char* name;
    const char* contents;
    std::time_t time;
    unsigned attributes;
  } rows[] = {{"A.TXT", "new a", T(2003, 3, 3), platform::DOS_ATTR_ARCHIVE},
              {"B.TXT", "new b", T(2004, 4, 4), platform::DOS_ATTR_ARCHIVE | platform::DOS_ATTR_READ_ONLY},
              {"Long One.txt", "new long", T(2005, 5, 5), platform::DOS_ATTR_ARCHIVE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dos = std::string("OUT\\") + row.name;
    EXPECT_EQ(ReadFile(std::string("OUT/") + row.name), row.contents);
    uint32_t t = 0;
    unsigned a = 0;
    EXPECT_EQ(platform::DosGetPathTime(dos, &t), 0);
    EXPECT_EQ(t, platform::HostTimeToDosDateTime(row.time));
    EXPECT_EQ(platform::DosGetAttributes(dos, &a), 0);
    EXPECT_EQ(a, row.attributes);
  }
  // Exactly three entries: replacing a file must leave behind neither a work file nor a second
  // copy under an 8.3 name.
  EXPECT_EQ(std::distance(fs::directory_iterator("OUT"), fs::directory_iterator()), 3);
}

TEST_F(ExtractTest, SmartSkippingComparesTimeAndLengthOnly) {
  // "stored" and "other!" are both six characters long, so only reading the contents would tell
  // them apart. The skipped file still counts as extracted.
  WriteFile("A.TXT", "stored", T(2004, 4, 4));
  Add("S.KRX");
  WriteFile("OUT/A.TXT", "other!", T(2004, 4, 4));  // same length and time
  commands::Options.smartSkipping = 1;
  Capture out;
  Extract("S.KRX", "OUT\\");
  EXPECT_NE(out.Stop().find("Smart skipping"), std::string::npos);
  EXPECT_EQ(ReadFile("OUT/A.TXT"), "other!");
  EXPECT_EQ(ExtractStats.extractedFiles, 1u);
}

TEST_F(ExtractTest, DamagedStreamIsReportedAndFatalOutsideRepair) {
  WriteFile("A.TXT", std::string(20000, 'a') + "tail");
  Add("X.KRX");
  Bytes file = ReadBytes("X.KRX");
  // The listing taken from the intact bytes tells where the compressed data of the only file
  // begins and how long it is.
  const ArchiveCheck c = CheckArchiveBytes(file);
  ASSERT_TRUE(c.ok());
  const uint32_t at = c.listing.entries.front().file.location.offset;
  // One changed byte in the middle of the compressed data leaves the directory readable, so
  // selection still works and the damage shows only once the data is decompressed. XOR with a
  // nonzero value is sure to change the byte.
  file[at + c.listing.entries.front().file.compress.compressedLength / 2] ^= 0x5A;
  WriteBytes("X.KRX", file);

  EXPECT_EXIT({ Extract("X.KRX", "OUT\\"); }, ::testing::ExitedWithCode(200), "");

  // From here on damage is reported and the run continues, instead of ending with exit code 200 as
  // above.
  ArchiveOptions.testAndRepair = true;
  // A file that would be overwritten stays as it was; no work file is left.
  WriteFile("OUT/A.TXT", "precious");
  commands::Options.overwriteMode = commands::MODE_ALWAYS;
  Extract("X.KRX", "OUT\\");
  EXPECT_EQ(ReadFile("OUT/A.TXT"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator("OUT"), fs::directory_iterator()), 1);

  OpenAndSelect("X.KRX", {"*.*"}, "");
  ProcessSelected(VersionOp::VERIFY);
  EXPECT_EQ(ExtractStats.damagedFiles, 1u);  // counted since the open
  // A version that fails the comparison counts as damaged and not as verified, and the slot of the
  // open archive remembers the damage.
  EXPECT_EQ(ExtractStats.verifiedFiles, 0u);
  EXPECT_TRUE(CurrentSlot().damaged);
  CloseArchive();
}

TEST_F(ExtractTest, UnwritableTargetIsSkippedAndTheNextFollows) {
  WriteFile("A.TXT", "a");
  WriteFile("B.TXT", "b");
  Add("W.KRX");
  fs::create_directories("OUT");
  // Makes the creation of the first target fail with EACCES. The run must report A.TXT, leave
  // nothing under its name and go on to B.TXT.
  platform::ArmFault(platform::FaultKind::Create, 1, EACCES, false, "a.txt");
  Capture out;
  Extract("W.KRX", "OUT\\");
  const std::string text = out.Stop();
  platform::ClearFaults();
  EXPECT_NE(text.find("cannot write to OUT\\A.TXT, file skipped"), std::string::npos) << text;
  EXPECT_EQ(ReadFile("OUT/B.TXT"), "b");
  EXPECT_FALSE(fs::exists("OUT/A.TXT"));
}

// In "aaaa" the text "aa" ends at three places, hence 3. For "aab" in "aaab" the third 'a' breaks
// a match of two characters but must fall back to another match of two; starting over from nothing
// would miss the hit. "aba" plus "babab" reads "abababab", where "abab" starts at 0, 2 and 4, the
// first one spanning the pieces.
TEST_F(ExtractTest, TextMatcherCountsAcrossPiecesAndOverlaps) {
  struct Row {
    const char* text;
    std::vector<std::string> pieces;
    uint32_t count;
  } rows[] = {
      {"abc", {"xxABCxx"}, 1},
      {"abc", {"xxa", "Bc", "xabc"}, 2},
      {"aa", {"aaaa"}, 3},
      {"aab", {"aaab"}, 1},
      {"abab", {"aba", "babab"}, 3},
      {"needle", {"no match here"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A new matcher for each row, since the partial match and the count carry over from one Feed
    // to the next.
    TextMatcher m(row.text);
    for (const std::string& p : row.pieces) m.Feed(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    EXPECT_EQ(m.Count(), row.count);
  }
}

TEST_F(ExtractTest, SearchKeepsOnlyVersionsWithTheText) {
  // The text sits across a 16 KB boundary of the decompressed data.
  std::string big(40000, 'z');
  // Six characters from offset 16380: "NeEd" ends at 16383 and "Le" starts at 16384, so the hit is
  // found only if the match survives from one block to the next. The mixed case checks that letter
  // case is ignored.
  big.replace(16380, 6, "NeEdLe");
  WriteFile("BIG.TXT", big);
  WriteFile("NONE.TXT", "nothing");
  Add("F.KRX");
  commands::Options.contains = 1;
  commands::Options.containsText = "NEEDLE";
  OpenAndSelect("F.KRX", {"*.*"}, "OUT\\");
  Capture out;
  // The search has to run first: it takes versions without the text out of the selection, so that
  // the extraction after it sees BIG.TXT alone.
  ProcessSelected(VersionOp::SEARCH);
  ProcessSelected(VersionOp::EXTRACT);
  const std::string text = out.Stop();
  CloseArchive();
  EXPECT_NE(text.find("1 MATCH"), std::string::npos) << text;
  EXPECT_NE(text.find("NO MATCHES"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists("OUT/BIG.TXT"));
  EXPECT_FALSE(fs::exists("OUT/NONE.TXT"));
}

TEST_F(ExtractTest, DeleteWithQueryKeepsTheRefusedVersions) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) WriteFile(n, n);
  Add("Q.KRX");
  commands::Command.deleteCommand = true;
  // With the per-file prompt on, selection only marks the versions as selected instead of deleting
  // them, which leaves the decision to CONFIRM_DELETE.
  commands::Options.query = commands::QUERY_EACH;
  commands::AddSpecification("*.TXT", true);
  ASSERT_TRUE(OpenArchiveRewrite("Q.KRX"));
  BeginArchiveWork();
  SelectVersions(commands::Inclusions.groups.front(), SelectTarget{});
  // Asked in archive order: A yes, B no, C "no more files" (keys are
  // served last stuffed first).
  shell::StuffKey('O');
  shell::StuffKey('N');
  shell::StuffKey('Y');
  ProcessSelected(VersionOp::CONFIRM_DELETE);
  // Comes after the answers, because it carries over whatever is not marked deleted by then: B.TXT
  // was refused, and C.TXT was kept when 'O' ended the questions.
  TransferUnchanged();
  CloseArchive();
  EXPECT_EQ(Stored("Q.KRX"), (std::vector<std::string>{"B.TXT", "C.TXT"}));
}

TEST_F(ExtractTest, MoveModeRemovesOnlyExtractedVersions) {
  WriteFile("A.TXT", "a");
  WriteFile("B.TXT", "b");
  Add("M.KRX");
  fs::create_directories("OUT");
  WriteFile("OUT/B.TXT", "keep me");
  commands::Command.moveMode = true;
  // OUT/B.TXT already exists, so this mode makes the extraction pass over B.TXT without asking.
  commands::Options.overwriteMode = commands::MODE_NEVER;
  commands::AddSpecification("*.*", true);
  ASSERT_TRUE(OpenArchiveRewrite("M.KRX"));
  BeginArchiveWork();
  SelectVersions(commands::Inclusions.groups.front(), SelectTarget{"OUT\\", false});
  ProcessSelected(VersionOp::EXTRACT);
  // Deletes what is still in the selected state after extraction. The count of 1 shows that the
  // skipped B.TXT has left that state; otherwise move mode would remove a file from the archive
  // that never reached the disk. It must run before TransferUnchanged, which writes the remaining
  // versions.
  EXPECT_EQ(DeleteExtractedVersions(), 1u);
  TransferUnchanged();
  CloseArchive();
  EXPECT_EQ(Stored("M.KRX"), std::vector<std::string>{"B.TXT"});
  EXPECT_EQ(ReadFile("OUT/A.TXT"), "a");
  EXPECT_EQ(ReadFile("OUT/B.TXT"), "keep me");
}

TEST_F(ExtractTest, ArchivePathDestinationRebuildsTheTree) {
  WriteFile("src/top.txt", "t");
  WriteFile("src/SUB/deep.txt", "d");
  commands::Options.subdirectories = 1;
  Add("P.KRX", {"SRC\\*.*"});
  // "##" form: each file under the target followed by its archive path;
  // the file pattern starts in SUB.
  commands::Options.subdirectories = 1;
  commands::AddSpecification("SUB\\*.*", true);
  ASSERT_TRUE(OpenArchiveRead("P.KRX"));
  BeginArchiveWork();
  // With the flag set, the full archive path follows the target and the file lands in OUT\SUB.
  // With it clear, only the path below the pattern's own directory would be added, and deep.txt
  // would go straight into OUT.
  SelectVersions(commands::Inclusions.groups.front(), SelectTarget{"OUT\\", true});
  ProcessSelected(VersionOp::EXTRACT);
  CloseArchive();
  EXPECT_EQ(ReadFile("OUT/SUB/deep.txt"), "d");
  EXPECT_FALSE(fs::exists("OUT/top.txt"));
}

}  // namespace
}  // namespace krx::archive

namespace krx::archive {
namespace {

TEST_F(ExtractTest, PrintGoesThroughAWorkFileThatIsRemoved) {
  WriteFile("A.TXT", "print me");
  Add("R.KRX");
  // No target directory, since printing leaves no file for the user; the data only passes through
  // the work file checked at the end.
  OpenAndSelect("R.KRX", {"*.*"}, "");
  Capture out;
  ProcessSelected(VersionOp::PRINT);
  const std::string text = out.Stop();
  CloseArchive();
  EXPECT_NE(text.find("Printing file A.TXT OK"), std::string::npos) << text;
  EXPECT_EQ(ExtractStats.printedFiles, 1u);
  EXPECT_FALSE(fs::exists("K$$PRF.TMP"));
}

}  // namespace
}  // namespace krx::archive

namespace krx::archive {
namespace {

// New files get their stored long names; only complete data carries one.
class LongNameExtractTest : public ExtractTest {
 protected:
  // One name needs an 8.3 alias, while the other already fits 8.3 and differs only in its lower
  // case. The sizes matter as well: 40003 bytes against 9 lets the damage test pick the long
  // report by length.
  void SetUp() override {
    ExtractTest::SetUp();
    WriteFile("src/My Long Report.txt", std::string(40000, 'r') + "end");
    WriteFile("src/readme.txt", "case only");
    Add("L.KRX", {"SRC\\*.*"});
    // The alias computed from the long name, for comparison with the short name that really ends
    // up on disk.
    alias_ = platform::AliasCandidate("My Long Report.txt");
    fs::create_directories("OUT");
  }
  std::string alias_;
};

TEST_F(LongNameExtractTest, NewFilesEndUnderTheirLongNamesWithTheStoredAliases) {
  // A long name the disk refuses at creation: the 8.3 name, then the rename.
  platform::ArmFault(platform::FaultKind::Create, 1, ENAMETOOLONG, false, "My Long Report");
  Capture out;
  Extract("L.KRX", "OUT\\");
  const std::string text = out.Stop();
  platform::ClearFaults();
  // The refused long name must be handled silently; the later rename makes up for it.
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_TRUE(ReadFile("OUT/My Long Report.txt") == std::string(40000, 'r') + "end");
  EXPECT_EQ(ReadFile("OUT/readme.txt"), "case only");
  // The alias has to be the same whether the file was created under its long name or renamed to
  // it.
  EXPECT_EQ(platform::GetShortName("OUT\\My Long Report.txt"), alias_);
  EXPECT_EQ(std::distance(fs::directory_iterator("OUT"), fs::directory_iterator()), 2);

  // Again, into a clean target, without faults.
  fs::remove_all("OUT");
  fs::create_directories("OUT");
  Extract("L.KRX", "OUT\\");
  EXPECT_TRUE(ReadFile("OUT/My Long Report.txt") == std::string(40000, 'r') + "end");
  EXPECT_EQ(platform::GetShortName("OUT\\My Long Report.txt"), alias_);

  // With long names turned off, the files stay under their 8.3 names, which for readme.txt means
  // capitals.
  ArchiveOptions.longNames = false;
  fs::remove_all("OUT");
  fs::create_directories("OUT");
  Extract("L.KRX", "OUT\\");
  EXPECT_TRUE(fs::exists("OUT/" + alias_));
  EXPECT_TRUE(fs::exists("OUT/README.TXT"));
  EXPECT_FALSE(fs::exists("OUT/My Long Report.txt"));
}

// Directories are made under their stored long names and the files below
// find them by their 8.3 names. One the disk will not make under its long
// name is made under the 8.3 name and renamed; one whose 8.3 name a file
// holds is not made at all (error 85), as before.
TEST_F(LongNameExtractTest, DirectoriesEndUnderTheirLongNames) {
  WriteFile("tree/My Folder/Inner Dir/deep file.txt", "deep");
  WriteFile("tree/Other Folder/x.txt", "x");
  commands::Options.subdirectories = 1;
  Add("D.KRX", {"TREE\\*.*"});
  const std::string myAlias = platform::AliasCandidate("My Folder");
  // Hits only "Other Folder", so one run covers both ways of making a directory.
  platform::ArmFault(platform::FaultKind::Mkdir, 1, ENAMETOOLONG, false, "Other Folder");
  commands::Options.subdirectories = 1;
  Extract("D.KRX", "OUT\\");
  platform::ClearFaults();
  EXPECT_EQ(ReadFile("OUT/My Folder/Inner Dir/deep file.txt"), "deep");
  EXPECT_EQ(ReadFile("OUT/Other Folder/x.txt"), "x");
  EXPECT_EQ(platform::GetShortName("OUT\\My Folder"), myAlias);
  EXPECT_EQ(platform::GetShortName("OUT\\Other Folder"), platform::AliasCandidate("Other Folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator("OUT"), fs::directory_iterator()), 2);

  // The alias of "My Folder" is now taken by an ordinary file. That file must survive, its
  // directory is reported, and "Other Folder" is still extracted in the same run.
  fs::remove_all("OUT");
  WriteFile("OUT/" + myAlias, "mine");
  commands::Options.subdirectories = 1;
  Capture out;
  Extract("D.KRX", "OUT\\");
  EXPECT_NE(out.Stop().find("cannot create directory"), std::string::npos);
  EXPECT_EQ(ReadFile("OUT/" + myAlias), "mine");
  EXPECT_FALSE(fs::exists("OUT/My Folder"));
  EXPECT_EQ(ReadFile("OUT/Other Folder/x.txt"), "x");
}

TEST_F(LongNameExtractTest, DamagedDataStaysUnderTheShortName) {
  Bytes file = ReadBytes("L.KRX");
  const ArchiveCheck c = CheckArchiveBytes(file);
  ASSERT_TRUE(c.ok());
  // Only the 40003-byte report passes the length test, so readme.txt stays intact and shows that
  // the run goes on past the damage.
  for (const CdirEntry& e : c.listing.entries)
    if (e.kind == RECORD_FILE && e.file.info.length > 1000)
      file[e.file.location.offset + e.file.compress.compressedLength / 2] ^= 0x5A;
  WriteBytes("L.KRX", file);
  ArchiveOptions.testAndRepair = true;
  Capture out;
  Extract("L.KRX", "OUT\\");
  EXPECT_NE(out.Stop().find("file is damaged"), std::string::npos);
  // No earlier file was in the way here, so the damaged data is kept on disk, but without the long
  // name that marks a complete file.
  EXPECT_TRUE(fs::exists("OUT/" + alias_));
  EXPECT_FALSE(fs::exists("OUT/My Long Report.txt"));
  EXPECT_EQ(ReadFile("OUT/readme.txt"), "case only");
}

TEST_F(LongNameExtractTest, RunEndingInsideAFileLeavesItUnderTheShortName) {
  platform::ArmFault(platform::FaultKind::Write, 1, EIO, true, "My Long Report");
  // How the run ends does not matter here, so any exit status is accepted. The child writes to the
  // same disk, where the parent then looks at what it left.
  EXPECT_EXIT({ Extract("L.KRX", "OUT\\"); }, [](int) { return true; }, "");
  platform::ClearFaults();
  EXPECT_FALSE(fs::exists("OUT/My Long Report.txt"));
  EXPECT_TRUE(fs::exists("OUT/" + alias_));
}

}  // namespace
}  // namespace krx::archive
