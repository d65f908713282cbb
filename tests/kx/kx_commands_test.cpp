// kx's commands end to end: add, list, extract, delete with their options,
// refusals and warnings, as a user runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/kx/kx_fixture.h"
#include "tests/shell/kx_process.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// Files under root: relative name -> (contents, mtime in seconds, writable).
struct Entry {
  // The whole file contents, compared byte by byte, so zero bytes count like others.
  std::string data;
  // In whole seconds since the epoch; compare it with a tolerance where the archiver has stored
  // it.
  long mtime;
  // Only the owner's write bit, the host side of the DOS read-only attribute.
  bool writable;
};
// Reads every regular file below root into memory. Directories get no entry of their own, so an
// empty one leaves no trace in a comparison.
std::map<std::string, Entry> Tree(const std::string& root) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st{};
    stat(e.path().c_str(), &st);
    // Keyed by the path below root, so that two trees with different roots can be compared name by
    // name.
    out[fs::relative(e.path(), root).string()] =
        Entry{ReadFile(e.path().string()), static_cast<long>(st.st_mtime),
              (st.st_mode & S_IWUSR) != 0};
  }
  return out;
}

// Builds a tree, archives it with subdirectories, extracts it elsewhere and compares the two trees
// through Tree. The inputs cover what a DOS-style archiver could lose: long and mixed-case names,
// nested directories, binary data and a read-only file.
TEST_F(KxCommands, ATreeRoundTripsWithNamesContentsTimesAndReadOnlyBits) {
  const long t0 = 946684800;  // 2000-01-01
  Put("tree/readme.txt", "read me\n", t0);
  Put("tree/Mixed Case Name.Document", std::string(5000, 'x') + "tail", t0 + 3600);
  // The length 4 is needed: without it the literal would end at its leading zero byte and give an
  // empty string. The odd t0 + 7 cannot be held in two-second steps.
  Put("tree/sub/deeper/data.bin", std::string("\0\1\2\3", 4) + std::string(20000, 'q'), t0 + 7);
  Put("tree/sub/UPPER.TXT", "upper", t0 + 60);
  Put("tree/sub/locked.txt", "locked", t0 + 120);
  // Done after the file is written, since the mode takes away the right to write it again.
  chmod(P("tree/sub/locked.txt").c_str(), 0444);
  fs::current_path(dir_);

  KxResult add = Kx({"A", "-S", "ARCH", "tree\\*.*"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  EXPECT_TRUE(Contains(add.out, "Adding files to ARCH.KRX"));
  EXPECT_TRUE(Contains(add.out, "Everything went OK"));

  KxResult list = Kx({"V", "-S", "ARCH"});
  ASSERT_EQ(list.exitCode, 0) << list.out;
  EXPECT_TRUE(Contains(list.out, "Listing files from ARCH.KRX"));

  fs::create_directories(P("copy"));
  // 3: always create the directories below the destination.
  KxResult ext = Kx({"X", "-S", "ARCH", "#copy"}, "3\n");
  ASSERT_EQ(ext.exitCode, 0) << ext.out;
  EXPECT_TRUE(Contains(ext.out, "(destination path copy\\)"));

  auto want = Tree(P("tree")), got = Tree(P("copy"));
  // Equal sizes here, plus every wanted name found below, mean the two sets of names are the same:
  // an extra extracted file fails as well as a lost one.
  ASSERT_EQ(got.size(), want.size()) << ext.out;
  for (const auto& [name, e] : want) {
    SCOPED_TRACE(name);
    // Must stop the test here: got[name] on a missing name would insert an empty Entry and report
    // misleading differences.
    ASSERT_TRUE(got.count(name));
    EXPECT_EQ(got[name].data, e.data);
    // DOS times count seconds in twos, so a file dated t0 + 7 may come back a second off.
    EXPECT_LE(std::abs(got[name].mtime - e.mtime), 2);
    EXPECT_EQ(got[name].writable, e.writable);
  }
}

// Adds the same three versions to two archives, with A to BASIC and with AI to INCR. BASIC ends
// with one entry without a number; INCR keeps all three.
TEST_F(KxCommands, BasicKeepsOneVersionIncrementalKeepsEach) {
  for (int i = 0; i < 3; ++i) {
    // Each round changes both the text and the time, 100 seconds apart, so no round can be taken
    // for an unchanged file.
    Put("NOTE.TXT", "version " + std::to_string(i), 946684800 + i * 100);
    ASSERT_EQ(Kx({"A", "BASIC", "NOTE.TXT"}).exitCode, 0);
    KxResult r = Kx({"AI", "INCR", "NOTE.TXT"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  KxResult basic = Kx({"V", "BASIC"});
  EXPECT_TRUE(Contains(basic.out, "NOTE")) << basic.out;
  EXPECT_FALSE(Contains(basic.out, ";1")) << basic.out;
  KxResult incr = Kx({"V", "INCR"});
  EXPECT_TRUE(Contains(incr.out, ";1")) << incr.out;
  EXPECT_TRUE(Contains(incr.out, ";2")) << incr.out;
  // Three versions give only two numbers: the newest is listed without one, the older two as ;1
  // and ;2.
  EXPECT_FALSE(Contains(incr.out, ";3")) << incr.out;

  // One version by number, and all of them.
  fs::create_directories(P("v"));
  ASSERT_EQ(Kx({"E", "INCR", "NOTE.TXT;2", "#v"}).exitCode, 0);
  // Version numbers count back from the newest: ;1 is "version 1" and ;2 is "version 0", the first
  // one added.
  EXPECT_EQ(ReadFile(P("v/NOTE.TXT")), "version 0");
}

// The second add sees the same files with the same times, so it skips all of them and reports
// their total: 3000 + 2000 bytes, printed with a thousands separator.
TEST_F(KxCommands, SmartSkippingAddsNothingForUnchangedFiles) {
  Put("A.TXT", std::string(3000, 'a'), 946684800);
  Put("B.TXT", std::string(2000, 'b'), 946684800);
  ASSERT_EQ(Kx({"A", "ARCH", "*.TXT"}).exitCode, 0);
  KxResult again = Kx({"A", "ARCH", "*.TXT"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Smart skipping 5,000 bytes")) << again.out;
}

// Move mode in both directions: M removes the sources once they are in the archive, EM removes the
// entries once they are extracted. In between, a refused M must leave its source alone.
TEST_F(KxCommands, MoveModeDeletesSourcesOnlyAfterSuccess) {
  Put("MOVE1.TXT", "one");
  Put("MOVE2.TXT", "two");
  KxResult r = Kx({"M", "ARCH", "MOVE*.TXT"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(Has("MOVE1.TXT"));
  EXPECT_FALSE(Has("MOVE2.TXT"));
  EXPECT_TRUE(Contains(List(), "MOVE1"));

  // A refused add moves nothing.
  Put("KEEP.TXT", "keep");
  // An empty file is enough: the archive counts as locked because the file is there, whatever it
  // holds.
  Put("ARCH.KLC", "");
  KxResult refused = Kx({"M", "ARCH", "KEEP.TXT"});
  EXPECT_EQ(refused.exitCode, 135) << refused.out;
  EXPECT_TRUE(Has("KEEP.TXT"));

  // Extract in move mode takes the files out of the archive.
  fs::remove(P("ARCH.KLC"));
  fs::create_directories(P("out"));
  ASSERT_EQ(Kx({"EM", "ARCH", "MOVE1.TXT", "#out"}).exitCode, 0);
  EXPECT_EQ(ReadFile(P("out/MOVE1.TXT")), "one");
  std::string after = List();
  EXPECT_FALSE(Contains(after, "MOVE1")) << after;
  EXPECT_TRUE(Contains(after, "MOVE2")) << after;
}

// A specification that selects nothing gives warning 20 when extracting, but is no error when
// listing.
TEST_F(KxCommands, UnmatchedSpecificationsWarnExceptWhenListing) {
  Put("A.DOC", "doc");
  ASSERT_EQ(Kx({"A", "ARCH", "A.DOC"}).exitCode, 0);
  fs::create_directories(P("out"));
  KxResult e = Kx({"E", "ARCH", "*.DOC", "MISSING.TXT", "#out"});
  EXPECT_EQ(e.exitCode, 20) << e.out;
  EXPECT_TRUE(Contains(e.out, "no file found matching MISSING.TXT")) << e.out;
  // The warning does not stop the command: what the other specification matched is still
  // extracted.
  EXPECT_EQ(ReadFile(P("out/A.DOC")), "doc");

  KxResult l = Kx({"L", "ARCH", "NOTHERE.*"});
  EXPECT_EQ(l.exitCode, 0) << l.out;
  EXPECT_FALSE(Contains(l.out, "no file found")) << l.out;
}

// Adds without a file specification, which takes whatever the directory holds, at a time when the
// directory also holds the archive itself and work files.
TEST_F(KxCommands, AddNeverTakesTheArchiveItsRecoverFileOrWorkFiles) {
  Put("REAL.TXT", "real");
  Put("K$$ABCDE.TMP", "temp");
  Put("K$~WORK.TMP", "work");
  ASSERT_EQ(Kx({"A", "ARCH", "REAL.TXT"}).exitCode, 0);
  // ARCH.KRX exists by now and lies in the directory being added, so it would be taken if it were
  // not left out.
  KxResult r = Kx({"A", "ARCH"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string l = Names(List());
  EXPECT_TRUE(Contains(l, "REAL.TXT")) << l;
  EXPECT_FALSE(Contains(l, "ARCH.KRX")) << l;
  EXPECT_FALSE(Contains(l, "K$$")) << l;
  EXPECT_FALSE(Contains(l, "K$~")) << l;

  // An archive elsewhere: files named like it and its recover file are
  // left out in every directory.
  fs::create_directories(P("store"));
  Put("ARCH.KRR", "stale");
  Put("sub/ARCH.KRX", "copy");
  KxResult other = Kx({"A", "-S", "STORE\\ARCH"});
  ASSERT_EQ(other.exitCode, 0) << other.out;
  std::string ls = Names(Kx({"L", "-S", "STORE\\ARCH"}).out);
  EXPECT_TRUE(Contains(ls, "REAL.TXT")) << ls;
  // The shared prefix covers both ARCH.KRX, which lies here and in sub, and the stale ARCH.KRR.
  EXPECT_FALSE(Contains(ls, "ARCH.KR")) << ls;
}

// The warnings a command line gives, as "WARNING n: text".
std::vector<std::string> Warnings(const std::string& out) {
  std::vector<std::string> w;
  // Takes each match up to the end of its line and goes on one character later. If the last line
  // has no line end, the length becomes very large and substr cuts it at the end of the text.
  for (std::size_t at = out.find("WARNING "); at != std::string::npos; at = out.find("WARNING ", at + 1))
    w.push_back(out.substr(at, out.find_first_of("\r\n", at) - at));
  return w;
}

// Which specifications select what: every one that matches is marked (no
// false warning when two overlap), one file named twice for one target is
// taken once, an exact name reaches a work-file name (K$~) that wildcards
// never do, and unprotect takes its options before its reliability check.
TEST_F(KxCommands, SpecificationsCommandsExitCodesAndWarnings) {
  // Each row runs on its own freshly made archive, so rows do not depend on their order. What is
  // checked after the run follows from the command letter, the exit code and the prefixes of the
  // arguments.
  struct Row {
    std::vector<std::string> args;  // the command line
    // 100 and above are fatal and must leave the archive unchanged; 20 is a warning after which
    // the rest of the work is still done.
    int exitCode;
    // The complete list in order, so an unexpected extra warning fails the row too.
    std::vector<std::string> warnings;
  } rows[] = {
      {{"E", "ARCH", "NOTES.TXT", "N*.TXT"}, 0, {}},
      {{"E", "ARCH", "N*.TXT", "NOTES.TXT"}, 0, {}},
      {{"E", "ARCH", "NOTES.TXT", "NOTES.TXT"}, 0, {}},
      {{"E", "ARCH", "NOTES.TXT", "MISSING.TXT"}, 20, {"WARNING 20: no file found matching MISSING.TXT"}},
      {{"D", "ARCH", "U*.H", "UTIL.H"}, 0, {}},
      {{"D", "-S", "ARCH", "UTIL.H", "SUB\\UTIL.H"}, 0, {}},
      {{"E", "-S", "ARCH", "UTIL.H", "SUB\\UTIL.H"}, 120, {}},  // two targets
      {{"A", "NEW", "K$~BAN.TXT", "NEW.TXT"}, 0, {}},
      {{"A", "NEW", "K$~*.*"}, 20, {"WARNING 20: no file found matching K$~*.*"}},
      {{"E", "ARCH", "K$~NOADD.LCK"}, 0, {}},
      {{"E", "ARCH", "K$~*.LCK"}, 20, {"WARNING 20: no file found matching K$~*.LCK"}},
      {{"D", "ARCH", "K$~NOADD.LCK"}, 0, {}},
      {{"U", "!RELIA=P", "ARCH"}, 123, {}},
      {{"U", "!RELIA=P", "MISSING"}, 123, {}},
      {{"U", "ARCH", "!RELIA=P"}, 123, {}},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const std::string& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    // Clears what the row before left behind, but keeps the settings file, which the fixture wrote
    // once for the whole test.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "TROVEK.INI") fs::remove_all(e.path());
    Put("NOTES.TXT", "notes");
    Put("UTIL.H", "util");
    Put("SUB/UTIL.H", "sub util");
    Put("K$~NOADD.LCK", "");
    // The lock file has to be named beside *.*, since wildcards do not reach K$~ names.
    ASSERT_EQ(Kx({"A", "-S", "ARCH", "*.*", "K$~NOADD.LCK"}).exitCode, 0);
    ASSERT_EQ(Kx({"P", "ARCH"}).exitCode, 0);
    // With the sources gone, a file found after the run can only have come out of the archive.
    for (const char* f : {"NOTES.TXT", "UTIL.H", "SUB/UTIL.H", "K$~NOADD.LCK"}) fs::remove(P(f));
    // Made only after ARCH, so that these two are not in it; they are the sources for the rows
    // that add to NEW.
    Put("K$~BAN.TXT", "banner");
    Put("NEW.TXT", "new");
    const std::string before = ReadFile(P("ARCH.KRX"));
    const KxResult k = Kx(r.args);
    EXPECT_EQ(k.exitCode, r.exitCode) << k.out;
    EXPECT_EQ(Warnings(k.out), r.warnings) << k.out;
    if (r.exitCode >= 100) {
      EXPECT_EQ(ReadFile(P("ARCH.KRX")), before);
    }
    // Tells whether an argument after the command word starts with prefix. The search skips
    // args[0], so the command letter is never taken for a name.
    auto named = [&r](const std::string& prefix) {
      return std::any_of(r.args.begin() + 1, r.args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    };
    if (r.args[0] == "E" && r.exitCode < 100) {
      EXPECT_EQ(Has("NOTES.TXT"), named("N")) << "NOTES.TXT";
      // The longer prefix tells an exact name from a wildcard: K$~NOADD.LCK starts with K$~NOADD
      // and must be extracted, K$~*.LCK does not and must leave the file in the archive.
      EXPECT_EQ(Has("K$~NOADD.LCK"), named("K$~NOADD")) << "K$~NOADD.LCK";
    }
    if (r.args[0] == "D") {
      // The listing looks into subdirectories only where the delete did, so both cover the same
      // part of the archive.
      const bool subdirs = named("-S");
      const std::string l =
          Names(Kx({"V", subdirs ? "-S" : "-I", "ARCH", "*.*", "K$~NOADD.LCK"}).out);
      // V pads the name to eight characters and puts a space before the extension: UTIL and H
      // stand five spaces apart, while the eight characters of K$~NOADD leave just one.
      EXPECT_FALSE(Contains(l, named("K$~") ? "K$~NOADD LCK" : "UTIL     H")) << l;
      // The entry that was not named must still be there, so a delete that takes too much fails as
      // well.
      EXPECT_TRUE(Contains(l, named("K$~") ? "UTIL     H" : "K$~NOADD LCK")) << l;
    }
    if (r.args[0] == "A" && r.exitCode == 0) {
      // The banner is named explicitly because *.* would leave it out of the listing even if it
      // were in the archive.
      const std::string l = Names(Kx({"L", "NEW", "*.*", "K$~BAN.TXT"}).out);
      EXPECT_TRUE(Contains(l, "K$~BAN.TXT")) << l;
      EXPECT_TRUE(Contains(l, "NEW.TXT")) << l;
    }
  }
}

// Banners and locks are archive entries under work-file names: the
// extraction shows a text banner in its frame and an ASK banner asks before
// it goes on; a lock added by name locks the archive.
TEST_F(KxCommands, BannersShowAndLocksAddedByNameLock) {
  Put("K$~BAN.TXT", "Welcome aboard\r\n");
  Put("F.TXT", "f");
  ASSERT_EQ(Kx({"A", "ARCH", "K$~BAN.TXT", "F.TXT"}).exitCode, 0);
  // Both sources are removed so that the extraction has nothing to overwrite and the later checks
  // see only what it wrote.
  fs::remove(P("K$~BAN.TXT"));
  fs::remove(P("F.TXT"));
  KxResult shown = Kx({"E", "ARCH", "F.TXT"}, "y\n");
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  // The frame in code page 437: double-line corners with 77 double bars between them, 79 columns
  // in all.
  const std::string top = "\xC9" + std::string(77, '\xCD') + "\xBB";
  const std::string bottom = "\xC8" + std::string(77, '\xCD') + "\xBC";
  const std::size_t at = shown.out.find(top);
  ASSERT_NE(at, std::string::npos) << shown.out;
  const std::size_t text = shown.out.find("Welcome aboard", at);
  EXPECT_NE(text, std::string::npos) << shown.out;
  // The text has to stand between the two border lines, not merely somewhere in the output.
  EXPECT_LT(text, shown.out.find(bottom, at)) << shown.out;
  EXPECT_EQ(ReadFile(P("F.TXT")), "f");
  EXPECT_FALSE(Has("K$~BAN.TXT"));
  // The user's exclusions and filters are for the user's files.
  KxResult excluded = Kx({"E", "ARCH", "F.TXT", "!*.TXT", "!EED=1981"}, "y\n");
  EXPECT_EQ(excluded.exitCode, 20) << excluded.out;  // F.TXT itself is excluded
  // The banner's own name matches !*.TXT too, yet it is still shown.
  EXPECT_TRUE(Contains(excluded.out, "Welcome aboard")) << excluded.out;
  EXPECT_FALSE(Has("K$~BAN.TXT"));

  // The archive now holds both banners, so the extractions below need two answers, one line each.
  Put("K$~BAN.ASK", "");
  ASSERT_EQ(Kx({"A", "ARCH", "K$~BAN.ASK"}).exitCode, 0);
  fs::remove(P("K$~BAN.ASK"));
  fs::remove(P("F.TXT"));
  // The first answer goes on past the text banner, the second says no to the ASK banner. The run
  // must end before F.TXT is written.
  KxResult refused = Kx({"E", "ARCH", "F.TXT"}, "y\nn\n");
  EXPECT_EQ(refused.exitCode, 100) << refused.out;
  EXPECT_TRUE(Contains(refused.out, "FATAL ERROR 100: user discontinued command")) << refused.out;
  EXPECT_FALSE(Has("F.TXT"));
  EXPECT_FALSE(Has("K$~BAN.ASK"));
  EXPECT_EQ(Kx({"E", "ARCH", "F.TXT"}, "y\ny\n").exitCode, 0);
  EXPECT_TRUE(Has("F.TXT"));

  // From here on the archive refuses additions, so this has to be the last change made to it.
  Put("K$~NOADD.LCK", "");
  ASSERT_EQ(Kx({"A", "ARCH", "K$~NOADD.LCK"}).exitCode, 0);
  Put("G.TXT", "g");
  const std::string before = ReadFile(P("ARCH.KRX"));
  KxResult locked = Kx({"A", "ARCH", "G.TXT"});
  EXPECT_EQ(locked.exitCode, 140) << locked.out;
  EXPECT_TRUE(Contains(locked.out, "archive is protected against the addition of files")) << locked.out;
  EXPECT_EQ(ReadFile(P("ARCH.KRX")), before);
}

// Neither a bare D nor one with only an exclusion may delete anything: an exclusion does not imply
// "all the others".
TEST_F(KxCommands, DeleteNeedsAnInclusion) {
  Put("A.TXT", "a");
  Put("B.BAK", "b");
  ASSERT_EQ(Kx({"A", "ARCH"}).exitCode, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"D", "ARCH"},
                                        std::vector<std::string>{"D", "ARCH", "!*.BAK"}}) {
    KxResult r = Kx(args);
    EXPECT_EQ(r.exitCode, 120);
    EXPECT_TRUE(Contains(r.out, "to delete all files *.* is needed")) << r.out;
  }
  KxResult d = Kx({"D", "ARCH", "*.BAK"});
  ASSERT_EQ(d.exitCode, 0) << d.out;
  EXPECT_TRUE(Contains(d.out, "Deleting files from ARCH.KRX"));
  std::string l = List();
  EXPECT_FALSE(Contains(l, "B.BAK")) << l;
  EXPECT_TRUE(Contains(l, "A.TXT")) << l;
}

// None of the rows may create ARCH.KRX. They share one directory, so a row that made the archive
// would also fail the rows after it.
TEST_F(KxCommands, CommandLineErrorsAreFatalBeforeAnyArchiveIsTouched) {
  Put("A.TXT", "a");
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* message;
  } rows[] = {
      {{"A"}, 120, "no archive specified"},
      {{"Q", "ARCH"}, 120, "unknown command Q"},
      {{"$ZAP", "ARCH"}, 120, "unknown command $ZAP"},
      {{"A", "-TS", "ARCH"}, 120, "unknown option -TS"},
      {{"AZ", "ARCH"}, 120, "unknown option -Z"},
      {{"A", "!WHAT=1", "ARCH"}, 120, "unknown option !WHAT=1"},
      {{"A", "ARCH", "!DTT=1995"}, 120, "Dynamic Time Travel is not possible for 'add'"},
      {{"D", "ARCH", "!DTT=1995", "*.*"}, 120, "Dynamic Time Travel is not possible for 'delete'"},
      {{"DM", "ARCH", "*.*"}, 120, "Move mode is not possible for 'delete'"},
      {{"LM", "ARCH"}, 120, "Move mode is not possible for 'list'"},
      {{"EM", "ARCH", "!DTT=1995"}, 120, "Dynamic Time Travel and Move mode cannot be used together"},
      {{"E", "ARCH", "!DTT=1995-02-30"}, 120, "day should be between 1 and 29, not 30"},
      {{"E", "ARCH", "!ELD=1995X"}, 120, "you can only use digits in a date, not 'X'"},
      {{"E", "ARCH", "!EED=2200"}, 120, "year should be between 1980 and 2107, not 2200"},
      {{"E", "#A", "#B", "ARCH"}, 120, "only one destination path (#...) can be defined"},
      {{"L", "ARCH.KRR"}, 120, "the .KRR extention is reserved for Mendrix files"},
      {{"$GLF"}, 120, "no listfile specified"},
      {{"A", "ARCH", "@NOSCRIPT"}, 120, "cannot find script file NOSCRIPT"},
      {{"L", "!CONTAINS="}, 120, "contains string is too short"},
      {{"A", "!EFA"}, 120, "incomplete command line"},
  };
  for (const Row& r : rows) {
    // Some rows consist of the command word alone, so the second word is read only if there is
    // one.
    SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
    KxResult k = Kx(r.args);
    EXPECT_EQ(k.exitCode, r.code) << k.out;
    EXPECT_TRUE(Contains(k.out, r.message)) << k.out;
    EXPECT_FALSE(Has("ARCH.KRX"));
  }
}

// After the archive name a word starting with ! can be an option or an exclusion. Here both kinds
// begin with the same letters, and the whole word decides.
TEST_F(KxCommands, BangTokensAfterTheArchiveName) {
  Put("RABBIT.TXT", "rabbit");
  Put("OTHER.TXT", "other", 946684800);
  // !RABBIT.TXT excludes a file; !RAB is the option.
  KxResult r = Kx({"A", "ARCH", "*.TXT", "!RABBIT.TXT", "!RAB"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string l = List();
  EXPECT_FALSE(Contains(l, "RABBIT")) << l;
  EXPECT_TRUE(Contains(l, "OTHER")) << l;
  // Shows that !RAB took effect as an option and was not read as a second exclusion.
  EXPECT_TRUE(Contains(r.out, "Resetting archive bits")) << r.out;

  // Time travel named after the archive: the archive before OTHER.TXT came.
  KxResult past = Kx({"L", "ARCH", "!DTT=1995"});
  EXPECT_EQ(past.exitCode, 0) << past.out;
  // A bare year means its last moment. DOS times have two-second steps, so the day ends at
  // 23:59:58. The listing succeeds even though the only entry dates from 2000.
  EXPECT_TRUE(Contains(past.out, "Dynamic Time Travel to DEC-31-1995 23:59:58")) << past.out;
}

TEST_F(KxCommands, ScriptsAndCommandChains) {
  Put("ONE.C", "c");
  Put("TWO.H", "h");
  Put("SKIP.C", "skip");
  Put("LIST.KSC", "*.C *.H");
  Put("SKIP.KSC", "SKIP.C");
  // @LIST brings in its patterns, !@SKIP excludes what its script names, and & starts a second
  // command in the same run. SKIP.C matches *.C and is kept out only by the second script.
  KxResult r = Kx({"A", "ARCH", "@LIST", "!@SKIP", "&", "L", "ARCH"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Adding files to ARCH.KRX"));
  EXPECT_TRUE(Contains(r.out, "Listing files from ARCH.KRX"));
  std::string l = List();
  EXPECT_TRUE(Contains(l, "ONE") && Contains(l, "TWO")) << l;
  EXPECT_FALSE(Contains(l, "SKIP")) << l;

  // The variable wins over the file.
  KxResult v = Kx({"L", "ARCH", "@LIST"}, "", {{"LIST_KSC", "ONE.C"}});
  EXPECT_TRUE(Contains(v.out, "ONE")) << v.out;
  EXPECT_FALSE(Contains(v.out, "TWO")) << v.out;

  // Options of one command do not reach the next.
  KxResult chain = Kx({"L", "ARCH", "!DTT=1995", "&", "L", "ARCH"});
  EXPECT_EQ(chain.exitCode, 0) << chain.out;
  std::size_t second = chain.out.rfind("Listing files from");
  // Must stop here if nothing was found, as substr throws for a position past the end.
  ASSERT_NE(second, std::string::npos);
  // Only the text from the last heading on is searched, so output of the first, time-travelled
  // listing cannot satisfy the check.
  EXPECT_TRUE(Contains(chain.out.substr(second), "ONE")) << chain.out;

  // A script that names itself fails at the 257th read.
  Put("SELF.KSC", "@SELF");
  KxResult self = Kx({"L", "ARCH", "@SELF"});
  EXPECT_EQ(self.exitCode, 120);
  EXPECT_TRUE(Contains(self.out, "more than 250 files specified with @ (cyclic reference?)"));
}

// Each answer is one line of standard input. The exit code differs by case: a declined prompt only
// skips the work, while input that has run out ends the run with 100.
TEST_F(KxCommands, PromptsAnswerFromStandardInput) {
  Put("A.TXT", "a");
  ASSERT_EQ(Kx({"A", "ARCH"}).exitCode, 0);
  // Create the missing destination: 1 = Yes.
  KxResult yes = Kx({"E", "ARCH", "A.TXT", "#NEWDIR"}, "1\n");
  ASSERT_EQ(yes.exitCode, 0) << yes.out;
  EXPECT_EQ(ReadFile(P("NEWDIR/A.TXT")), "a");
  // Overwrite an existing file: answered No, the file stays.
  Put("NEWDIR/A.TXT", "changed");
  KxResult no = Kx({"E", "ARCH", "A.TXT", "#NEWDIR"}, "2\n");
  EXPECT_EQ(ReadFile(P("NEWDIR/A.TXT")), "changed") << no.out;
  // Add into an archive directory that does not exist yet: No skips.
  KxResult skip = Kx({"A", "ARCH", "#\\DOCS", "A.TXT"}, "2\n");
  // Prompts go to standard error, unlike the messages checked in k.out and the like, so they are
  // looked for there.
  EXPECT_TRUE(Contains(skip.err, "Create \\DOCS\\ in ARCH.KRX ?")) << skip.err;
  KxResult list = Kx({"L", "-S", "ARCH"});
  EXPECT_FALSE(Contains(list.out, "DOCS")) << list.out;
  // Without an answer the run ends, never hangs.
  KxResult none = Kx({"A", "ARCH", "#\\DOCS", "A.TXT"}, "");
  EXPECT_EQ(none.exitCode, 100) << none.out;
}

// A system error that no one answers (no terminal, input used up) ends the
// run naming the error and what failed, with an exit code of its own;
// answers given on standard input are still taken.
TEST_F(KxCommands, UnansweredSystemErrorsNameTheirCause) {
  Put("A.TXT", "a");
  Put("B.TXT", "b");
  ASSERT_EQ(Kx({"A", "ARCH", "A.TXT"}).exitCode, 0);
  const std::string before = ReadFile(P("ARCH.KRX"));
  // Each row makes one add fail and gives the answers to the prompt that follows. All rows share
  // ARCH.KRX, which is possible only because no row may change it.
  struct Row {
    const char* kind;
    std::vector<std::string> args;
    // The value for KRX_FAULT: an operation, the file it applies to and the errno to return. Empty
    // where the command fails by itself, as with the missing directory nodir.
    std::string fault;
    std::string input;
    // Pieces of the message in their order; the gaps between them stand for the parts of a
    // temporary name or path that vary from run to run.
    std::vector<std::string> texts;
    // 171 if the input ended without an answer, 170 if the user chose to abort.
    int exitCode;
  } rows[] = {
      {"path not found", {"A", "nodir/inc", "A.TXT"}, "", "",
       {"FATAL ERROR 171: system error 'path not found' (create nodir/K$$",
        ".TMP), no answer at end of input"}, 171},
      {"read-only file system, guarded call", {"A", "ARCH", "B.TXT"}, "write@K$$:1+:EROFS", "",
       {"FATAL ERROR 171: system error 'disk write-protected (on C:)' (C:\\", "\\K$$",
        ".TMP), no answer at end of input"}, 171},
      {"read-only file system, plain call", {"AI", "ARCH", "B.TXT"}, "open@arch.krx:1+:EROFS", "",
       {"FATAL ERROR 171: critical error 'disk write-protected (on C:)' (C:\\",
        "\\ARCH.KRX), no answer at end of input"}, 171},
      {"access denied", {"A", "ARCH", "B.TXT"}, "create@K$$:1+:EACCES", "",
       {"FATAL ERROR 171: system error 'access denied' (create K$$", ".TMP), no answer"}, 171},
      {"disk full", {"A", "ARCH", "B.TXT"}, "write@K$$:1+:ENOSPC", "",
       {"FATAL ERROR 171: system error 'write to K$$", ".TMP failed', no answer at end of input"},
       171},
      {"Try again, then no answer", {"A", "ARCH", "B.TXT"}, "create@K$$:1+:EACCES", "t\n",
       {"FATAL ERROR 171: system error 'access denied'"}, 171},
      {"Abort", {"A", "ARCH", "B.TXT"}, "create@K$$:1+:EACCES", "a\n",
       {"FATAL ERROR 170: system error 'access denied' (create K$$", ") followed by user abort"}, 170},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    std::map<std::string, std::string> env;
    // The variable is left out altogether for a row without a fault, not set to an empty value.
    if (!r.fault.empty()) env["KRX_FAULT"] = r.fault;
    const KxResult k = Kx(r.args, r.input, env);
    EXPECT_EQ(k.exitCode, r.exitCode) << k.out << k.err;
    EXPECT_FALSE(Contains(k.out, "program aborted by user")) << k.out;
    std::size_t at = 0;
    for (const std::string& text : r.texts) {
      // Searching on from the last match makes the order count: ".TMP" must come after "K$$", not
      // just anywhere in the output.
      at = k.out.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << k.out << k.err;
      if (at == std::string::npos) break;
    }
    // Holds for failures in the work file and for the row where opening the archive itself fails.
    EXPECT_EQ(ReadFile(P("ARCH.KRX")), before);
  }
  // The retried prompt was shown twice.
  const KxResult again = Kx({"A", "ARCH", "B.TXT"}, "t\n", {{"KRX_FAULT", "create@K$$:1+:EACCES"}});
  const std::string title = "SYSTEM ERROR: access denied (attempting to create K$$";
  // Looks for a second occurrence one character after the first. If there is none at all, npos + 1
  // wraps to 0, the search runs from the start, finds nothing again and the check fails as it
  // should.
  EXPECT_NE(again.err.find(title, again.err.find(title) + 1), std::string::npos) << again.err;
}

// A file too large for the archive's 32-bit fields is skipped with a
// warning that says so (the file is sparse: no disk space is used).
TEST_F(KxCommands, AFileOfFourGibibytesIsSkippedSayingWhy) {
  Put("HUGE/SMALL.TXT", "s");
  Put("HUGE/FOUR.IMG", "");
  // 5 GiB is 5,368,709,120 bytes, above the 4,294,967,296 that 32 bits can count. The shift needs
  // the wide type, since 5 << 30 does not fit in a 32-bit int.
  fs::resize_file(P("HUGE/FOUR.IMG"), (std::uintmax_t{5} << 30));
  const KxResult k = Kx({"AS", "ARCH", "HUGE\\*.*"});
  // A skipped file gives a warning code, not a fatal one: its small neighbour is still added.
  EXPECT_EQ(k.exitCode, 30) << k.out;
  EXPECT_TRUE(Contains(k.out, "WARNING 30: skipped file HUGE\\FOUR.IMG (4 GiB or larger, more "
                              "than an archive can hold)\n"))
      << k.out;
  const std::string l = Names(Kx({"L", "-S", "ARCH"}).out);
  EXPECT_TRUE(Contains(l, "SMALL.TXT")) << l;
  EXPECT_FALSE(Contains(l, "FOUR.IMG")) << l;
}

// Either file beside the archive stops even a listing, which changes nothing: 135 for the lock,
// 200 for the recover file. !NOLOCK passes over the lock.
TEST_F(KxCommands, LockAndRecoverFilesStopTheCommand) {
  Put("A.TXT", "a");
  ASSERT_EQ(Kx({"A", "ARCH"}).exitCode, 0);
  Put("ARCH.KLC", "");
  KxResult lock = Kx({"L", "ARCH"});
  EXPECT_EQ(lock.exitCode, 135);
  EXPECT_TRUE(Contains(lock.out, "archive lock file ARCH.KLC found")) << lock.out;
  EXPECT_EQ(Kx({"L", "ARCH", "!NOLOCK"}).exitCode, 0);
  // Taken away first, so that the next run can only be stopped by the recover file.
  fs::remove(P("ARCH.KLC"));
  Put("ARCH.KRR", "x");
  KxResult rec = Kx({"L", "ARCH"});
  EXPECT_EQ(rec.exitCode, 200);
  EXPECT_TRUE(Contains(rec.out, "found crash recover file ARCH.KRR")) << rec.out;
}

// Four names that cannot be opened as an archive, each with its own exit code and message. The
// last two are given without an extension, and .KRX is added.
TEST_F(KxCommands, ArchiveFormatsAreChecked) {
  Put("FOREIGN.ZIP", "PK\3\4 something");
  Put("SECRET.KRE", "KRE whatever");
  Put("EMPTY.KRX", "");
  struct Row {
    const char* name;
    int code;
    const char* message;
  } rows[] = {
      // The upgrade prompt is answered No.
      {"FOREIGN.ZIP", 100, "FOREIGN.ZIP is not in KRX format, conversion not allowed"},
      {"SECRET.KRE", 125, "SECRET.KRE is encrypted with Cyphrel"},
      {"EMPTY", 120, "EMPTY.KRX has a completely unknown file format"},
      {"NOWHERE", 130, "NOWHERE.KRX does not exist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row gets the answer N, though only the ZIP file is expected to ask for it.
    KxResult k = Kx({"L", r.name}, "N\n");
    EXPECT_EQ(k.exitCode, r.code) << k.out;
    EXPECT_TRUE(Contains(k.out, r.message)) << k.out;
  }
}

TEST_F(KxCommands, WildcardArchivesAndSubdirectorySearch) {
  Put("A.TXT", "a");
  ASSERT_EQ(Kx({"A", "ONE", "A.TXT"}).exitCode, 0);
  ASSERT_EQ(Kx({"A", "TWO", "A.TXT"}).exitCode, 0);
  fs::create_directories(P("deep"));
  // The copy has a name of its own, so the output shows whether the search went into the
  // subdirectory.
  fs::copy_file(P("ONE.KRX"), P("deep/THREE.KRX"));
  KxResult r = Kx({"L", "*.KRX"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Listing files from ONE.KRX"));
  EXPECT_TRUE(Contains(r.out, "Listing files from TWO.KRX"));
  EXPECT_FALSE(Contains(r.out, "THREE"));
  KxResult s = Kx({"L", "*.KRX", "!ASUB"});
  EXPECT_TRUE(Contains(s.out, "Listing files from DEEP\\THREE.KRX")) << s.out;
  KxResult none = Kx({"L", "NO*.KRX"});
  // A wildcard that finds no archive is only a warning, unlike a missing archive given by its
  // exact name, which is fatal with 130.
  EXPECT_EQ(none.exitCode, 20);
  EXPECT_TRUE(Contains(none.out, "no archive found")) << none.out;
}

// With ## the directory each file comes from becomes part of its place in the archive, either
// below a given directory or on its own.
TEST_F(KxCommands, SourcePathDestinationsOnAdd) {
  Put("work/MAIN.C", "main");
  Put("work/deep/X.C", "x");
  // ##\SRC: under \SRC followed by the file pattern's own directory.
  KxResult r = Kx({"A", "-S", "ARCH", "##\\SRC", "work\\*.C"}, "1\n");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "(destination path \\SRC\\+<sourcepath>)")) << r.out;
  std::string l = Kx({"L", "-S", "ARCH"}).out;
  // The line end in the search text matters: without it the line for the deeper directory would
  // match as well.
  EXPECT_TRUE(Contains(l, "Directory of \\SRC\\WORK\\\n")) << l;
  EXPECT_TRUE(Contains(l, "Directory of \\SRC\\WORK\\deep\\")) << l;  // its host name
  // ## alone: the source path itself, drive and leading '\' removed.
  KxResult own = Kx({"A", "ARCH2", "##", DosPath(dir_) + "\\WORK\\*.C"});
  ASSERT_EQ(own.exitCode, 0) << own.out;
  EXPECT_TRUE(Contains(own.out, "(destination path <sourcepath>)")) << own.out;
  std::string l2 = Kx({"L", "-S", "ARCH2"}).out;
  EXPECT_TRUE(Contains(l2, "\\WORK\\\n")) << l2;
  // An absolute source path starts with a drive, which must not become part of a directory name in
  // the archive.
  EXPECT_FALSE(Contains(l2, "Directory of C:")) << l2;
}

TEST_F(KxCommands, TimeStampOfTheNewestEntry) {
  Put("OLD.TXT", "old", 915148800);  // 1999-01-01 00:00:00
  KxResult r = Kx({"A", "ARCH", "OLD.TXT", "!TSN"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  struct stat st{};
  ASSERT_EQ(stat(P("ARCH.KRX").c_str(), &st), 0);
  // The archive was written just now, so a time near 1999 can only have been taken from its entry.
  // The two seconds allow for DOS time steps.
  EXPECT_LE(std::abs(static_cast<long>(st.st_mtime) - 915148800L), 2);
}

TEST_F(KxCommands, StrictReliabilityTestsTheArchiveBeforeChangingIt) {
  // Noise, so that stored data and not the directory fills the archive.
  std::string noise(4000, '\0');
  unsigned seed = 7;
  // A linear congruential generator with a fixed start, so every run gets the same bytes. Unsigned
  // arithmetic wraps without harm; the shift takes higher bits because the lowest ones repeat in
  // short cycles.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  Put("A.TXT", noise);
  ASSERT_EQ(Kx({"A", "ARCH", "A.TXT"}).exitCode, 0);
  // Set only after the first add, so the archive exists before the strict mode starts to test it.
  SetIni({{"RELIABILITY", "CHECK"}});
  Put("B.TXT", "b");
  KxResult good = Kx({"A", "ARCH", "B.TXT"});
  ASSERT_EQ(good.exitCode, 0) << good.out;
  EXPECT_TRUE(Contains(good.out, "Testing archive integrity")) << good.out;
  // Damage in the middle of the archive stops the next add before it starts.
  std::string bytes = ReadFile(P("ARCH.KRX"));
  // Noise hardly compresses, so about 4000 bytes of stored data surround the middle, and the
  // flipped bits land there and not in the directory.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
  WriteFile(P("ARCH.KRX"), bytes);
  Put("C.TXT", "c");
  KxResult bad = Kx({"A", "ARCH", "C.TXT"});
  EXPECT_EQ(bad.exitCode, 200) << bad.out;
  EXPECT_TRUE(Contains(bad.out, "you should repair this archive with 'KX T'")) << bad.out;
  // Compared with the damaged bytes: the refused add has neither changed nor repaired anything.
  EXPECT_EQ(ReadFile(P("ARCH.KRX")), bytes);
}

TEST_F(KxCommands, ListFileAndExtractWithPaths) {
  Put("docs/A.TXT", "a");
  Put("B.TXT", "b");
  ASSERT_EQ(Kx({"A", "-S", "ARCH"}).exitCode, 0);
  KxResult g = Kx({"$GLF", "NAMES.LST", "-S", "ARCH"});
  ASSERT_EQ(g.exitCode, 0) << g.out;
  std::string names = ReadFile(P("NAMES.LST"));
  EXPECT_TRUE(Contains(names, "B.TXT")) << names;
  // The answer 3 creates this and all further missing directories, so one line of input is enough
  // for OUT and docs.
  KxResult e = Kx({"$EWP", "ARCH", "#OUT"}, "3\n");
  ASSERT_EQ(e.exitCode, 0) << e.out;
  EXPECT_EQ(ReadFile(P("OUT/docs/A.TXT")), "a");  // the directory's long name
  EXPECT_EQ(ReadFile(P("OUT/B.TXT")), "b");
}

// The filter hides entries from one command without changing the archive. It is tried as
// !FILTER=name and with the name in the next word, before and after the archive name.
TEST_F(KxCommands, FilterFileShowsOnlyTheListedVersions) {
  Put("A.TXT", "a");
  Put("B.TXT", "b");
  ASSERT_EQ(Kx({"A", "ARCH"}).exitCode, 0);
  // A keep list: 16-bit length, the path with its terminating zero; 0 ends.
  std::string path = std::string("A.TXT;0") + '\0';
  // The length counts the terminating zero: "A.TXT;0" has 7 characters, so the value is 8, written
  // low byte first as 8, 0.
  std::string keep = {static_cast<char>(path.size()), '\0'};
  // The two zero bytes are a length of 0, which ends the list. The file has 2 + 8 + 2 = 12 bytes.
  keep += path + std::string(2, '\0');
  WriteFile(P("KEEP.LST"), keep);
  std::string l = Names(Kx({"L", "ARCH", "!FILTER=KEEP.LST"}).out);
  EXPECT_TRUE(Contains(l, "A.TXT")) << l;
  EXPECT_FALSE(Contains(l, "B.TXT")) << l;
  // The value may stand in the next token, after the archive name too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"L", "!FILTER", "KEEP.LST", "ARCH"},
        std::vector<std::string>{"L", "ARCH", "!FILTER", "KEEP.LST"}}) {
    const KxResult r = Kx(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Contains(Names(r.out), "A.TXT")) << r.out;
    EXPECT_FALSE(Contains(Names(r.out), "B.TXT")) << r.out;
  }
  // The archive itself keeps both.
  EXPECT_TRUE(Contains(Names(List()), "B.TXT"));
  // Move mode would drop the hidden versions: refused.
  KxResult move = Kx({"EM", "ARCH", "!FILTER=KEEP.LST"});
  EXPECT_EQ(move.exitCode, 120);
  EXPECT_TRUE(Contains(Names(List()), "B.TXT"));
}

// The three adds run moments apart, but their files are dated 1990, 2000 and 2001. A view of 1995
// therefore has to go by the files' own times, not by when they were added.
TEST_F(KxCommands, TimeTravelShowsTheArchiveAsItWas) {
  Put("T.TXT", "v1", 631152000);  // 1990-01-01
  ASSERT_EQ(Kx({"AI", "ARCH", "T.TXT"}).exitCode, 0);
  Put("T.TXT", "v2!", 946684800);  // 2000-01-01
  ASSERT_EQ(Kx({"AI", "ARCH", "T.TXT"}).exitCode, 0);
  Put("N.TXT", "new", 978307200);  // 2001-01-01
  ASSERT_EQ(Kx({"AI", "ARCH", "N.TXT"}).exitCode, 0);

  std::string past = Names(Kx({"V", "ARCH", "!DTT=1995"}).out);
  EXPECT_TRUE(Contains(past, "JAN-01-1990")) << past;
  EXPECT_FALSE(Contains(past, "JAN-01-2000")) << past;
  // The padded form that V prints: N filled up to eight characters, a space, then the extension.
  EXPECT_FALSE(Contains(past, "N        TXT")) << past;
  fs::create_directories(P("then"));
  KxResult e = Kx({"E", "ARCH", "#then", "!DTT=1995"});
  ASSERT_EQ(e.exitCode, 0) << e.out;
  // The older version is extracted under the plain name, although the archive holds a newer one.
  EXPECT_EQ(ReadFile(P("then/T.TXT")), "v1");
  EXPECT_FALSE(Has("then/N.TXT"));
  // The next command sees the present again.
  KxResult chain = Kx({"V", "ARCH", "!DTT=1995", "&", "V", "ARCH"});
  EXPECT_TRUE(Contains(chain.out.substr(chain.out.rfind("Listing files from")), "JAN-01-2001"))
      << chain.out;
}

// The command word may carry either option sign, - or /, and still counts as the command.
TEST_F(KxCommands, ADashBeforeTheCommandWordIsAllowed) {
  Put("A.TXT", "a");
  Put("B.TXT", "b");
  ASSERT_EQ(Kx({"-A", "ARCH", "A.TXT"}).exitCode, 0);
  ASSERT_EQ(Kx({"/A", "ARCH", "B.TXT"}).exitCode, 0);
  std::string l = Names(Kx({"-L", "ARCH"}).out);
  EXPECT_TRUE(Contains(l, "A.TXT") && Contains(l, "B.TXT")) << l;
}

// Paths and names as a shell user types them: an absolute host path needs
// no drive, and what the user names is made in the case it was typed in.
TEST_F(KxCommands, HostPathsAndNamesKeepTheirFormAndCase) {
  Put("doc/a.txt", "a");
  Put("doc/sub/b.txt", "b");
  fs::create_directories(P("a"));
  const KxResult absolute = Kx({"AS", P("DOC"), "doc\\*.*"});
  ASSERT_EQ(absolute.exitCode, 0) << absolute.out;
  // The directory doc differs from this name only in case and must not influence it.
  EXPECT_TRUE(Has("DOC.KRX"));
  const KxResult lower = Kx({"AS", "a/inc", "doc\\*.*"});
  ASSERT_EQ(lower.exitCode, 0) << lower.out;
  // Reads the name from the directory itself, so its exact case is seen. The directory was empty
  // before, so the first entry is the archive. The added extension follows the lower case of the
  // typed name.
  EXPECT_EQ(fs::directory_iterator(P("a"))->path().filename(), "inc.krx");
  // An existing archive is updated under its own name, whatever the case.
  ASSERT_EQ(Kx({"A", "doc", "doc\\a.txt"}).exitCode, 0);
  ASSERT_EQ(Kx({"AI", "doc", "doc\\a.txt"}).exitCode, 0);
  EXPECT_TRUE(Has("DOC.KRX"));
  // Together with the line before: both adds went into the archive that was there, and no second
  // one arose beside it in the case typed here.
  EXPECT_FALSE(Has("doc.krx"));
  // The folders that exist are found ignoring case, the new ones made as typed.
  const KxResult x = Kx({"XSF", "a/inc", "#" + DosPath(dir_) + "\\out\\Sub"});
  ASSERT_EQ(x.exitCode, 0) << x.out;
  EXPECT_EQ(ReadFile(P("out/Sub/a.txt")), "a");
  EXPECT_EQ(ReadFile(P("out/Sub/sub/b.txt")), "b");
  // The new directory must exist only as out, the way it was typed, not in DOS upper case.
  EXPECT_FALSE(Has("OUT"));
}

}  // namespace
}  // namespace krx::test
