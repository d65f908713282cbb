/*
 * Exercises the token list, the cursor and the option parser, comparing exact tokens, settings,
 * packed dates and fatal messages. Many tests go through ParseCommand, which builds the list,
 * steps onto the command word and parses from its second character; they then look at the shared
 * Options, Command and Config. Those globals outlive a parse, so table tests that inspect them
 * call ResetCommandOptions before each row. Scripts come from files made with Write or from host
 * environment variables, and a variable has to be unset again because it takes precedence over a
 * file of the same name.
 */
#include "commands/cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/commands_fixture.h"
#include "platform/dosenv.h"

namespace krx::commands {
namespace {

using Strings = std::vector<std::string>;

// Parses a command's options the way the dispatcher does: word first,
// options from its second character.
bool ParseCommand(const Strings& args) {
  // Index 1 skips the command letter, so "AS" runs command A with option S. A true result means
  // the archive name is the current token.
  BuildTokenList(args);
  NextToken();
  return ParseOptions(1);
}

// Packs a DOS date-time without using ParseMoment, so the expected values are independent of it.
// Dos(1995, 12, 31, 23, 59, 58) is 1F9FBF7D in hex.
uint32_t Dos(int y, int mo, int d, int h, int mi, int s) {
  return (static_cast<uint32_t>(((y - 1980) << 9) | (mo << 5) | d) << 16) |
         static_cast<uint32_t>((h << 11) | (mi << 5) | (s / 2));
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class CmdlineTest : public CommandsTest {};

TEST_F(CmdlineTest, ScriptsExpandInPlaceFromVariableFileOrBareName) {
  // The closing Ctrl-Z must not end up in the "*.H" token.
  Write("LIST.KSC", "*.C\r\n*.H\x1a");
  BuildTokenList({"A", "ARCH", "@LIST", "X.TXT"});
  EXPECT_EQ(TokenList(), (Strings{"A", "ARCH", "*.C", "*.H", "X.TXT"}));
  EXPECT_EQ(ScriptFilesRead(), 1);

  // LIST.KSC still exists at this point, so the result also shows that the variable wins over the
  // file.
  platform::SetHostEnv("LIST_KSC", "*.ASM  *.INC");
  BuildTokenList({"A", "ARCH", "@LIST"});
  EXPECT_EQ(TokenList(), (Strings{"A", "ARCH", "*.ASM", "*.INC"}));
  EXPECT_EQ(ScriptFilesRead(), 0);  // variables are not counted
  platform::UnsetHostEnv("LIST_KSC");

  // A bare file name, tokens upper-cased, nested scripts, exclusions.
  Write("SKIP", "*.bak @MORE");
  // "@MORE" stands inside an exclusion script, so it has to be expanded as "!@MORE" and its
  // "*.tmp" must receive the '!' as well.
  Write("MORE.KSC", "*.tmp");
  BuildTokenList({"A", "ARCH", "!@SKIP"});
  EXPECT_EQ(TokenList(), (Strings{"A", "ARCH", "!*.BAK", "!*.TMP"}));
}

// Where script text is cut into tokens: a file at blank, CR, LF and Ctrl-Z,
// a variable at blank, CR and LF; a tab belongs to its token. Long tokens
// are kept whole.
TEST_F(CmdlineTest, ScriptTokenBoundaries) {
  const std::string longName = std::string(120, 'L') + ".TXT";
  // Ctrl-Z divides tokens in a file but stays inside the token in a variable. A file made only of
  // separators yields nothing, so @LIST disappears from the list. The literals are split after
  // \x1a because a following E or C would be read as another hex digit.
  struct Row {
    bool variable;
    std::string text;
    Strings tokens;
  } rows[] = {
      {false, "A.C B.C\rC.C\nD.C\r\n\x1a" "E.C", {"A.C", "B.C", "C.C", "D.C", "E.C"}},
      {false, "A\tB.C  C.C\t", {"A\tB.C", "C.C\t"}},
      {false, "\n\n \x1a\x1a", {}},
      {false, longName, {longName}},
      {true, "A.C B.C\rC.C\nD.C", {"A.C", "B.C", "C.C", "D.C"}},
      {true, "A\tB.C \x1a" "C.C", {"A\tB.C", "\x1a" "C.C"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    if (r.variable) {
      platform::SetHostEnv("LIST_KSC", r.text);
    } else {
      // A variable left over from another row would hide the file written next.
      platform::UnsetHostEnv("LIST_KSC");
      Write("LIST.KSC", r.text);
    }
    BuildTokenList({"A", "ARCH", "@LIST"});
    // The two plain arguments ahead of the script stay in place in front of its tokens.
    Strings want{"A", "ARCH"};
    want.insert(want.end(), r.tokens.begin(), r.tokens.end());
    EXPECT_EQ(TokenList(), want);
  }
  platform::UnsetHostEnv("LIST_KSC");
}

TEST_F(CmdlineTest, ScriptErrors) {
  KRX_FATAL(BuildTokenList({"A", "ARCH", "@NOWHERE"}), 120, "cannot find script file NOWHERE");
  // Each expansion puts back another @SELF, so only the file limit ends it. The parentheses and
  // question mark in the expected message are escaped because it is matched as a regular
  // expression.
  Write("SELF.KSC", "x @SELF");
  KRX_FATAL(BuildTokenList({"A", "ARCH", "@SELF"}), 120,
            "more than 250 files specified with @ \\(cyclic reference\\?\\)");
}

TEST_F(CmdlineTest, TheScriptLimitLiesAt256Files) {
  // A chain of 256 scripts is read; one more file is refused.
  for (int i = 1; i <= 257; ++i)
    Write("S" + std::to_string(i) + ".KSC", i < 256 ? "@S" + std::to_string(i + 1) : "END");
  // S1 to S255 each name the next file and S256 holds END, so exactly 256 files are read and one
  // token remains.
  BuildTokenList({"L", "@S1"});
  EXPECT_EQ(ScriptFilesRead(), 256);
  EXPECT_EQ(TokenList(), (Strings{"L", "END"}));
  // Now the last script names S257, which makes it the 257th file and crosses the limit.
  Write("S256.KSC", "@S257");
  KRX_FATAL(BuildTokenList({"L", "@S1"}), 120, "more than 250 files");
}

TEST_F(CmdlineTest, AmpersandEndsACommand) {
  BuildTokenList({"E", "ARCH", "&", "L", "ARCH"});
  EXPECT_TRUE(NextToken());
  EXPECT_TRUE(NextToken());
  EXPECT_FALSE(NextToken());  // the '&'
  EXPECT_TRUE(NextToken());
  EXPECT_EQ(CurrentToken(), "L");
  EXPECT_TRUE(NextToken());
  // False again, but this time for the end of the list. The return value is the same as for '&',
  // so the AtEndOfList check below is what tells the two apart.
  EXPECT_FALSE(NextToken());
  EXPECT_TRUE(AtEndOfList());
}

TEST_F(CmdlineTest, OptionLetters) {
  // Each row lists the arguments and the settings expected from them. "AIB" shows that the later
  // letter wins, "-SM" with "/I" that letters spread over several tokens add up, and "-TM8S" that
  // reading goes on after the digit. Methods 30 and 37 are the ends of the range for digits 1 to
  // 8.
  struct Row {
    Strings args;
    uint16_t method;
    uint8_t incremental, subdirs, protect, force;
    bool move;
  } rows[] = {
      {{"A", "ARCH"}, METHOD_NORMAL, 0, 0, 0, 0, false},
      {{"AS", "ARCH"}, METHOD_NORMAL, 0, 1, 0, 0, false},
      {{"A", "-SM", "/I", "ARCH"}, METHOD_NORMAL, 1, 1, 0, 0, true},
      {{"AIB", "ARCH"}, METHOD_NORMAL, 0, 0, 0, 0, false},
      {{"A", "-TF", "ARCH"}, METHOD_FAST, 0, 0, 0, 0, false},
      {{"A", "-TN", "ARCH"}, METHOD_NORMAL, 0, 0, 0, 0, false},
      {{"ATT", "ARCH"}, METHOD_TIGHT, 0, 0, 0, 0, false},
      {{"A", "-TST", "ARCH"}, METHOD_STIGHT, 0, 0, 0, 0, false},
      {{"A", "-TM", "ARCH"}, METHOD_MULTIMEDIA, 0, 0, 0, 0, false},
      {{"A", "-TM1", "ARCH"}, 30, 0, 0, 0, 0, false},
      {{"A", "-TM8S", "ARCH"}, 37, 0, 1, 0, 0, false},
      {{"AP", "ARCH"}, METHOD_NORMAL, 0, 0, PROTECT_ADD, 0, false},
      {{"AU", "ARCH"}, METHOD_NORMAL, 0, 0, PROTECT_REMOVE, 0, false},
      {{"AF", "ARCH"}, METHOD_NORMAL, 0, 0, 0, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[1] + " " + r.args[0]);
    // Without the reset, letters from the previous row would still be set, since parsing only
    // changes what it meets.
    ResetCommandOptions();
    ASSERT_TRUE(ParseCommand(r.args));
    // Parsing has to stop on the archive name without stepping past it.
    EXPECT_EQ(CurrentToken(), "ARCH");
    EXPECT_EQ(Options.method, r.method);
    EXPECT_EQ(Options.incremental, r.incremental);
    EXPECT_EQ(Options.subdirectories, r.subdirs);
    EXPECT_EQ(Options.protectMode, r.protect);
    EXPECT_EQ(Options.force, r.force);
    EXPECT_EQ(Command.moveMode, r.move);
  }
  // Force sets every prompt mode to its "always" answer.
  ResetCommandOptions();
  ASSERT_TRUE(ParseCommand({"EF", "ARCH"}));
  EXPECT_EQ(Options.overwriteMode, MODE_ALWAYS);
  EXPECT_EQ(Options.createDirMode, MODE_ALWAYS);
  EXPECT_EQ(Options.askConversion, MODE_ALWAYS);
  // Without an archive name the parse runs out.
  ResetCommandOptions();
  EXPECT_FALSE(ParseCommand({"A", "-S"}));
}

TEST_F(CmdlineTest, BadOptionLettersAreFatal) {
  // S after T counts only when another T follows, so "-TS" is reported with the S.
  KRX_FATAL(ParseCommand({"A", "-TS", "ARCH"}), 120, "unknown option -TS");
  KRX_FATAL(ParseCommand({"A", "-TX", "ARCH"}), 120, "unknown option -TX");
  // "-TM" is accepted by itself, and the 9 is then refused as an option letter of its own; hence
  // the message shows "-9".
  KRX_FATAL(ParseCommand({"A", "-TM9", "ARCH"}), 120, "unknown option -9");
  KRX_FATAL(ParseCommand({"AQ", "ARCH"}), 120, "unknown option -Q");
  // U is valid as a letter, but is refused with code 123 while the configuration demands
  // protection.
  shell::Config.reliability = shell::RELIABILITY_ENSURE;
  KRX_FATAL(ParseCommand({"AU", "ARCH"}), 123,
            "configuration does not allow removal of damage protection");
}

TEST_F(CmdlineTest, NamedOptionsBeforeTheArchive) {
  // Ten of these options take no value. If one of them fetched the next token as its value, a
  // later setting or ARCH itself would be missing.
  ASSERT_TRUE(ParseCommand({"A", "!ARCA", "!NEWER", "!NOF", "!BAK", "!RAB", "!ASUB",
                            "!QUERY", "!NOLOCK", "!TSN", "!VLAB=D:", "!EFA=HSAR", "ARCH"}));
  EXPECT_EQ(CurrentToken(), "ARCH");
  EXPECT_EQ(Options.archiveBitOnly, 1);
  EXPECT_EQ(Options.newer, 1);
  EXPECT_EQ(Options.newFilesOnly, 1);
  EXPECT_EQ(Options.backup, 1);
  EXPECT_EQ(Options.resetArchiveBits, 1);
  EXPECT_EQ(Options.archiveSearch, 1);
  EXPECT_EQ(Options.query, QUERY_EACH);
  EXPECT_EQ(Options.noLock, 1);
  EXPECT_TRUE(Command.timeStampNewest);
  EXPECT_TRUE(Command.volumeLabel);
  EXPECT_EQ(Command.labelDrive, 'D');
  // All four letters together: the DOS attribute bits read-only 1, hidden 2, system 4 and archive
  // 20 hex.
  EXPECT_EQ(Options.excludedAttributes, 0x27);
}

TEST_F(CmdlineTest, NamedOptionsChangeTheConfigurationForOneCommand) {
  using namespace krx::shell;
  // A pointer to member lets one loop check a different configuration field in each row. Values
  // such as ENSURE, NEVER and ALWAYS show that the beginning of the word is enough.
  struct Row {
    const char* option;
    uint8_t ConfigRecord::*field;
    uint8_t value;
  } rows[] = {
      {"!RELIA=C", &ConfigRecord::reliability, RELIABILITY_CHECK},
      {"!RELIA=ENSURE", &ConfigRecord::reliability, RELIABILITY_ENSURE},
      {"!ARCON=ON", &ConfigRecord::autoConversion, CFG_ON},
      {"!SMSKIP=OFF", &ConfigRecord::smartSkipping, CFG_OFF},
      {"!BAN=NEVER", &ConfigRecord::showBanners, BANNERS_OFF},
      {"!BAN=ALWAYS", &ConfigRecord::showBanners, BANNERS_ON},
      {"!VSCAN=ON", &ConfigRecord::convertVirusScan, CFG_ON},
      {"!SOS2EA=ON", &ConfigRecord::storeOs2Eas, CFG_ON},
      {"!SYSHID=OFF", &ConfigRecord::storeSyshidFiles, CFG_OFF},
      {"!NET=AUTO", &ConfigRecord::advancedNetworking, NETWORK_AUTO},
      {"!SCHECK=OFF", &ConfigRecord::strongCheck, CFG_OFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    ResetCommandOptions();
    ASSERT_TRUE(ParseCommand({"A", r.option, "ARCH"}));
    EXPECT_EQ(Config.*r.field, r.value);
    ResetCommandOptions();
    // The reset brings Config back to SavedConfig, which is what limits a named option to one
    // command.
    EXPECT_EQ(Config, SavedConfig);
  }
  ResetCommandOptions();
  // These three options write to Options as well as to Config, so the effect on the current
  // command is checked separately.
  ASSERT_TRUE(ParseCommand({"A", "!RELIA=P", "!SYSHID=ASK", "!SMSKIP=OF", "ARCH"}));
  EXPECT_EQ(Options.protectMode, PROTECT_ADD);
  EXPECT_EQ(Options.sysHidFiles, MODE_ASK);
  EXPECT_EQ(Options.smartSkipping, 0);
}

TEST_F(CmdlineTest, ValuesFromTheNextToken) {
  ASSERT_TRUE(ParseCommand({"A", "!EFA", "H", "!DTT", "1995", "ARCH"}));
  EXPECT_EQ(Options.excludedAttributes, EFA_HIDDEN);
  // The year came from the next token and its missing parts were filled with the latest values.
  EXPECT_EQ(Options.timeTravelMoment, Dos(1995, 12, 31, 23, 59, 58));
  ResetCommandOptions();
  // The filter file keeps its drive and dashes.
  ASSERT_TRUE(ParseCommand({"E", "!FILTER=C:\\LISTS\\MY-KEEP.LST", "ARCH"}));
  EXPECT_EQ(Command.filterFile, "C:\\LISTS\\MY-KEEP.LST");
  ResetCommandOptions();
  ASSERT_TRUE(ParseCommand({"E", "!FILTER", "KEEP.LST", "ARCH"}));
  EXPECT_EQ(Command.filterFile, "KEEP.LST");
  // After the archive name a bare value-taking keyword joins its value too.
  for (const char* keyword : {"FILTER", "EFA", "DTT", "RELIA", "CONTAINS"})
    EXPECT_TRUE(IsNamedOptionToken(std::string("!") + keyword)) << keyword;
  // One letter more than the keyword makes the token an exclusion, because the comparison is on
  // the whole word.
  EXPECT_FALSE(IsNamedOptionToken("!FILTERS"));
  EXPECT_FALSE(IsNamedOptionToken("!KEEP.LST"));
  // No token follows, so there is nothing to join.
  KRX_FATAL(ParseCommand({"E", "!EFA"}), 120, "incomplete command line");
}

TEST_F(CmdlineTest, ContainsText) {
  ASSERT_TRUE(ParseCommand({"L", "!CONTAINS=\"TWO-WORDS\"", "ARCH"}));
  EXPECT_EQ(Options.contains, 1);
  // The quotes are removed, but the dash stays, as it belongs to the search text.
  EXPECT_EQ(Options.containsText, "TWO-WORDS");
  ResetCommandOptions();
  ASSERT_TRUE(ParseCommand({"L", "!CONTAINS=", "HELLO", "ARCH"}));
  // An '=' with nothing after it also takes its text from the next token.
  EXPECT_EQ(Options.containsText, "HELLO");
  KRX_FATAL(ParseCommand({"L", "!CONTAINS="}), 120, "contains string is too short");
  // Two quotes count as a value at first and leave an empty text once they are stripped.
  KRX_FATAL(ParseCommand({"L", "!CONTAINS=\"\"", "ARCH"}), 120, "contains string is too short");
  // "CONTAINS=" has 9 characters, so 42 more make 51, one above the limit of 50 for the whole
  // option.
  KRX_FATAL(ParseCommand({"L", "!CONTAINS=" + std::string(42, 'X'), "ARCH"}), 120,
            "contains string is too long");
  // Here the text stands in its own token, so the limit on the whole option does not apply and the
  // field size refuses it.
  KRX_FATAL(ParseCommand({"L", "!CONTAINS=", std::string(50, 'X'), "ARCH"}), 120,
            "contains string is too long");
}

TEST_F(CmdlineTest, UnknownNamedOption) {
  // The message repeats the option with its value but keeps ARCH out of it, since the '=' means no
  // token was fetched.
  KRX_FATAL(ParseCommand({"A", "!FOO=1", "ARCH"}), 120, "unknown option !FOO=1");
  KRX_FATAL(ParseCommand({"A", "!RELIA=X", "ARCH"}), 120, "unknown option !RELIA=X");
}

TEST_F(CmdlineTest, Moments) {
  // The flag chooses the direction in which missing parts are filled. "198001011" ends in a single
  // hour digit and reads as 1 o'clock. 29 February 1995 is accepted when typed, while a February
  // without a day ends on the 28th or, in 1996, the 29th.
  struct Row {
    const char* text;
    bool latest;
    uint32_t want;
  } rows[] = {
      {"DTT=1995", true, Dos(1995, 12, 31, 23, 59, 58)},
      {"ELD=1995", false, Dos(1995, 1, 1, 0, 0, 0)},
      {"DTT=19950630120000", true, Dos(1995, 6, 30, 12, 0, 0)},
      {"DTT=19950229", true, Dos(1995, 2, 29, 23, 59, 58)},
      {"EED=2107", true, Dos(2107, 12, 31, 23, 59, 58)},
      {"ELD=198001011", false, Dos(1980, 1, 1, 1, 0, 0)},
      // A missing day of a latest moment is the month's last day.
      {"DTT=199506", true, Dos(1995, 6, 30, 23, 59, 58)},
      {"EED=199502", true, Dos(1995, 2, 28, 23, 59, 58)},
      {"EED=199602", true, Dos(1996, 2, 29, 23, 59, 58)},
      {"DTT=199512", true, Dos(1995, 12, 31, 23, 59, 58)},
      {"ELD=199506", false, Dos(1995, 6, 1, 0, 0, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Called directly with the keyword included, because the parts are read at fixed offsets
    // behind it.
    EXPECT_EQ(ParseMoment(r.text, r.latest), r.want);
  }
  // Separators go before the moment is read.
  ASSERT_TRUE(ParseCommand({"E", "!DTT=1995-06-30/12:00:00", "ARCH"}));
  // ParseMoment itself accepts digits only; the dashes, slash and colons are removed by
  // ParseNamedOption before the call.
  EXPECT_EQ(Options.timeTravel, 1);
  EXPECT_EQ(Options.timeTravelMoment, Dos(1995, 6, 30, 12, 0, 0));
}

TEST_F(CmdlineTest, BadMomentsAreFatalWithTheirMessages) {
  // Most rows lie just outside one limit. A typed day or month of 00 is an error and is not
  // treated as missing. February is checked against 29 in any year, so 30 is refused with that
  // number in the message.
  struct Row {
    const char* option;
    const char* message;
  } rows[] = {
      {"!DTT=19X5", "you can only use digits in a date, not 'X'"},
      {"!DTT=1979", "year should be between 1980 and 2107, not 1979"},
      {"!DTT=2108", "year should be between 1980 and 2107, not 2108"},
      {"!DTT=199513", "month should be between 1 and 12, not 13"},
      {"!DTT=199500", "month should be between 1 and 12, not 0"},
      {"!DTT=1995-02-30", "day should be between 1 and 29, not 30"},
      {"!ELD=19950400", "day should be between 1 and 30, not 0"},
      {"!DTT=1995010124", "hour should be 23 or smaller, not 24"},
      {"!DTT=199501012360", "minute should be 59 or smaller, not 60"},
      {"!DTT=19950101235960", "second should be 59 or smaller, not 60"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    KRX_FATAL(ParseCommand({"E", r.option, "ARCH"}), 120, r.message);
  }
}

TEST_F(CmdlineTest, NamedOrExclusionAfterTheArchiveName) {
  // File names that merely begin with a keyword, such as "!RABBIT.TXT" and "!QUERY.DOC", have to
  // stay exclusions. An '=' makes the token a named option, and a token without '!' is never one.
  struct Row {
    const char* token;
    bool named;
  } rows[] = {
      {"!DTT=1995", true},    {"!ASUB", true},          {"!RAB", true},
      {"!NOLOCK", true},      {"!VLAB", true},          {"!VLAB=C:", true},
      {"!RABBIT.TXT", false}, {"!*.BAK", false},        {"!ASUBS", false},
      {"!SUB\\*.*", false},   {"!CONTAINS=X", true},    {"!FILTER", true},
      {"ARCH", false},        {"!QUERY.DOC", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.token);
    EXPECT_EQ(IsNamedOptionToken(r.token), r.named);
  }
}

TEST_F(CmdlineTest, Destinations) {
  // The stored text has lost its first '#'; a second one is kept and selects the kind. Paths are
  // expected to end in a backslash, and a bare drive "C:" becomes "C:.\".
  struct Row {
    const char* token;
    const char* stored;
    DestinationKind kind;
    const char* path;
  } rows[] = {
      {"#C:", "C:.\\", DestinationKind::Plain, "C:.\\"},
      {"#\\OUT", "\\OUT\\", DestinationKind::Plain, "\\OUT\\"},
      {"#OUT\\", "OUT\\", DestinationKind::Plain, "OUT\\"},
      {"##\\SRC", "#\\SRC\\", DestinationKind::PathPlusSource, "\\SRC\\"},
      {"##C:", "#C:.\\", DestinationKind::PathPlusSource, "C:.\\"},
      {"##", "#", DestinationKind::SourceOnly, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.token);
    // Needed in each row because a second destination for the same command is fatal, as the last
    // check shows.
    ResetCommandOptions();
    ASSERT_TRUE(ParseCommand({"E", r.token, "ARCH"}));
    EXPECT_EQ(Command.destination, r.stored);
    EXPECT_EQ(GetDestinationKind(), r.kind);
    EXPECT_EQ(DestinationPath(), r.path);
  }
  ResetCommandOptions();
  ASSERT_TRUE(ParseCommand({"E", "#D:\\X", "ARCH"}));
  // A drive letter in the destination is also expected in labelDrive.
  EXPECT_EQ(Command.labelDrive, 'D');
  KRX_FATAL(ParseCommand({"E", "#A", "#B", "ARCH"}), 120,
            "only one destination path \\(#...\\) can be defined");
}

// A '/' token is options unless it is an absolute host path: it holds a
// further '/' or names a host entry exactly as typed.
TEST_F(CmdlineTest, SlashTokensAreHostPathsOrOptions) {
  Write("Doc.txt", "x");
  // "/DOC" and "/missing/x.krx" name nothing that was created and count as paths only through
  // their further '/'. The last row has just its leading slash, so there the existing host entry
  // decides.
  struct Row {
    std::string token;
    bool path;
  } rows[] = {
      {"/I", false},
      {"/SM", false},
      {"/TM1", false},
      {"-S", false},
      {dir_ + "/DOC", true},
      {dir_ + "/Doc.txt", true},
      {dir_ + "/missing/x.krx", true},
      {dir_.substr(0, dir_.find('/', 1)), true},  // the scratch folder's first component
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.token);
    ResetCommandOptions();
    const bool archiveFound = ParseCommand({"A", r.token, "ARCH"});
    ASSERT_TRUE(archiveFound);
    // A path is itself the archive name and stops the parse; an option is consumed, which leaves
    // ARCH.
    EXPECT_EQ(TypedToken(), r.path ? r.token : "ARCH");
  }
  // With no second slash and no such host entry the token is read as letters, and N is not one of
  // them.
  KRX_FATAL(ParseCommand({"A", "/NOWHERE", "ARCH"}), 120, "unknown option -N");
}

// Commands and options are upper case; names for the host keep the case
// they were typed in, from the command line and from scripts.
TEST_F(CmdlineTest, TypedTokensKeepTheirCase) {
  Write("LIST.KSC", "#out/Sub x.c");
  // "@list" finds LIST.KSC because the script name is taken from the upper-case token.
  BuildTokenList({"as", "a/inc", "@list"});
  EXPECT_EQ(TokenList(), (Strings{"AS", "A/INC", "#OUT/SUB", "X.C"}));
  const Strings typed{"as", "a/inc", "#out/Sub", "x.c"};
  for (const std::string& want : typed) {
    ASSERT_TRUE(NextToken());
    EXPECT_EQ(TypedToken(), want);
  }
  // Cut at the front, as the dispatcher cuts a command's '-'.
  BuildTokenList({"-a#Out"});
  NextToken();
  // Only the upper-case copy loses its '-'; TypedToken has to drop the same number of characters
  // from the typed text.
  CurrentToken().erase(0, 1);
  EXPECT_EQ(TypedToken(), "a#Out");
  // False because no token follows, yet the destination has been stored by then, in the case it
  // was typed.
  EXPECT_FALSE(ParseOptions(1));
  EXPECT_EQ(Command.destination, "Out\\");
}

TEST_F(CmdlineTest, ResetFollowsTheConfiguration) {
  using namespace krx::shell;
  Config.compression = COMPRESSION_STIGHT;
  Config.operation = OPERATION_INCREMENTAL;
  Config.smartSkipping = CFG_ON;
  Config.reliability = RELIABILITY_PROTECT;
  Config.storeSyshidFiles = CFG_OFF;
  // The reset restores Config from SavedConfig, so the changed values have to be stored there to
  // survive it.
  SavedConfig = Config;
  // This setting and moveMode are made dirty on purpose, to show that the reset clears what the
  // configuration does not supply.
  Options.force = 1;
  Command.moveMode = true;
  ResetCommandOptions();
  EXPECT_EQ(Options.method, METHOD_STIGHT);
  EXPECT_EQ(Options.incremental, 1);
  EXPECT_EQ(Options.smartSkipping, 1);
  EXPECT_EQ(Options.protectMode, PROTECT_ADD);
  EXPECT_EQ(Options.sysHidFiles, MODE_NEVER);
  EXPECT_EQ(Options.force, 0);
  EXPECT_EQ(Options.overwriteMode, MODE_ASK);
  EXPECT_FALSE(Command.moveMode);
}

}  // namespace
}  // namespace krx::commands
