/*
 * Runs whole add commands against small host trees and checks what the archive then holds, by
 * listing it or by extracting it and comparing files. Tests that need the state between steps,
 * such as the scan statistics or an unfinished tree, call the open, scan and compress steps
 * themselves in the order Add uses. Options last for one Add or Extract, so they are set anew
 * before each. Faults, stuffed keys and captured output stand in for a bad disk, a user and a
 * screen.
 */
#include "archive/adding.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "archive/adding_fixture.h"
#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/longname.h"
#include "profiles/neuroman.h"

namespace krx::archive {
namespace {

class AddTest : public AddingFixture {};

// A linear congruential generator that relies on unsigned wrap-around; bits 16 to 23 of each state
// become one byte. The same seed gives the same data, so a failure can be repeated.
std::string Binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

TEST_F(AddTest, TreeRoundTripsWithNamesContentsTimesAndReadOnlyBits) {
  WriteFile("src/readme.txt", "lower-case name\n", T(2001, 3, 4, 5, 6, 8));
  WriteFile("src/My Long Report.docx", Binary(30000, 7), T(1999, 12, 31, 23, 59, 58));
  WriteFile("src/PLAIN.DAT", std::string(12000, 'x'), T(1995, 6, 1));
  WriteFile("src/empty", "", T(2010, 1, 1));
  WriteFile("src/Sub Dir/deeper/Notes.Md", "# notes\n", T(2020, 2, 29, 10, 0, 0));
  WriteFile("src/Sub Dir/RO.TXT", "read only", T(2005, 5, 5));
  SetReadOnly("src/Sub Dir/RO.TXT");
  // Set here and again before Extract, because Add clears the options when it ends.
  commands::Options.subdirectories = 1;
  Add("T.KRX", {"SRC\\*.*"});

  std::vector<std::string> stored = Stored("T.KRX");
  EXPECT_EQ(stored.size(), 6u);

  commands::Options.subdirectories = 1;
  Extract("T.KRX", "OUT\\");
  const HostTree want = ReadTree("src");
  const HostTree got = ReadTree("OUT");
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, file] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    EXPECT_EQ(got.at(name).data, file.data);
    // DOS times count in steps of two seconds, so times are compared in pairs of seconds: 6 and 7
    // agree, 7 and 8 do not.
    EXPECT_EQ(got.at(name).mtime / 2, file.mtime / 2);
    EXPECT_EQ(got.at(name).readOnly, file.readOnly);
  }
  EXPECT_TRUE(fs::is_directory("OUT/Sub Dir/deeper"));
}

TEST_F(AddTest, BasicModeKeepsOneVersionIncrementalKeepsEvery) {
  struct Row {
    bool incremental;
    size_t versions;
  } rows[] = {{false, 1}, {true, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.incremental ? "incremental" : "basic");
    // Each row starts without an archive, so the first of its three adds creates one.
    fs::remove("V.KRX");
    for (int i = 0; i < 3; ++i) {
      WriteFile("A.TXT", "version " + std::to_string(i), T(2000, 1, 1 + i));
      commands::Options.incremental = row.incremental;
      Add("V.KRX", {"A.TXT"});
    }
    // Basic mode rewrites the archive around the newest A.TXT; incremental mode keeps the older
    // ones too, giving three equal names.
    EXPECT_EQ(Stored("V.KRX"), std::vector<std::string>(row.versions, "A.TXT"));
    // The current version holds the newest contents.
    Extract("V.KRX", "OUT\\");
    EXPECT_EQ(ReadFile("OUT/A.TXT"), "version 2");
    fs::remove_all("OUT");
  }
}

TEST_F(AddTest, SmartSkippingAddsNothingForUnchangedFiles) {
  WriteFile("A.TXT", std::string(5000, 'a'), T(2000, 1, 1));
  WriteFile("B.TXT", std::string(300, 'b'), T(2000, 1, 1));
  Add("S.KRX");
  const Bytes before = ReadBytes("S.KRX");

  WriteFile("B.TXT", std::string(301, 'b'), T(2000, 1, 1));  // changed length
  commands::Options.smartSkipping = 1;
  commands::Options.incremental = 1;
  // The steps of Add are spelled out here so that AddStats can be read right after the scan,
  // before compression.
  commands::ExcludeOwnFiles("S.KRX");
  commands::AddSpecification("*.*", true);
  OpenArchiveInPlace("S.KRX");
  BeginArchiveWork();
  ScanForAdding(RootDir(), "", commands::Inclusions.groups.front());
  // A.TXT matches its stored version in time and length and is skipped with its 5000 bytes; B.TXT
  // grew from 300 to 301 bytes and is the one file left to scan.
  EXPECT_EQ(AddStats.smartSkippedBytes, 5000u);
  EXPECT_EQ(AddStats.scannedFiles, 1u);
  CompressAllNew();
  TransferUnchanged();
  CloseArchive();
  EXPECT_EQ(Stored("S.KRX"), (std::vector<std::string>{"A.TXT", "B.TXT", "B.TXT"}));
  EXPECT_GT(ReadBytes("S.KRX").size(), before.size());
}

// Rules 2 to 7 of the scan, one option each.
TEST_F(AddTest, ScanFiltersDropFiles) {
  struct Row {
    const char* name;
    void (*set)();
    std::vector<std::string> kept;
  };
  const Row rows[] = {
      {"attribute mask", [] { commands::Options.excludedAttributes = commands::EFA_READ_ONLY; }, {"NEW.TXT", "OLD.TXT"}},
      {"earliest", [] {
         commands::Options.excludeEarlier = 1;
         commands::Options.excludeEarlierMoment = platform::HostTimeToDosDateTime(T(2000, 6, 1));
       }, {"NEW.TXT", "RO.TXT"}},
      {"latest", [] {
         commands::Options.excludeLater = 1;
         commands::Options.excludeLaterMoment = platform::HostTimeToDosDateTime(T(2000, 6, 1));
       }, {"OLD.TXT"}},
      {"freshen", [] { commands::Options.freshen = 1; }, {"OLD.TXT"}},
      {"new files only", [] { commands::Options.newFilesOnly = 1; }, {"NEW.TXT", "RO.TXT"}},
      {"newer", [] { commands::Options.newer = 1; }, {"NEW.TXT", "RO.TXT"}},
      {"contains", [] {
         commands::Options.contains = 1;
         // The file holds the word in lower case, so the search has to ignore case.
         commands::Options.containsText = "NEEDLE";
       }, {"NEW.TXT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("d");
    WriteFile("d/OLD.TXT", "old", T(2000, 1, 1));
    Add("d/R.KRX", {"d\\OLD.TXT"});
    WriteFile("d/OLD.TXT", "old", T(2000, 1, 1));  // same time as stored: not newer
    WriteFile("d/NEW.TXT", "a needle in here", T(2001, 1, 1));
    WriteFile("d/RO.TXT", "ro", T(2002, 1, 1));
    SetReadOnly("d/RO.TXT");
    // With an incremental add the first OLD.TXT stays in the archive, so a second one appears only
    // if the filter let the file through.
    commands::Options.incremental = 1;
    // Applied after the first Add, which would have cleared it at its end.
    row.set();
    Add("d/R.KRX", {"d\\*.*"});
    std::vector<std::string> stored = Stored("d/R.KRX");
    // The first add's OLD.TXT is always there.
    stored.erase(std::find(stored.begin(), stored.end(), "OLD.TXT"));
    // Only one OLD.TXT was erased: under freshen the second stays and is the whole expected list.
    // Sorting makes the order of scanning irrelevant.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, row.kept);
    chmod("d/RO.TXT", 0644);
  }
}

TEST_F(AddTest, OwnArchiveAndWorkFilesAreNeverAdded) {
  WriteFile("A.TXT", "a");
  WriteFile("ARCH.KRR", "stale recover file");
  WriteFile("K$$ABCDE.TMP", "work");
  Add("ARCH.KRX");
  // On this second run ARCH.KRX exists and matches the default pattern, as the two stale files do,
  // yet A.TXT alone may be stored.
  Add("ARCH.KRX");
  EXPECT_EQ(Stored("ARCH.KRX"), std::vector<std::string>{"A.TXT"});
}

TEST_F(AddTest, PerFilePromptAnswersHoldForTheRun) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) WriteFile(n, n);
  commands::Options.query = commands::QUERY_EACH;
  // Keys are served last stuffed first: A.TXT yes, B.TXT no, C.TXT no more.
  shell::StuffKey('O');
  shell::StuffKey('N');
  shell::StuffKey('Y');
  // D.TXT is not asked about: a fourth prompt would meet the end of input.
  Add("Q.KRX", {"*.TXT"});
  EXPECT_EQ(Stored("Q.KRX"), std::vector<std::string>{"A.TXT"});
}

TEST_F(AddTest, HiddenFilePromptAlwaysStopsFurtherPrompts) {
  WriteFile("H1.TXT", "1");
  WriteFile("H2.TXT", "2");
  WriteFile("N.TXT", "n");
  unsigned attrs = 0;
  // The bit is set and read back, since a file system may drop it and the prompt under test
  // depends on it.
  if (platform::DosSetAttributes("H1.TXT", platform::DOS_ATTR_HIDDEN) != 0 ||
      platform::DosGetAttributes("H1.TXT", &attrs) != 0 || !(attrs & platform::DOS_ATTR_HIDDEN))
    GTEST_SKIP() << "file system keeps no hidden bit";
  platform::DosSetAttributes("H2.TXT", platform::DOS_ATTR_SYSTEM);
  // One answer: a second prompt would meet the end of input (fatal 100).
  shell::StuffKey('A');
  Add("H.KRX", {"*.TXT"});
  EXPECT_EQ(Stored("H.KRX"), (std::vector<std::string>{"H1.TXT", "H2.TXT", "N.TXT"}));
}

TEST_F(AddTest, UnreadableFilesWarnFifteenTimesThenOnce) {
  for (int i = 0; i < 18; ++i) WriteFile("F" + std::to_string(100 + i) + ".TXT", "x");
  WriteFile("OK.DAT", "ok");
  platform::ArmFault(platform::FaultKind::Open, 1, EACCES, true, ".txt");
  Capture out;
  Add("U.KRX", {"*.*"});
  // Output goes back to its old target before the checks, so that their messages aren't swallowed.
  const std::string text = out.Stop();
  platform::ClearFaults();
  EXPECT_EQ(Stored("U.KRX"), std::vector<std::string>{"OK.DAT"});
  size_t warnings = 0;
  // The summary says "skipping", not "skipped file", so this counts the single warnings alone: 15
  // for the first files, then one summary for the other three, 16 warnings in all.
  for (size_t at = text.find("skipped file"); at != std::string::npos; at = text.find("skipped file", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 15u) << text;
  EXPECT_NE(text.find("skipping more than 15 files"), std::string::npos);
  EXPECT_EQ(shell::WarningCount, 16u);
}

TEST_F(AddTest, FileOfFourGibibytesIsSkippedWithWarning) {
  WriteFile("BIG.BIN", "");
  // The size equals the limit itself, so the test also pins that the boundary value is refused.
  fs::resize_file("BIG.BIN", SOURCE_SIZE_LIMIT);  // sparse
  WriteFile("SMALL.TXT", "s");
  Capture out;
  Add("B.KRX");
  const std::string text = out.Stop();
  EXPECT_EQ(Stored("B.KRX"), std::vector<std::string>{"SMALL.TXT"});
  EXPECT_NE(text.find("skipped file BIG.BIN (4 GiB or larger, more than an archive can hold)"),
            std::string::npos)
      << text;
}

TEST_F(AddTest, MasterOrderIsMediumLargeSmallPerMaster) {
  CreateArchive("O.KRX");
  BeginArchiveWork();
  // The lengths sit on both sides of the class borders: 1999 is small, 2000 and 9999 are medium
  // and 10000 is large. N.TXT gets no master below and so comes last, whatever its length.
  const std::pair<const char*, uint32_t> files[] = {{"S.TXT", 1999}, {"M1.TXT", 2000}, {"L.TXT", 10000},
                                                    {"M2.TXT", 9999}, {"N.TXT", 50}};
  for (const auto& [name, length] : files) {
    const VmAddr v = AddVersion(N11(name));
    VersionNode vn = LoadVersion(v);
    vn.info.length = length;
    vn.compress.masterId = std::string(name) == "N.TXT" ? MASTER_NONE : MASTER_BUILTIN;
    vn.state = VERSION_NEW;
    StoreVersion(v, vn);
  }
  std::vector<std::string> order;
  for (VmAddr v : VersionsInMasterOrder([](const VersionNode& n) { return n.state == VERSION_NEW; }))
    order.push_back(Name11ToText(LoadVersion(v).entry.name));
  EXPECT_EQ(order, (std::vector<std::string>{"M1.TXT", "M2.TXT", "L.TXT", "S.TXT", "N.TXT"}));
  // The nodes have no data behind them, so the archive is dropped instead of closed.
  AbortArchiveFile();
  ReleaseTree();
}

TEST_F(AddTest, MoveModeQueuesAddedAndUnchangedFiles) {
  WriteFile("A.TXT", "a", T(2000, 1, 1));
  WriteFile("B.TXT", "b", T(2000, 1, 1));
  Add("M.KRX", {"A.TXT"});
  // The first Add ran without move mode, so nothing is queued yet. Now A.TXT is skipped as
  // unchanged and B.TXT is new; both are held by the archive and both are queued, giving 2.
  commands::Command.moveMode = true;
  commands::Options.smartSkipping = 1;
  Add("M.KRX");
  EXPECT_EQ(services::MovedFileCount(), 2);
  EXPECT_EQ(Stored("M.KRX"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
}

TEST_F(AddTest, LongNameGivenAsSpecificationFindsItsFile) {
  WriteFile("report-final.txt", "final");
  WriteFile("other.txt", "other");
  Add("L.KRX", {"report-final.txt"});
  // The stored name is a short one, so only the count is checked here; the long name is checked
  // through extraction.
  ASSERT_EQ(Stored("L.KRX").size(), 1u);
  Extract("L.KRX", "OUT\\");
  EXPECT_EQ(ReadFile("OUT/report-final.txt"), "final");
}

}  // namespace
}  // namespace krx::archive

namespace krx::archive {
namespace {

// Stored masters as kx has them, with the test's master 0.
engine::MasterSource gStoredMasters;
// Every id but MASTER_BUILTIN goes to gStoredMasters, which therefore has to be filled before this
// function is installed.
void StoredOrTestMaster(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  if (masterId == MASTER_BUILTIN) TestMasterRead(buffer, size, masterId);
  else gStoredMasters.read(buffer, size, masterId);
}

TEST_F(AddTest, FileHeldByItsMasterIsNotReadAgain) {
  profiles::InstallMasterSource();
  // Taken before the next line replaces the installed source; taken afterwards it would hold
  // StoredOrTestMaster, which would then call itself without end.
  gStoredMasters = engine::InstalledMasterSource();
  engine::InstallMasterSource({&StoredOrTestMaster, &TestMasterEnsure});
  WriteFile("A.INI", "[section]\nkey=value\n");
  WriteFile("B.INI", "[other]\nname=thing\n");
  commands::ExcludeOwnFiles("H.KRX");
  commands::AddSpecification("*.INI", true);
  CreateArchive("H.KRX");
  BeginArchiveWork();
  ScanForAdding(RootDir(), commands::Inclusions.groups.front().directory, commands::Inclusions.groups.front());
  profiles::BuildMasters();
  // From here on the files cannot be opened: what the masters hold is used.
  platform::ArmFault(platform::FaultKind::Open, 1, EACCES, true, ".ini");
  CompressAllNew();
  platform::ClearFaults();
  CloseArchive();
  NewCommand();
  // A file that can't be opened would count as skipped, so 0 shows that both contents came from
  // the masters.
  EXPECT_EQ(AddStats.skippedFiles, 0u);
  EXPECT_EQ(Stored("H.KRX"), (std::vector<std::string>{"A.INI", "B.INI"}));
  Extract("H.KRX", "OUT\\");
  EXPECT_EQ(ReadFile("OUT/A.INI"), "[section]\nkey=value\n");
  EXPECT_EQ(ReadFile("OUT/B.INI"), "[other]\nname=thing\n");
}

TEST_F(AddTest, CompressLineEndsWithTheNotesOfItsTags) {
  WriteFile("Long Name.txt", "long");
  const std::string alias = platform::AliasCandidate("Long Name.txt");
  // The line names the file by its long name, or by its alias when long
  // names are not shown.
  const struct {
    unsigned level;
    uint8_t shown;
    std::string line;
  } rows[] = {
      {shell::LEVEL_NORMAL, shell::CFG_ON, "Compressing Long Name.txt DONE [stored Win95 longname]\n"},
      {shell::LEVEL_MINIMAL, shell::CFG_ON, "Add Long Name.txt DONE\n"},
      {shell::LEVEL_NORMAL, shell::CFG_OFF, "Compressing " + alias + " DONE [stored Win95 longname]\n"},
      {shell::LEVEL_MINIMAL, shell::CFG_OFF, "Add " + alias + " DONE\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    fs::remove("N.KRX");
    shell::SetOutputLevel(r.level);
    shell::Config.longNamesShown = r.shown;
    Capture out;
    Add("N.KRX", {"*.TXT"});
    const std::string text = out.Stop();
    // Each expected line has its newline right after DONE or the note, so at the minimal level a
    // trailing note would fail the match.
    EXPECT_NE(text.find(r.line), std::string::npos) << text;
  }
  shell::Config.longNamesShown = shell::CFG_ON;
  shell::SetOutputLevel(shell::LEVEL_NORMAL);
}

}  // namespace
}  // namespace krx::archive
