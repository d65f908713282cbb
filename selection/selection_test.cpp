/*
 * Checks how command-line words turn into file specifications and archive names, and which
 * directory entries those specifications then select. Selection follows one path: AddSpecification
 * fills the global Inclusions and Exclusions, SelectCandidate tries a Candidate against one
 * inclusion group and the exclusions and marks what matched, and UnmatchedInclusions reports the
 * rest. Archive words go through AddArchiveToken onto a stack that PopArchive empties. The lists,
 * Command and Options are globals, so a test sets them before the calls that read them, and the
 * fixture empties both lists before each test.
 */
#include "selection/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands/commands_fixture.h"
#include "platform/dosenv.h"

namespace krx::commands {
namespace {

// The 11 characters (8 of name, 3 of extension, blank filled) carry no terminating zero, so the
// string is built from the range.
std::string Field(const std::array<char, 11>& p) { return std::string(p.begin(), p.end()); }

// Takes names until the stack is empty, so the last one pushed comes first in the result and the
// next check starts with an empty stack.
std::vector<std::string> PopAll() {
  std::vector<std::string> out;
  std::string n;
  while (PopArchive(&n)) out.push_back(n);
  return out;
}

class SelectionTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // Both lists outlive a test; without this, specifications of an earlier test would add groups
    // and shift the indexes used below.
    Inclusions.groups.clear();
    Exclusions.groups.clear();
  }
  // The list needs a specification in its first group, because EXPECT_EQ records a wrong count and
  // then goes on to front(). The reference points into the list and ends with the next clear().
  const FileSpec& Only(const SpecList& list) {
    EXPECT_EQ(list.Count(), 1u);
    return list.groups.front().specs.front();
  }
};

TEST_F(SelectionTest, Patterns) {
  struct Row {
    const char* name;
    const char* ext;
    const char* field;
  } rows[] = {
      {"AB*", "", "AB??????   "}, {"X", "", "X          "},   {"*", "*", "???????????"},
      {"READ?E", "T*", "READ?E  T??"}, {"a*b", "txt", "A???????TXT"},
      {"LONGERNAME", "TEXT", "LONGERNATEX"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Field(MakePattern(r.name, r.ext)), r.field);
  }
  EXPECT_TRUE(PatternMatches(MakePattern("*", "TXT"), "README  TXT"));
  EXPECT_FALSE(PatternMatches(MakePattern("*", "TXT"), "README  TX "));
  // A blank in the pattern accepts nothing but a blank, so "X" does not take "XY".
  EXPECT_FALSE(PatternMatches(MakePattern("X", ""), "XY         "));
}

TEST_F(SelectionTest, SpecificationVersionsAndGroups) {
  // Without ';' the mode is VERSION_ONE with version 0, but a verbose listing turns it into
  // VERSION_ALL. ";*" asks for all versions, ";2" for version 2, and a bare ';' for version 0
  // again.
  struct Row {
    const char* text;
    bool verbose;
    uint8_t mode;
    uint32_t version;
    // The directory keeps its closing '\' or ':', since groups are compared by this text. A word
    // that ends there, such as "SUB\", gets a pattern of question marks only.
    const char* directory;
    const char* field;
  } rows[] = {
      {"*.C", false, VERSION_ONE, 0, "", "????????C  "},
      {"*.C", true, VERSION_ALL, 0, "", "????????C  "},
      {"*.C;*", false, VERSION_ALL, 0, "", "????????C  "},
      {"README;2", false, VERSION_ONE, 2, "", "README     "},
      {"README;", false, VERSION_ONE, 0, "", "README     "},
      {"SUB\\", false, VERSION_ONE, 0, "SUB\\", "???????????"},
      {"C:\\WORK\\*.TXT;12", false, VERSION_ONE, 12, "C:\\WORK\\", "????????TXT"},
      {"C:X.*", false, VERSION_ONE, 0, "C:", "X       ???"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Inclusions.groups.clear();
    Command.verboseList = r.verbose;
    AddSpecification(r.text, true);
    const FileSpec& s = Only(Inclusions);
    EXPECT_EQ(s.versionMode, r.mode);
    EXPECT_EQ(s.version, r.version);
    EXPECT_EQ(Inclusions.groups.front().directory, r.directory);
    EXPECT_EQ(Field(s.pattern), r.field);
    EXPECT_FALSE(s.matched);
  }
  // Groups by exact directory text, newest group and specification first.
  Inclusions.groups.clear();
  Command.verboseList = false;
  // A new directory text puts a group in front: first "", then "SUB\", then "sub\", which differs
  // by case alone. "*.H" has no directory and joins the "" group ahead of "*.C", so four words
  // make three groups.
  for (const char* t : {"*.C", "SUB\\*.H", "*.H", "sub\\X"}) AddSpecification(t, true);
  ASSERT_EQ(Inclusions.groups.size(), 3u);
  EXPECT_EQ(Inclusions.groups[0].directory, "sub\\");
  EXPECT_EQ(Inclusions.groups[2].directory, "");
  EXPECT_EQ(Inclusions.groups[2].specs[0].text, "*.H");
  EXPECT_EQ(Inclusions.groups[2].specs[1].text, "*.C");
  // The first exclusion brings the empty-directory group.
  AddSpecification("SUB\\*.BAK", false);
  // The new "SUB\" group stands in front, which leaves the empty-directory group at index 1.
  ASSERT_EQ(Exclusions.groups.size(), 2u);
  EXPECT_EQ(Exclusions.groups[1].directory, "");
  // List commands start matched (no warning).
  Command.listCommand = true;
  // Without a directory it joins the existing "" group, still at index 2, as that group's first
  // specification.
  AddSpecification("*.DOC", true);
  EXPECT_TRUE(Inclusions.groups[2].specs[0].matched);
}

TEST_F(SelectionTest, FileTokensAndDefaults) {
  // A leading '!' makes an exclusion and a leading '#' names the destination; the other two words
  // are inclusions, hence the count of 2 below.
  AddFileToken("!*.BAK");
  AddFileToken("#OUT");
  AddFileToken("D:*.TXT");
  AddFileToken("C:*.DOC");
  FinishFileTokens();
  EXPECT_EQ(Inclusions.Count(), 2u);
  // The destination gets a closing '\' so that a file name can be appended directly.
  EXPECT_EQ(Command.destination, "OUT\\");
  EXPECT_EQ(Command.labelDrive, 'D');  // the first inclusion's drive

  Inclusions.groups.clear();
  // With no inclusion left, "*.*" is supplied; the exclusion from before does not count as one.
  FinishFileTokens();
  EXPECT_EQ(Only(Inclusions).text, "*.*");

  Inclusions.groups.clear();
  // A delete command gets no such default: an exclusion alone would otherwise mean deleting
  // everything else. The expected text is a regular expression, so the stars and dots are escaped.
  Command.deleteCommand = true;
  AddFileToken("!*.BAK");
  KRX_FATAL(FinishFileTokens(), 120, "to delete all files \\*\\.\\* is needed");
}

TEST_F(SelectionTest, OwnFilesAreExcluded) {
  // The nullptr call empties both lists and puts in the program's own two patterns, so it has to
  // come before the archive's name and before the specifications.
  ExcludeOwnFiles(nullptr);
  // The archive excludes its own name and the same name with .KRR, both without regard to the
  // directory it was given in.
  ExcludeOwnFiles("C:\\DATA\\ARCH.KRX");
  DirGroup g{"", {}};
  AddSpecification("*.*", true);
  DirGroup& inc = Inclusions.groups.front();
  (void)g;
  for (const char* n : {"ARCH.KRX", "ARCH.KRR", "K$$ABCDE.TMP", "K$~RESLT.OK"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(SelectCandidate(inc, Candidate{"", n}), nullptr);
    EXPECT_EQ(SelectCandidate(inc, Candidate{"DEEP\\", n}), nullptr);
  }
  // Name and extension must both agree: ARCH with another extension and another .KRX archive are
  // still taken.
  EXPECT_NE(SelectCandidate(inc, Candidate{"", "ARCH.TXT"}), nullptr);
  EXPECT_NE(SelectCandidate(inc, Candidate{"", "OTHER.KRX"}), nullptr);
  // Without an archive name the lists start over.
  ExcludeOwnFiles(nullptr);
  EXPECT_TRUE(Inclusions.Empty());
  // The two program patterns remain, while the entries for ARCH.KRX and ARCH.KRR are gone.
  EXPECT_EQ(Exclusions.Count(), 2u);
}

// A work or temporary name written out in full is the user's own choice:
// the program's exclusions let it by, the archive's own names do not.
TEST_F(SelectionTest, WorkFileNamesNamedExactly) {
  ExcludeOwnFiles(nullptr);
  ExcludeOwnFiles("ARCH.KRX");
  // Four words are exact names, one of them in small letters; "K$~*.TXT" and "*.*" match by
  // wildcard. None has a directory, so they share one group.
  for (const char* spec : {"K$~BAN.TXT", "k$~noadd.lck", "K$$PRF.TMP", "ARCH.KRR", "K$~*.TXT", "*.*"})
    AddSpecification(spec, true);
  DirGroup& g = Inclusions.groups.front();
  // K$~COMM.TXT matches "K$~*.TXT" and "*.*", but no word spells it out, so the program's
  // exclusion holds. ARCH.KRR is spelled out and is refused all the same.
  struct Row {
    const char* name;
    bool selected;
  } rows[] = {{"K$~BAN.TXT", true}, {"K$~NOADD.LCK", true}, {"K$$PRF.TMP", true},
              {"K$~COMM.TXT", false}, {"ARCH.KRR", false}, {"K$$ABCDE.TMP", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SelectCandidate(g, Candidate{"", r.name}) != nullptr, r.selected);
  }
}

// Every inclusion of the group that matches is marked, not just the first.
TEST_F(SelectionTest, OverlappingSpecificationsAreAllMarked) {
  // The candidate has version 0. ";1" is the newest word and fails on the version, "N*.TXT"
  // matches next, and the older "NOTES.TXT" has to be marked although a match was already found.
  AddSpecification("NOTES.TXT", true);
  AddSpecification("N*.TXT", true);
  AddSpecification("NOTES.TXT;1", true);
  DirGroup& g = Inclusions.groups.front();
  ASSERT_NE(SelectCandidate(g, Candidate{"", "NOTES.TXT", 0}), nullptr);
  const auto unmatched = UnmatchedInclusions();
  // ASSERT ends the test on a wrong count, before unmatched[0] is read.
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0]->text, "NOTES.TXT;1");
}

TEST_F(SelectionTest, MatchingRules) {
  AddSpecification("*.C", true);
  AddSpecification("README;2", true);
  // Added last, it is tried first, and it takes any name and version. That is why it is the match
  // reported for MAIN.C and README below, not the narrower words.
  AddSpecification("*.*;*", true);
  DirGroup& g = Inclusions.groups.front();
  AddSpecification("*.BAK", false);
  AddSpecification("OLD\\*.*", false);
  // The last row gives the name in the twelve-character listing form: eight of name, a blank,
  // three of extension. It must select just as MAIN.C does.
  struct Row {
    const char* dir;
    const char* name;
    uint32_t version;
    bool subdirs;
    const char* by;  // text of the matching inclusion, nullptr: not selected
  } rows[] = {
      {"", "MAIN.C", 0, false, "*.*;*"},  // newest specification first
      {"", "README", 2, false, "*.*;*"},
      {"", "X.BAK", 0, false, nullptr},   // excluded everywhere
      {"SUB\\", "X.BAK", 0, true, nullptr},
      {"SUB\\", "MAIN.C", 0, false, nullptr},  // subdirectories off
      {"SUB\\", "MAIN.C", 3, true, "*.*;*"},
      {"OLD\\", "MAIN.C", 0, true, nullptr},
      {"", "MAIN     C  ", 0, false, "*.*;*"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.dir) + r.name);
    Options.subdirectories = r.subdirs ? 1 : 0;
    const FileSpec* s = SelectCandidate(g, Candidate{r.dir, r.name, r.version});
    if (r.by == nullptr) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->text, r.by);
    }
  }
  // Versions: one version only, and the current one without ';'.
  Inclusions.groups.clear();
  AddSpecification("README;2", true);
  AddSpecification("*.C", true);
  DirGroup& h = Inclusions.groups.front();
  EXPECT_EQ(SelectCandidate(h, Candidate{"", "README", 1}), nullptr);
  EXPECT_NE(SelectCandidate(h, Candidate{"", "README", 2}), nullptr);
  EXPECT_EQ(SelectCandidate(h, Candidate{"", "A.C", 1}), nullptr);
  EXPECT_NE(SelectCandidate(h, Candidate{"", "A.C", 0}), nullptr);
  // Each of the two words took one candidate above, which is enough to mark it; the refused
  // versions do not undo that.
  EXPECT_TRUE(UnmatchedInclusions().empty());
}

TEST_F(SelectionTest, FiltersAndUnmatched) {
  AddSpecification("*.*", true);
  AddSpecification("MISSING.TXT", true);
  DirGroup& g = Inclusions.groups.front();
  // The filters apply together. 0x20 is the archive bit and 0x22 adds the hidden bit, so the first
  // candidate passes, the second is hidden and the third lacks the archive bit. Moments 99 and 201
  // lie just outside 100 to 200.
  Options.excludedAttributes = EFA_HIDDEN;
  Options.archiveBitOnly = 1;
  Options.excludeEarlier = 1;
  Options.excludeEarlierMoment = 100;
  Options.excludeLater = 1;
  Options.excludeLaterMoment = 200;
  EXPECT_NE(SelectCandidate(g, Candidate{"", "A.TXT", 0, 0x20, 150}), nullptr);
  EXPECT_EQ(SelectCandidate(g, Candidate{"", "A.TXT", 0, 0x22, 150}), nullptr);
  EXPECT_EQ(SelectCandidate(g, Candidate{"", "A.TXT", 0, 0x00, 150}), nullptr);
  EXPECT_EQ(SelectCandidate(g, Candidate{"", "A.TXT", 0, 0x20, 99}), nullptr);
  EXPECT_EQ(SelectCandidate(g, Candidate{"", "A.TXT", 0, 0x20, 201}), nullptr);
  // A candidate that a filter drops does not count as a match.
  auto unmatched = UnmatchedInclusions();
  // "*.*" was marked by the one candidate that passed; no candidate was named MISSING.TXT.
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0]->text, "MISSING.TXT");
}

// Repeating a target with the same second argument is accepted; the same target with a different
// one is fatal, as one file would be asked for in two ways.
TEST_F(SelectionTest, DoubleReference) {
  NoteSelectedTarget("\\DOC\\A.TXT;0", ".\\");
  NoteSelectedTarget("\\DOC\\A.TXT;0", ".\\");
  KRX_FATAL(NoteSelectedTarget("\\DOC\\A.TXT;0", "OUT\\"), 120,
            "double reference to single file, please simplify command line");
  // When deleting, the differing second argument no longer matters, so the call that was fatal
  // above passes.
  Command.deleteCommand = true;
  NoteSelectedTarget("\\DOC\\A.TXT;0", "OUT\\");
}

TEST_F(SelectionTest, ArchiveNames) {
  // A name without an extension gets .KRX, and a closing dot asks for none and is dropped: "DATA."
  // becomes "DATA". A given extension or directory is kept.
  struct Row {
    const char* token;
    const char* pushed;
  } rows[] = {
      {"DATA", "DATA.KRX"},      {"DATA.", "DATA"},
      {"SUB\\DATA.ARJ", "SUB\\DATA.ARJ"}, {"C:\\X\\Y", "C:\\X\\Y.KRX"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.token);
    AddArchiveToken(r.token);
    EXPECT_EQ(PopAll(), std::vector<std::string>{r.pushed});
  }
  // While this variable is ON the default extension is .PKX. It is removed right after the call,
  // before the checks that follow.
  platform::SetHostEnv("KRX_PKC", "ON");
  AddArchiveToken("DATA");
  platform::UnsetHostEnv("KRX_PKC");
  EXPECT_EQ(PopAll(), std::vector<std::string>{"DATA.PKX"});
  Write("DATA.ARJ", "x");
  // With the first flag set, a bare name is resolved to the archive found on disk, here DATA.ARJ,
  // instead of getting .KRX.
  AddArchiveToken("DATA", ArchiveTokenMode{true, false});
  EXPECT_EQ(PopAll(), std::vector<std::string>{"DATA.ARJ"});
  KRX_FATAL(AddArchiveToken("DATA.KRR"), 120,
            "the .KRR extention is reserved for Mendrix files");
}

TEST_F(SelectionTest, ArchiveWildcardsAndSubdirectorySearch) {
  // Host paths are written with '/', while the names that come back from the stack use '\'.
  std::filesystem::create_directories(dir_ + "/A/DEEP");
  std::filesystem::create_directories(dir_ + "/B");
  for (const char* f : {"ONE.KRX", "TWO.KRX", "NOT.TXT", "A/IN.KRX", "A/DEEP/LOW.KRX", "B/B.KRX"})
    Write(f, "x");
  AddArchiveToken("*.KRX");
  EXPECT_EQ(PopAll(), (std::vector<std::string>{"TWO.KRX", "ONE.KRX"}));  // last found first

  Options.archiveSearch = 1;
  // The bare "*" gets the default extension, which leaves out NOT.TXT: five of the six files
  // remain. B is searched after A, so its archive is on top of the stack.
  AddArchiveToken("*");
  std::vector<std::string> all = PopAll();
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front(), "B\\B.KRX");
  EXPECT_NE(std::find(all.begin(), all.end(), "A\\DEEP\\LOW.KRX"), all.end());

  // Nothing found: a warning, the command goes on.
  Options.archiveSearch = 0;
  AddArchiveToken("NONE*");
  EXPECT_EQ(ArchiveCount(), 0u);
  EXPECT_EQ(shell::WarningCount, 1);

  // Add excludes every archive it resolves from the files to add.
  ExcludeOwnFiles(nullptr);
  // The second flag adds the exclusions for ONE.KRX and ONE.KRR. The nullptr call must come first,
  // because it would empty the list again.
  AddArchiveToken("ONE", ArchiveTokenMode{false, true});
  AddSpecification("*.*", true);
  EXPECT_EQ(SelectCandidate(Inclusions.groups.front(), Candidate{"", "ONE.KRX"}), nullptr);
  EXPECT_EQ(SelectCandidate(Inclusions.groups.front(), Candidate{"", "ONE.KRR"}), nullptr);
}

// Real names: an exact name present in the directory takes that entry
// alone; otherwise 8.3 patterns, the real name ignoring case, and wildcards
// over the real name.
TEST_F(SelectionTest, RealNames) {
  // Stands for the directory's real names, with two pairs that differ by case alone; NoteRealNames
  // asks it whether a word is present exactly as written.
  const std::vector<std::string> here = {"readme.TXT", "ReadMe.txt", "Makefile", "makefile", "MAKEFILE.BAK",
                                         "photo.jpeg", "\xE6\x97\xA5.txt"};
  struct Row {
    const char* spec;
    const char* entry83;
    const char* real;
    bool taken;
  } rows[] = {
      {"readme.TXT", "README.TXT", "readme.TXT", true},
      {"readme.TXT", "REA~MI4X.TXT", "ReadMe.txt", false},
      {"makefile", "MAKEFILE", "Makefile", false},
      {"makefile", "MAK~940H", "makefile", true},
      {"README.TXT", "REA~MI4X.TXT", "ReadMe.txt", true},  // no exact name here: case ignored
      {"readme.txt", "README.TXT", "readme.TXT", true},
      {"OTHER.TXT", "OTHER.TXT", "", true},                 // no real name known: 8.3 alone
      {"*.jpeg", "PHO~AB12.JPE", "photo.jpeg", true},
      {"*.JPEG", "PHO~AB12.JPE", "photo.jpeg", true},
      {"p?oto.*", "PHO~AB12.JPE", "photo.jpeg", true},
      {"?.txt", "___~TDZL.TXT", "\xE6\x97\xA5.txt", true},  // '?' is one character, not one byte
      {"*", "README.TXT", "readme.TXT", true},              // the real name has no 8.3 limits
      {"*", "README.TXT", "", false},                       // 8.3: no extension only
      {"*", "README.TXT", "README.TXT", false},             // no long name of its own: 8.3 alone
      {"README.TXT", "README.TXT", "README.TXT", true},
      {"photo*.bak", "PHO~AB12.JPE", "photo.jpeg", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.spec) + " / " + r.real);
    Inclusions.groups.clear();
    Exclusions.groups.clear();
    AddSpecification(r.spec, true);
    DirGroup& g = Inclusions.groups.front();
    // Needed after AddSpecification and before SelectCandidate: it settles which words are exact.
    // "readme.TXT" is listed, so ReadMe.txt is refused; "README.TXT" is not, so ReadMe.txt matches
    // without regard to case.
    NoteRealNames(g, [&here](std::string_view n) { return std::find(here.begin(), here.end(), n) != here.end(); });
    Candidate c{"", r.entry83};
    c.realName = r.real;
    EXPECT_EQ(SelectCandidate(g, c) != nullptr, r.taken);
  }
  // Exclusions take real names the same way.
  Inclusions.groups.clear();
  Exclusions.groups.clear();
  AddSpecification("*.*", true);
  AddSpecification("makefile", false);
  DirGroup& g = Inclusions.groups.front();
  // The inclusion group is passed, yet the exclusion is settled too: "makefile" is listed and so
  // blocks that entry alone. By its 8.3 pattern it would also block MAKEFILE, the entry whose real
  // name is Makefile.
  NoteRealNames(g, [&here](std::string_view n) { return std::find(here.begin(), here.end(), n) != here.end(); });
  Candidate lower{"", "MAK~940H"}, upper{"", "MAKEFILE"};
  lower.realName = "makefile";
  upper.realName = "Makefile";
  EXPECT_EQ(SelectCandidate(g, lower), nullptr);
  EXPECT_NE(SelectCandidate(g, upper), nullptr);
}

}  // namespace
}  // namespace krx::commands
