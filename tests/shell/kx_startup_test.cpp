// kx's start-up as a user meets it: help, redirection, the directory probe,
// the settings files, the menus fed from standard input, fatal start-up
// errors. Each test has its own scratch directory and its own copy of kx.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/config.h"
#include "tests/shell/kx_process.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// Runs a private copy of kx as a child process and judges it by its exit code, its captured output
// and the files it leaves behind. The fixture splits the scratch directory in two: bin holds the
// program with its settings and log, work is the current directory unless a test names another, so
// stray files show up there. A test that needs existing settings calls FirstRunIni first; one
// about untouched or broken settings skips that and starts from the fresh copy. The last
// RECORD_SIZE bytes of the program file are its settings record, which kx itself rewrites.
constexpr std::size_t RECORD_SIZE = 357;
// Escape with its line feed, the same form as the other keys in the input strings, such as "A\n".
const std::string ESC = "\x1b\n";

class KxStartup : public ::testing::Test {
 protected:
  // The copy is essential: a first run rewrites the record at the end of the program file and puts
  // TROVEK.INI beside it, which would otherwise change the built program under the other tests.
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxstart");
    ASSERT_FALSE(tmpl.empty());
    root_ = tmpl;
    bin_ = root_ + "/bin";
    work_ = root_ + "/work";
    fs::create_directories(bin_);
    fs::create_directories(work_);
    kx_ = bin_ + "/kx";
    fs::copy_file(KRX_KX_PATH, kx_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Blocks until kx has ended, so the files can be examined at once. An empty cwd means work_, not
  // the caller's directory. StartKx drops the caller's KRX_ variables, PATH and locale, so env
  // holds whatever a test wants of those.
  KxResult Run(std::vector<std::string> args, std::string input = "",
               std::map<std::string, std::string> env = {}, std::string cwd = "") {
    KxRun run;
    run.program = kx_;
    run.cwd = cwd.empty() ? work_ : cwd;
    run.args = std::move(args);
    run.env = std::move(env);
    run.input = std::move(input);
    return RunKx(run);
  }
  // The settings file kx writes beside itself on its first run.
  std::string FirstRunIni() {
    // EXPECT is used because an ASSERT cannot return from a function that has a result. If the run
    // wrote no file, ReadFile yields an empty string and the caller's own checks fail.
    auto r = Run({"-!"}, ESC);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return ReadFile(bin_ + "/TROVEK.INI");
  }
  // A changed number shows that the file was replaced by a new one, even when the new text equals
  // the old, which comparing contents cannot show. A missing file gives 0, so two missing files
  // compare equal.
  ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string root_, bin_, work_, kx_;
};

TEST(KxTail, ImageThenMasterBlockThenBuildMarkThenRecord) {
  const std::string kx = ReadFile(KRX_KX_PATH);
  ASSERT_GT(kx.size(), RECORD_SIZE);
  std::array<std::uint8_t, RECORD_SIZE> stored{};
  std::copy(kx.end() - RECORD_SIZE, kx.end(), stored.begin());
  // Scrambling is its own inverse: kxstamp applies the same call after encoding, and here it
  // restores the plain record before decoding.
  shell::ScrambleRecord(stored);
  shell::ConfigRecord record;
  ASSERT_TRUE(shell::DecodeConfigRecord(stored, record));
  const std::string block = std::string(KRX_MASTER_BLOCK).empty() ? "" : ReadFile(KRX_MASTER_BLOCK);
  if (block.empty()) GTEST_SKIP() << "no master block in this build";
  const std::string_view mark = shell::KX_BUILD_MARK;
  // With an image of 1000 bytes and a block of 200, masterOffset is 1000, the mark starts at 1200
  // and the record follows it directly. This must be an ASSERT, since substr throws when its start
  // lies beyond the end of the string.
  ASSERT_EQ(record.masterOffset + block.size() + mark.size() + RECORD_SIZE, kx.size());
  EXPECT_EQ(kx.substr(record.masterOffset, block.size()), block);
  EXPECT_EQ(kx.substr(record.masterOffset + block.size(), mark.size()), mark);
}

TEST_F(KxStartup, HelpScreenByteForByte) {
  const std::string help = ReadFile(std::string(KRX_FIXTURES) + "/help.txt");
  // An unreadable fixture also reads as empty and would then match a program that prints nothing.
  ASSERT_FALSE(help.empty());
  for (const char* arg : {"-?", "/?", "?", "h", "-H"}) {
    SCOPED_TRACE(arg);
    auto r = Run({arg});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, help);
  }
  EXPECT_TRUE(fs::is_empty(work_)) << "help reads and writes no settings";
  EXPECT_FALSE(fs::exists(bin_ + "/TROVEK.INI"));
}

// Every program answers --help and --version as host programs do: the text
// on standard output, ending with a line feed, exit code 0, nothing else.
TEST_F(KxStartup, HelpAndVersionOfEveryProgram) {
  const std::string help = ReadFile(std::string(KRX_FIXTURES) + "/help.txt");
  // The version text is compared whole, but the help text is only searched for, so one typical
  // line is enough. For kx the whole fixture is searched for.
  struct Row {
    std::string program;
    std::string help;     // a line of the help text
    std::string version;  // the whole version text
  } rows[] = {
      {kx_, help, "Karvex II (tm) revision 3.05 BETA\n"},
#ifdef KRX_KCRYPT_PATH
      {KRX_KCRYPT_PATH, "Decrypt     :  KCRYPT D  name \"passwd\"   (unprotect protected archive)\n",
       "KCRYPT - Cyphrel 2.0\n"},
#endif
#ifdef KRX_KXEXE_PATH
      {KRX_KXEXE_PATH, "Usage: KXEXE [command] [switches] file(s)...\n", "KXEXE version 1.00\n"},
#endif
#ifdef KRX_KRXSEA_PATH
      {KRX_KRXSEA_PATH, "Usage: KRXSEA [options] [archive]\n",
       "KRXSEA - Karvex II (tm) revision 3.05 BETA\n"},
#endif
  };
  for (const Row& r : rows) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(r.program + " " + option);
      // Run always starts the kx copy, so the run is set up by hand to name another program.
      KxRun run;
      run.program = r.program;
      run.cwd = work_;
      run.args = {option};
      const KxResult k = RunKx(run);
      EXPECT_EQ(k.exitCode, 0);
      EXPECT_EQ(k.err, "");
      if (std::string(option) == "--version") {
        EXPECT_EQ(k.out, r.version);
      } else {
        EXPECT_NE(k.out.find(r.help), std::string::npos) << k.out;
        EXPECT_TRUE(k.out.ends_with('\n')) << k.out;
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(work_));
}

// Output to files and pipes: code page 437 bytes in the C locale or when
// KRX_CP437=ON asks for them, UTF-8 under a UTF-8 locale; standard output
// and the screen lines (standard error without a terminal) end with a line
// feed.
TEST_F(KxStartup, PlainOutputFollowsTheLocaleAndEndsWithALine) {
  FirstRunIni();
  WriteFile(work_ + "/X.TXT", "x");
  ASSERT_EQ(Run({"A", "ARCH", "X.TXT"}).exitCode, 0);
  const std::string bytes(60, '\xCD');
  std::string utf8;
  // U+2550 is the double line that code page 437 stores as CD. It takes three bytes in UTF-8, so
  // the same 60 characters make 180 bytes here.
  for (int i = 0; i < 60; ++i) utf8 += "\u2550";
  // The last two rows test precedence: LC_ALL overrides a UTF-8 LANG, and KRX_CP437 overrides the
  // locale.
  struct Row {
    std::map<std::string, std::string> env;
    std::string separator;
  } rows[] = {
      {{}, bytes},
      {{{"LANG", "C.UTF-8"}}, utf8},
      {{{"LC_ALL", "en_US.UTF-8"}}, utf8},
      {{{"LANG", "C.UTF-8"}, {"LC_ALL", "POSIX"}}, bytes},
      {{{"LANG", "C.UTF-8"}, {"KRX_CP437", "ON"}}, bytes},
  };
  for (const Row& r : rows) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"L", "ARCH"}, std::vector<std::string>{"Q", "ARCH"}}) {
      SCOPED_TRACE(args[0] + (r.separator == utf8 ? " UTF-8" : " bytes"));
      const KxResult k = Run(args, "", r.env);
      // The space before and the line feed after pin the length: a separator of 59 or 61
      // characters would not match.
      EXPECT_NE(k.out.find(" " + r.separator + "\n"), std::string::npos) << k.out;
      EXPECT_TRUE(k.out.ends_with(args[0] == "L" ? "Everything went OK\n" : ")\n")) << k.out;
      EXPECT_TRUE(k.err.empty() || k.err.ends_with('\n')) << k.err;
      // L succeeds and must leave standard error empty; Q is an unknown command and must write
      // there.
      EXPECT_EQ(k.err.empty(), args[0] == "L") << k.err;
    }
  }
}

TEST_F(KxStartup, CaretRedirectsStandardOutput) {
  // No shell is involved, as execve passes the arguments as they are, so kx itself has to
  // interpret the caret.
  KxResult r = Run({"^OUT.TXT", "-?"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(work_ + "/OUT.TXT"), ReadFile(std::string(KRX_FIXTURES) + "/help.txt"));
  // The loop below expects an empty work directory, which this file would spoil.
  fs::remove(work_ + "/OUT.TXT");

  // The empty directory afterwards shows that NUL in either case is taken as a device and not
  // created as a file.
  for (const char* target : {"^NUL", "^nul", "^NO\\SUCH\\DIR.TXT"}) {
    SCOPED_TRACE(target);
    r = Run({target, "-?"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << "the output is lost";
    EXPECT_TRUE(fs::is_empty(work_));
  }
  // A later file must not inherit the closed standard output.
  FirstRunIni();
  // A newly opened file gets the lowest free descriptor. With 1 left closed, the log could become
  // standard output and collect the text meant for the screen.
  r = Run({"^NO\\SUCH\\DIR.TXT", "Q", "ARCH"});
  EXPECT_EQ(r.exitCode, 120);
  EXPECT_EQ(ReadFile(bin_ + "/KRXERROR.LOG").find("has been reported"), std::string::npos);
  EXPECT_NE(ReadFile(bin_ + "/KRXERROR.LOG").find("COMMAND "), std::string::npos);

  // The log lists the command without the redirection.
  fs::remove(bin_ + "/KRXERROR.LOG");
  // The log was removed first because the run before it had the same command, Q ARCH, and its
  // entry could satisfy the search below.
  r = Run({"^OUT.TXT", "Q", "ARCH"});
  EXPECT_EQ(r.exitCode, 120);
  EXPECT_NE(ReadFile(work_ + "/OUT.TXT").find("FATAL ERROR 120: unknown command Q"), std::string::npos);
  const std::string log = ReadFile(bin_ + "/KRXERROR.LOG");
  EXPECT_NE(log.find("/kx Q ARCH  (called from"), std::string::npos) << log;
  EXPECT_EQ(log.find("OUT.TXT"), std::string::npos) << log;
}

TEST_F(KxStartup, DirectoryProbe) {
  for (const char* probe : {"~*", "\\*"}) {
    SCOPED_TRACE(probe);
    // The previous probe left its marker file and a subdirectory, so the directory is rebuilt to
    // be empty again.
    fs::remove_all(work_);
    fs::create_directories(work_);
    // The exit code carries the answer: 255 for an empty directory, 0 for one with entries. Only
    // the second case leaves the empty marker file.
    EXPECT_EQ(Run({probe}).exitCode, 255);
    EXPECT_TRUE(fs::is_empty(work_)) << "an empty directory stays empty";
    fs::create_directories(work_ + "/sub");  // a directory counts as an entry
    EXPECT_EQ(Run({probe}).exitCode, 0);
    EXPECT_TRUE(fs::exists(work_ + "/k$~chk1"));
    EXPECT_EQ(fs::file_size(work_ + "/k$~chk1"), 0u);
  }
  EXPECT_FALSE(fs::exists(bin_ + "/TROVEK.INI")) << "the probe reads no settings";
}

TEST_F(KxStartup, FirstRunRebuildsTheIniBesideTheProgram) {
  const std::string before = ReadFile(kx_);
  std::string ini = FirstRunIni();
  std::smatch m;
  // The temporary path differs from run to run, so it is taken from the file itself and put into
  // the expected text, which can then be compared whole.
  ASSERT_TRUE(std::regex_search(ini, m, std::regex("TEMPORARY-FILES = (C:[^\n]*)\n"))) << ini;
  const std::string dir = m[1];
  EXPECT_EQ(ini,
            "[VARIOUS]\n"
            "   TEMPORARY-FILES = " + dir + "\n"
            "[KRX-SYSTEM-OPTIONS]\n"
            "   LOGFILE = " + dir + "\\KRXERROR.LOG\n"
            "   VIDEO = COLOR\n"
            "   SWAPPING = ON\n"
            "   EMS = 4.0+\n"
            "   XMS = ON\n"
            "   386+FEATURES = ON\n"
            "   ADVANCED-NETWORKING = ON\n"
            "[KRX-GENERAL-OPTIONS]\n"
            "   COMPRESSION = NORMAL\n"
            "   OPERATION = BASIC\n"
            "   RELIABILITY = DETECT\n"
            "   AUTO-CONVERSION = OFF\n"
            "   CONVERT-VIRUS-SCAN = OFF\n"
            "   SMART-SKIPPING = ON\n"
            "   OUTPUT-INFORMATION = NORMAL\n"
            "   SHOW-BANNERS = ASK\n"
            "   STORE-OS/2-EAS = OFF\n"
            "   STORE-SYSHID-FILES = ASK\n");
  const std::string after = ReadFile(kx_);
  ASSERT_EQ(after.size(), before.size());
  // Only the record may differ; everything before the last 357 bytes must be untouched.
  EXPECT_EQ(after.substr(0, after.size() - RECORD_SIZE), before.substr(0, before.size() - RECORD_SIZE));
  EXPECT_NE(after, before) << "the record now holds the program's own paths";
  EXPECT_TRUE(fs::status(kx_).permissions() == fs::status(KRX_KX_PATH).permissions());
  EXPECT_TRUE(fs::is_empty(work_));
  // A second run finds everything in place and writes nothing.
  ino_t iniNode = Inode(bin_ + "/TROVEK.INI"), kxNode = Inode(kx_);
  EXPECT_EQ(Run({"-!"}, ESC).exitCode, 0);
  EXPECT_EQ(Inode(bin_ + "/TROVEK.INI"), iniNode);
  EXPECT_EQ(Inode(kx_), kxNode);
}

TEST_F(KxStartup, LowerCaseWordsAreHonoured) {
  std::string ini = FirstRunIni();
  ini = std::regex_replace(ini, std::regex("   COMPRESSION = NORMAL"), "   compression = tight");
  WriteFile(bin_ + "/TROVEK.INI", ini);
  // A once: TIGHT goes to S-TIGHT, which is what is written back.
  EXPECT_EQ(Run({"-!"}, "A\n" + ESC).exitCode, 0);
  // S-TIGHT proves that the lower-case word was understood: had it fallen back to NORMAL, one A
  // would have given TIGHT. The key keeps its lower-case spelling when written back.
  EXPECT_NE(ReadFile(bin_ + "/TROVEK.INI").find("   compression = S-TIGHT\n"), std::string::npos);
}

TEST_F(KxStartup, TheCurrentDirectoryIsSearchedFirst) {
  std::string ini = FirstRunIni();
  // FAST differs from the program's own NORMAL, so one A tells which file was read: FAST moves on
  // to NORMAL, while NORMAL would move on to TIGHT.
  std::string local = std::regex_replace(ini, std::regex("COMPRESSION = NORMAL"), "COMPRESSION = FAST");
  WriteFile(work_ + "/TROVEK.INI", local);
  EXPECT_EQ(Run({"-!"}, "A\n" + ESC).exitCode, 0);
  EXPECT_NE(ReadFile(work_ + "/TROVEK.INI").find("COMPRESSION = NORMAL"), std::string::npos);
  EXPECT_EQ(ReadFile(bin_ + "/TROVEK.INI"), ini) << "the program's own copy is left alone";
}

TEST_F(KxStartup, NoIniWritesNothing) {
  const std::string before = ReadFile(kx_);
  const std::map<std::string, std::string> env{{"KRX_NOINI", "ON"}};
  // FirstRunIni is left out on purpose: on a fresh copy this same run would otherwise create the
  // settings file and rewrite the record.
  EXPECT_EQ(Run({"-!"}, ESC, env).exitCode, 0);
  EXPECT_EQ(Run({"Q", "ARCH"}, "", env).exitCode, 120);
  EXPECT_FALSE(fs::exists(bin_ + "/TROVEK.INI"));
  EXPECT_FALSE(fs::exists(work_ + "/TROVEK.INI"));
  EXPECT_EQ(ReadFile(kx_), before);
}

TEST_F(KxStartup, KrxPathNamesTheProgramFile) {
  // The built program runs, but its settings live in the copy KRX_PATH names.
  const std::string built = ReadFile(KRX_KX_PATH);
  // KxRun's default program is the built kx, so this run must not go through Run, which would
  // start the copy.
  KxRun run;
  run.cwd = work_;
  run.args = {"-!"};
  run.input = ESC;
  run.env = {{"KRX_PATH", kx_}};
  EXPECT_EQ(RunKx(run).exitCode, 0);
  EXPECT_TRUE(fs::exists(bin_ + "/TROVEK.INI"));
  EXPECT_NE(ReadFile(kx_), built) << "the copy's record was configured";
  EXPECT_EQ(ReadFile(KRX_KX_PATH), built);

  // Here only the file is missing and its directory exists, so the log can be written and the code
  // stays 105, unlike the cases below.
  run.env = {{"KRX_PATH", bin_ + "/missing"}};
  run.args = {"Q", "ARCH"};
  auto r = RunKx(run);
  EXPECT_EQ(r.exitCode, 105);
  EXPECT_NE(r.out.find("FATAL ERROR 105: cannot read configuration from "), std::string::npos) << r.out;

  // The program file is named in DOS form, also when its directory is
  // missing, given as an absolute or a relative host path.
  for (const std::string& path : {bin_ + "/nodir/kx", std::string("nodir/kx")}) {
    SCOPED_TRACE(path);
    run.env = {{"KRX_PATH", path}};
    r = RunKx(run);
    // The default log file lies in the missing directory too: 250 follows.
    EXPECT_EQ(r.exitCode, 250) << r.out;
    const std::string lead = "FATAL ERROR 105: cannot read configuration from ";
    const std::size_t at = r.out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The name runs from the end of lead to the end of the line. With at = 100 and the line ending
    // at 170, the 48 characters of lead put the start at 148 and leave 22 characters.
    const std::string named = r.out.substr(at + lead.size(), r.out.find_first_of("\r\n", at) - at - lead.size());
    EXPECT_EQ(named.rfind("C:\\", 0), 0u) << named;
    EXPECT_TRUE(named.ends_with("\\NODIR\\KX")) << named;
    EXPECT_EQ(named.find('/'), std::string::npos) << named;
  }
}

TEST_F(KxStartup, DamagedRecordIsFatal) {
  std::string bytes = ReadFile(kx_);
  // XOR with a value other than zero changes the byte whatever it held. Rewriting the existing
  // file keeps its mode, so the copy can still be executed.
  bytes[bytes.size() - RECORD_SIZE + 11] ^= 0x5A;  // the validity marker
  WriteFile(kx_, bytes);
  auto r = Run({"Q", "ARCH"});
  EXPECT_EQ(r.exitCode, 105);
  EXPECT_NE(r.out.find("FATAL ERROR 105: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" is damaged"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(bin_ + "/TROVEK.INI"));
}

TEST_F(KxStartup, UnwritableProgramIsFatal) {
  const std::string before = ReadFile(kx_);
  auto r = Run({"Q", "ARCH"}, "", {{"KRX_FAULT", "create@K$$KXCF:1+:EACCES"}});
  EXPECT_EQ(r.exitCode, 105);
  EXPECT_NE(r.out.find("FATAL ERROR 105: cannot write to "), std::string::npos) << r.out;
  // A failed update must leave the old program whole and no temporary file beside it.
  EXPECT_EQ(ReadFile(kx_), before);
  EXPECT_FALSE(fs::exists(bin_ + "/K$$KXCFA.TMP"));
}

TEST_F(KxStartup, UnknownCommandWords) {
  FirstRunIni();
  // The reported word is in upper case and without its leading dash, but a dollar sign stays part
  // of it.
  struct Case {
    const char* word;
    const char* text;
  } cases[] = {
      {"Q", "unknown command Q"},
      {"-q", "unknown command Q"},
      {"$zap", "unknown command $ZAP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = Run({c.word, "ARCH"});
    EXPECT_EQ(r.exitCode, 120);
    EXPECT_NE(r.out.find(std::string("FATAL ERROR 120: ") + c.text), std::string::npos) << r.out;
  }
}

TEST_F(KxStartup, BannerAndEnvironmentList) {
  std::string ini = FirstRunIni();
  auto r = Run({"Q", "ARCH"});
  EXPECT_NE(r.out.find("KARVEX II"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" [Win95,32bit,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",output to file/pipe]\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(60, '\xCD')), std::string::npos) << "the separator line";

  r = Run({"Q", "ARCH"}, "", {{"KRX_NO_HIGH_ASCII", "1"}});
  EXPECT_NE(r.out.find(std::string(60, '=')), std::string::npos) << r.out;
  // The cast matters where char is signed: CD would be -51 there and never count as above 127.
  EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }), 0);

  WriteFile(bin_ + "/TROVEK.INI",
            std::regex_replace(ini, std::regex("OUTPUT-INFORMATION = NORMAL"), "OUTPUT-INFORMATION = MINIMAL"));
  r = Run({"Q", "ARCH"});
  EXPECT_EQ(r.out.find("KARVEX"), std::string::npos) << "no banner at MINIMAL";
  EXPECT_NE(r.out.find("FATAL ERROR 120"), std::string::npos);
  // The viewer's interface commands run without a banner.
  WriteFile(bin_ + "/TROVEK.INI", ini);
  // The normal settings were put back first, so the missing banner is due to the command and not
  // to MINIMAL.
  r = Run({"\\X", "ARCH"});
  EXPECT_EQ(r.out.find("KARVEX"), std::string::npos) << r.out;
}

TEST_F(KxStartup, PlainOutputStripsEverythingButTheText) {
  FirstRunIni();
  auto r = Run({"=Q", "ARCH"});
  EXPECT_EQ(r.exitCode, 120);
  // Bytes 1 to 9 are the screen layer's colour codes; the range stops there because 10 is the line
  // feed that ends each line.
  for (char c : r.out) EXPECT_FALSE(c >= 1 && c <= 9) << "colour code in " << r.out;
  EXPECT_EQ(r.out.find("KARVEX"), std::string::npos) << "no banner at MINIMAL";
}

TEST_F(KxStartup, ConfigurationMenuFromStandardInput) {
  const std::string ini = FirstRunIni();
  const std::string ini2 = bin_ + "/TROVEK.INI";
  ino_t node = Inode(ini2);

  EXPECT_EQ(Run({"-!"}, ESC).exitCode, 0);
  EXPECT_EQ(Inode(ini2), node) << "Escape at once writes nothing";

  EXPECT_EQ(Run({"!"}, "2\n5\n" + ESC).exitCode, 0);
  // The text ends up the same as before, so only the new inode shows that the file was written.
  EXPECT_NE(Inode(ini2), node) << "a change was made, so it is written";
  EXPECT_EQ(ReadFile(ini2), ini) << "undo restored every value";

  // The run above replaced the file, so its number is read again before the next comparison.
  node = Inode(ini2);
  // Four presses go once round the COMPRESSION words and end at NORMAL again, yet the file still
  // counts as changed.
  EXPECT_EQ(Run({"/!"}, "A\nA\nA\nA\n" + ESC).exitCode, 0);
  EXPECT_NE(Inode(ini2), node);
  EXPECT_EQ(ReadFile(ini2), ini);

  EXPECT_EQ(Run({"-!"}, "B\nU\n" + ESC + "*\n\n" + ESC).exitCode, 0);
  std::string changed = ReadFile(ini2);
  EXPECT_NE(changed.find("   OPERATION = INCREMENTAL\n"), std::string::npos) << changed;
  // The lone * typed in the menu is stored in full DOS form, as C:\*.
  EXPECT_NE(changed.find("   LOGFILE = C:\\*\n"), std::string::npos) << changed;
}

TEST_F(KxStartup, StartMenuKeys) {
  FirstRunIni();
  // Z is not a menu key and must only draw the message; Q then ends the run normally.
  auto r = Run({}, "Z\nQ\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("KX MENU"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" *** WRONG CHOICE ***"), std::string::npos);
  EXPECT_EQ(Run({}, ESC).exitCode, 0);
  EXPECT_EQ(Run({}, "\n").exitCode, 0) << "Enter leaves";
  // C opens the configuration menu and comes back to the start menu.
  r = Run({}, "C\nA\n" + ESC + "X\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(ReadFile(bin_ + "/TROVEK.INI").find("COMPRESSION = TIGHT"), std::string::npos);
  // At the end of the input a prompt ends the run as Abort does.
  EXPECT_EQ(Run({}, "").exitCode, 100);
}

TEST_F(KxStartup, ViewerCommandLines) {
  FirstRunIni();
  const std::string tools = root_ + "/tools";
  fs::create_directories(tools);
  WriteFile(tools + "/KVIS", "#!/bin/sh\necho \"$@\" >> \"$KVIS_LOG\"\n");
  // WriteFile creates a plain file without execute permission, and the script could not be started
  // without it.
  fs::permissions(tools + "/KVIS", fs::perms::owner_all);
  const std::string log = root_ + "/kvis.log";
  const std::map<std::string, std::string> env{{"PATH", tools + ":/usr/bin:/bin"}, {"KVIS_LOG", log}};

  // A question mark followed by words opens the manual in the viewer; alone it prints the help
  // screen, as HelpScreenByteForByte checks.
  EXPECT_EQ(Run({"?", "LZ77", "master"}, "", env).exitCode, 0);
  EXPECT_EQ(Run({"-??"}, "", env).exitCode, 0);
  EXPECT_EQ(Run({}, "V\n", env).exitCode, 0);
  EXPECT_EQ(Run({}, "h\n", env).exitCode, 0);
  // The empty third line is the V key, which starts the viewer without arguments.
  EXPECT_EQ(ReadFile(log),
            "-M K_MANUAL.TXT LZ77 master\n"
            "-M K_MANUAL.TXT\n"
            "\n"
            "-M K_MANUAL.TXT\n");
  // Without a viewer the run goes on as if it had run.
  EXPECT_EQ(Run({"-??"}).exitCode, 0);
  EXPECT_EQ(Run({}, "V\n").exitCode, 0);
}

}  // namespace
}  // namespace krx::test
