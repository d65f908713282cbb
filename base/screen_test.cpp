/*
 * Checks the text helpers directly and the screen layer through a test screen of 80 by 25 cells.
 * The fixture starts each screen test in colour mode at NORMAL level with the console as output,
 * and a test changes kind, level or mode before the calls it examines. Results are read back as
 * rows and attributes of the test screen, or as the text of a scratch file put in place of
 * descriptor 1. Keys come from stuffed keys or from a file on descriptor 0, one key to a line. The
 * progress tests also hold the tick clock still, because drawing depends on ticks.
 */
#include "base/screen.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "base/screen_fixture.h"
#include "platform/scratch_dir.h"

namespace krx::shell {
namespace {

using testing::CapturedStdout;
using testing::KeysFrom;
using ScreenTest = testing::ScreenFixture;

// The split literals stop \x from taking the next letter as a hex digit: "\x01a" would be the
// single byte 1Ah. The tab goes because 09h is below 0Ah, while 0Bh and 0Ch stay.
TEST(ScreenTextTest, StripColourCodesKeepsLineFeeds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x05OK\n\r", "OK\n"},
      {"\x01" "a\x02" "b\x03" "c\x04" "d\x05" "e\x06" "f\x07g\x08h\x09i", "abcdefghi"},
      {"tab\tgone\r\nline", "tabgone\nline"},
      {"\x0b\x0c kept", "\x0b\x0c kept"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    StripColourCodes(s);
    EXPECT_EQ(s, c.out);
  }
}

// 999 and 1000 lie on either side of the first comma, -1234 shows that the sign takes no place in
// a group, and the last value needs more than 32 bits.
TEST(ScreenTextTest, FormatGroupedInThrees) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0"},         {999, "999"},           {1000, "1,000"},
               {25001, "25,001"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
               {4294967295LL, "4,294,967,295"}};
  for (const Case& c : cases) EXPECT_EQ(FormatGrouped(c.value), c.text);
}

TEST(ScreenTextTest, ParseWindowSpecReadsFourColumns) {
  int l = 0, t = 0, r = 0, b = 0;
  ASSERT_TRUE(ParseWindowSpec("1   5   80  25", l, t, r, b));
  EXPECT_EQ(l, 1);
  EXPECT_EQ(t, 5);
  EXPECT_EQ(r, 80);
  EXPECT_EQ(b, 25);
  // Text after a number within its column is skipped: "10x" gives 10 and "2," gives 2.
  ASSERT_TRUE(ParseWindowSpec("10x 2,  40  12", l, t, r, b));
  EXPECT_EQ(l, 10);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(b, 12);
  // Numbers count only at positions 0, 4, 8 and 12. "1 5 80 25" has nine characters, so nothing
  // stands at position 12 and it fails although it holds four numbers.
  for (const char* bad : {"", "1 5 80 25", "1   5   80", "a   5   80  25"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWindowSpec(bad, l, t, r, b));
  }
}

TEST_F(ScreenTest, ReplaceHighAsciiOnlyWhenAsked) {
  std::string text = "\xFA\xFE\xC4\xCD\xB0\xDB\x80\xB3" "A";
  std::string kept = text;
  unsetenv("KRX_NO_HIGH_ASCII");
  ResetHighAsciiSetting();
  ReplaceHighAscii(kept);
  EXPECT_EQ(kept, text);
  setenv("KRX_NO_HIGH_ASCII", "", 1);
  // The call on kept has already looked at the variable, so without this reset the new setting
  // would go unnoticed.
  ResetHighAsciiSetting();
  ReplaceHighAscii(text);
  EXPECT_EQ(text, "-*-=@@**A");
  // The setting is looked at once.
  unsetenv("KRX_NO_HIGH_ASCII");
  std::string again = "\xCD";
  ReplaceHighAscii(again);
  EXPECT_EQ(again, "=");
}

TEST_F(ScreenTest, AttributesOfColourCodes) {
  // Element 0 is a filler so that the code itself is the index. The high digit is the background
  // and the low digit the foreground: 1Bh is light cyan on blue.
  const uint8_t colour[10] = {0, 0x1B, 0x1F, 0x0B, 0x03, 0x02, 0x0E, 0x07, 0x0C, 0x9F};
  for (int mode : {VIDEO_COLOR, VIDEO_COLOR_BIOS}) {
    SetVideoMode(mode);
    for (int code = 1; code <= 9; ++code) EXPECT_EQ(AttributeForCode(code), colour[code]);
  }
  // Mono: from the start attribute; nothing changes at MINIMAL.
  const uint8_t mono[10] = {0, 0x7F, 0x7F, 0x0F, 0x07, 0x0F, 0x0F, 0x07, 0x0F, 0xFF};
  SetVideoMode(VIDEO_MONO_BIOS);
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(AttributeForCode(code), mono[code]);
  SetOutputLevel(LEVEL_MINIMAL);
  for (int code = 1; code <= 9; ++code) EXPECT_EQ(AttributeForCode(code), 0x07);
}

TEST_F(ScreenTest, ColourCodesBecomeScreenAttributes) {
  // Colour codes take no column: K lands in column 1, E in 4 and o in 8, the three cells examined
  // below.
  ShowMessage(MASK_ALWAYS, "\x03KX \x08" "ERR\x07 ok\n\r");
  EXPECT_EQ(ScreenRow(1), "KX ERR ok");
  EXPECT_EQ(platform::ConTestAttrAt(1, 1), 0x0B);
  EXPECT_EQ(platform::ConTestAttrAt(4, 1), 0x0C);
  EXPECT_EQ(platform::ConTestAttrAt(8, 1), 0x07);
}

TEST_F(ScreenTest, VerbosityMasksAgainstEachLevel) {
  struct Case {
    unsigned level;
    VerbosityMask mask;
    bool shown;
  } cases[] = {
      {LEVEL_MINIMAL, MASK_ALWAYS, true},      {LEVEL_MINIMAL, MASK_MINIMAL, true},
      {LEVEL_MINIMAL, MASK_NOT_MINIMAL, false}, {LEVEL_MINIMAL, MASK_VERBOSE, false},
      {LEVEL_NORMAL, MASK_NOT_MINIMAL, true},   {LEVEL_NORMAL, MASK_VERBOSE, false},
      {LEVEL_NORMAL, MASK_MINIMAL, false},      {LEVEL_VERBOSE, MASK_VERBOSE, true},
      {LEVEL_VERBOSE, MASK_NOT_MINIMAL, true},  {LEVEL_VERBOSE, MASK_MINIMAL, false},
  };
  // With this kind the text goes to descriptor 1 and not to the test screen, so the capture file
  // can show whether it passed the mask.
  SetOutputKind(OUTPUT_NUL);
  for (const Case& c : cases) {
    // The trace number reads as level, then mask: 43 is LEVEL_MINIMAL with MASK_NOT_MINIMAL, where
    // 4 & 3 is 0 and nothing is shown.
    SCOPED_TRACE(c.level * 10 + c.mask);
    SetOutputLevel(c.level);
    CapturedStdout out;
    ShowMessage(c.mask, "text");
    EXPECT_EQ(out.Text(), c.shown ? "text" : "");
  }
}

TEST_F(ScreenTest, RedirectedOutputIsPlainAndTheScreenStaysEmpty) {
  SetOutputKind(OUTPUT_FILE);
  CapturedStdout out;
  ShowMessage(MASK_ALWAYS, "\x05Result\x07 %d\n\r", 42);
  ShowOnConsole(MASK_ALWAYS, "status line\r");
  EXPECT_EQ(out.Text(), "Result 42\n");
  EXPECT_EQ(ScreenRow(1), "");
}

TEST_F(ScreenTest, TextOfOnlyColourCodesLeavesAnAppendedFileAlone) {
  SetOutputKind(OUTPUT_FILE);
  std::string name;
  int fd = krx::platform::MakeScratchFile("krx-append", &name);
  ASSERT_EQ(write(fd, "kept\n", 5), 5);
  close(fd);
  // Redirect would bring its own empty file, so descriptor 1 is exchanged by hand here, and saved
  // must be put back before the result is compared.
  int saved = dup(1);
  int appended = open(name.c_str(), O_WRONLY | O_APPEND);  // as ">>" opens it
  dup2(appended, 1);
  close(appended);
  // Nothing is left of this text after stripping. The descriptor's offset is still 0 at this
  // point, so any action at that offset instead of an appending write would hit "kept".
  ShowMessage(MASK_ALWAYS, "\x07");
  ShowMessage(MASK_ALWAYS, "\x05new\n\r");
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(testing::ReadWholeFile(name), "kept\nnew\n");
  unlink(name.c_str());
}

// With the console as output the echo writes nothing, since ShowMessage already reaches the
// screen. Once output is redirected it goes to the screen alone, and the captured file stays
// empty.
TEST_F(ScreenTest, EchoToConsoleShowsOnTheScreenOnlyWhenRedirected) {
  EchoToConsole(MASK_ALWAYS, "on console");
  EXPECT_EQ(ScreenRow(1), "");
  SetOutputKind(OUTPUT_FILE);
  CapturedStdout out;
  EchoToConsole(MASK_ALWAYS, "\x08" "echoed");
  EXPECT_EQ(ScreenRow(1), "echoed");
  EXPECT_EQ(platform::ConTestAttrAt(1, 1), 0x0C);
  EXPECT_EQ(out.Text(), "");
}

// Forced text follows standard output into the file. The force lasts until ResetScreenState clears
// it in TearDown.
TEST_F(ScreenTest, ShowOnConsoleDropsRedirectedTextUnlessForced) {
  SetOutputKind(OUTPUT_FILE);
  CapturedStdout out;
  ShowOnConsole(MASK_ALWAYS, "dropped ");
  SetConsoleForce(true);
  ShowOnConsole(MASK_ALWAYS, "forced");
  EXPECT_EQ(out.Text(), "forced");
}

TEST_F(ScreenTest, PlainOutputWritesScreenTextToStandardOutput) {
  PlainOutput = true;
  CapturedStdout out;
  WriteScreen(MASK_ALWAYS, "\x06Question \x07?\n\r");
  EchoKey('Y');
  EXPECT_EQ(out.Text(), "Question ?\n");
  EXPECT_EQ(ScreenRow(1), "");
}

TEST_F(ScreenTest, BufferedPlainOutputIsWrittenOnATickBeforeKeysAndWhenSwitchedOff) {
  PlainOutput = true;
  platform::SetFixedTicks(100);
  // The texts are gathered first and compared after the capture has ended, because a failure
  // report goes to standard output too and would land in the captured file.
  std::vector<std::string> seen;
  int key = 0;
  {
    CapturedStdout out;
    SetPlainOutputBuffered(true);
    ShowMessage(MASK_ALWAYS, "one ");
    ShowMessage(MASK_ALWAYS, "two\n\r");
    seen.push_back(out.Text());  // the first write of a tick goes out
    // The new tick lets the next call write out "two", but "three" itself is held back until
    // ReadKey.
    platform::SetFixedTicks(101);
    ShowMessage(MASK_ALWAYS, "three\n\r");
    seen.push_back(out.Text());
    ShowMessage(MASK_ALWAYS, "Overwrite ?");
    {
      // ReadKey must write out the collected text before it waits, or the user would be asked for
      // a key without seeing the question.
      KeysFrom keys("y\n");
      key = ReadKey();
    }
    seen.push_back(out.Text());
    ShowMessage(MASK_ALWAYS, " yes\n\r");
    SetPlainOutputBuffered(false);
    seen.push_back(out.Text());
    ShowMessage(MASK_ALWAYS, "after\n\r");
    seen.push_back(out.Text());
  }
  platform::SetFixedTicks(std::nullopt);
  EXPECT_EQ(key, 'Y');
  // A new tick writes out what had gathered before it.
  EXPECT_EQ(seen, (std::vector<std::string>{"one ", "one two\n", "one two\nthree\nOverwrite ?",
                                            "one two\nthree\nOverwrite ? yes\n",
                                            "one two\nthree\nOverwrite ? yes\nafter\n"}));
}

TEST_F(ScreenTest, EchoKeyForms) {
  // int{'A'} keeps the braced list to one type, which the loop needs to deduce it. Key 1 stands
  // for the other control keys, shown as FEh.
  for (int key : {13, 27, int{'A'}, 1}) EchoKey(key);
  EXPECT_EQ(ScreenRow(1), "[Enter][Esc]A\xFE");
}

TEST_F(ScreenTest, ReadKeyServesStuffedKeysLastFirstThenUpperCases) {
  StuffKey('a');
  StuffKey('b');
  // Stuffed keys come back as stored, here in lower case; only typed keys are upper-cased.
  EXPECT_EQ(ReadKey(), 'b');
  EXPECT_EQ(ReadKey(), 'a');
  KeysFrom keys("q\n\x1b[A\n\x1b[24~\n");
  EXPECT_EQ(ReadKey(), 'Q');
  EXPECT_EQ(ReadKey(), 0x48 + 128);  // Up: scan code - 128, modulo 256
  // F12 has scan code 86h, which is 134, so 134 - 128 gives 6. For Up, 72 - 128 is negative and
  // wraps to 200.
  EXPECT_EQ(ReadKey(), (0x86 - 128) & 0xFF);
}

TEST_F(ScreenTest, ReadKeyAtTheEndOfInputAbortsTheRun) {
  // EXPECT_EXIT runs the block in a child process and matches its standard error only, so
  // StdoutToStderr has to come before the call that ends the run.
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        KeysFrom keys("");
        ReadKey();
      },
      ::testing::ExitedWithCode(100), "FATAL ERROR 100: program aborted by user");
}

// Sets up the three items the choice tests share; it must run before RunChoice. The second item
// has its key inside the word, so prefix, key and rest can be told apart on the screen.
void AskSkipOrYes() {
  BeginChoice("\x08" "Title %d", 7);
  AddChoice("", 'Y', "es");
  AddChoice("S", 'k', "ip this file");
  AddChoice("", 'N', "o");
}

TEST_F(ScreenTest, ChoiceByKeyLetterOrNumber) {
  struct Case {
    const char* keys;
    int item;
  } cases[] = {{"y\n", 1}, {"K\n", 2}, {"k\n", 2}, {"3\n", 3}, {"1\n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    AskSkipOrYes();
    KeysFrom keys(c.keys);
    EXPECT_EQ(RunChoice(), c.item);
  }
}

TEST_F(ScreenTest, ChoiceListAndPromptLayout) {
  AskSkipOrYes();
  KeysFrom keys("n\n");
  platform::ConTestTakeOutput();
  EXPECT_EQ(RunChoice(), 3);
  EXPECT_EQ(ScreenRow(2), "Title 7");
  EXPECT_EQ(ScreenRow(3), "   1 -> Yes");
  EXPECT_EQ(ScreenRow(4), "   2 -> Skip this file");
  EXPECT_EQ(ScreenRow(6), "CHOICE (+=Abort -=Shell) ? N");
  // "   2 -> " fills eight columns, so S stands in column 9, k in 10 and i in 11.
  EXPECT_EQ(platform::ConTestAttrAt(9, 4), 0x07);   // prefix S
  EXPECT_EQ(platform::ConTestAttrAt(10, 4), 0x0E);  // the highlighted k
  EXPECT_EQ(platform::ConTestAttrAt(11, 4), 0x07);
}

TEST_F(ScreenTest, WrongChoiceIsShownAndAnotherKeyRead) {
  AskSkipOrYes();
  // x belongs to no item and 4 is beyond the last of three, so both are refused before 2 is taken.
  KeysFrom keys("x\n4\n2\n");
  // Drops earlier output so that the text taken after the call comes from RunChoice alone.
  platform::ConTestTakeOutput();
  EXPECT_EQ(RunChoice(), 2);
  std::string out = platform::ConTestTakeOutput();
  size_t first = out.find(" *** WRONG CHOICE ***");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find(" *** WRONG CHOICE ***", first + 1), std::string::npos);
  // The list is not shown again.
  EXPECT_EQ(out.find("Title", out.find("Title") + 1), std::string::npos);
}

int shellRuns = 0;
// The hook is a bare function pointer and can carry no state, so the count is kept in a variable
// outside the function.
void CountShell() { ++shellRuns; }

TEST_F(ScreenTest, MinusShellsAndAsksAgain) {
  ScreenHooks hooks;
  hooks.shellToDos = CountShell;
  SetScreenHooks(hooks);
  shellRuns = 0;
  AskSkipOrYes();
  KeysFrom keys("-\ny\n");
  platform::ConTestTakeOutput();
  EXPECT_EQ(RunChoice(), 1);
  EXPECT_EQ(shellRuns, 1);
  std::string out = platform::ConTestTakeOutput();
  // Unlike a wrong key, a return from the shell shows the title and list again, so a second
  // "Title" must be found.
  EXPECT_NE(out.find("Title", out.find("Title") + 1), std::string::npos);
}

TEST_F(ScreenTest, PlusAbortsWithExitCode100) {
  EXPECT_EXIT(
      {
        testing::StdoutToStderr();
        AskSkipOrYes();
        KeysFrom keys("+\n");
        RunChoice();
      },
      ::testing::ExitedWithCode(100), "FATAL ERROR 100: program aborted by user");
}

TEST_F(ScreenTest, PlainChoicePromptInsideTheBreakPrompt) {
  SetPlainChoicePrompt(true);
  AskSkipOrYes();
  KeysFrom keys("y\n");
  EXPECT_EQ(RunChoice(), 1);
  EXPECT_EQ(ScreenRow(6), "CHOICE ? Y");
}

TEST_F(ScreenTest, AskYesNo) {
  // One input serves both prompts, so the first may take no more than its own line.
  KeysFrom keys("n\ny\n");
  EXPECT_FALSE(AskYesNo("\x06Overwrite?"));
  EXPECT_TRUE(AskYesNo("\x06Overwrite?"));
}

class ProgressTest : public testing::ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // The clock must stand at the starting value of ticks_, or the first Tick would move it by
    // more than the amount asked for.
    platform::SetFixedTicks(1000);
  }
  void TearDown() override {
    // The fixed clock would otherwise carry over into later tests.
    platform::SetFixedTicks(std::nullopt);
    ScreenFixture::TearDown();
  }
  void Tick(uint32_t n) {
    ticks_ += n;
    platform::SetFixedTicks(ticks_);
  }
  uint32_t ticks_ = 1000;
};

TEST_F(ProgressTest, KnownTotalShowsPercentAtItsPlace) {
  WriteScreen(MASK_ALWAYS, "Compressing ");
  StartProgress(100, MASK_ALWAYS);
  ASSERT_TRUE(ProgressActive());
  for (int i = 0; i < 49; ++i) StepProgress();
  Tick(1);
  StepProgress();  // one tick only: not drawn yet
  EXPECT_EQ(ScreenRow(1), "Compressing");
  Tick(1);
  StepProgress();
  // The expected figures fit steps * 100 / (total + 1), rounded down: 51 * 100 / 101 is 50, and at
  // the full 100 steps it is 99, so 100% is not reached.
  EXPECT_EQ(ScreenRow(1), "Compressing 50%");
  for (int i = 0; i < 500; ++i) StepProgress();  // steps stop at the total
  Tick(2);
  StepProgress();
  EXPECT_EQ(ScreenRow(1), "Compressing 99%");
  EndProgress();
  EXPECT_FALSE(ProgressActive());
  EXPECT_EQ(ScreenRow(1), "Compressing");
  // "Compressing " has 12 characters, so the cursor is back where the indicator began.
  EXPECT_EQ(WhereX(), 13);
}

TEST_F(ProgressTest, SlowProgressShowsTenths) {
  StartProgress(1000, MASK_ALWAYS);
  for (int i = 0; i < 6; ++i) {
    Tick(2);
    StepProgress();
  }
  // Six steps of 1000 make 0.59 percent, which is cut to 0.5 and not rounded up.
  EXPECT_EQ(ScreenRow(1), "0.5%");
}

TEST_F(ProgressTest, UnknownTotalCreepsBelowOneHundred) {
  StartProgress(0, MASK_ALWAYS);
  // A total of 0 means unknown. The first step draws at once, although no tick has passed.
  StepProgress();
  EXPECT_EQ(ScreenRow(1), "10%");
  for (int i = 0; i < 5000; ++i) {
    Tick(1);
    StepProgress();
  }
  EXPECT_EQ(ScreenRow(1), "99%");
}

TEST_F(ProgressTest, StartNearTheRightEdgeMovesToTheNextLine) {
  GotoXY(75, 1);
  StartProgress(10, MASK_ALWAYS);
  EXPECT_EQ(WhereY(), 2);
  // The move is no plain line break: the cursor lands at column 69 of the next row, not at column
  // 1.
  EXPECT_EQ(WhereX(), 69);
}

TEST_F(ProgressTest, MessageRemovesTheIndicator) {
  StartProgress(10, MASK_ALWAYS);
  for (int i = 0; i < 5; ++i) StepProgress();
  Tick(2);
  StepProgress();
  EXPECT_EQ(ScreenRow(1), "54%");
  // The indicator is taken away before the text is written, so "done" starts in column 1 and does
  // not follow "54%".
  ShowMessage(MASK_ALWAYS, "done");
  EXPECT_FALSE(ProgressActive());
  EXPECT_EQ(ScreenRow(1), "done");
}

TEST_F(ProgressTest, NoIndicatorWhenRedirectedOrFiltered) {
  SetOutputKind(OUTPUT_FILE);
  StartProgress(10, MASK_ALWAYS);
  EXPECT_FALSE(ProgressActive());
  SetOutputKind(OUTPUT_CONSOLE);
  // The console alone is not enough: MASK_VERBOSE is 1 and the level is 2, so the mask test fails.
  StartProgress(10, MASK_VERBOSE);
  EXPECT_FALSE(ProgressActive());
}

}  // namespace
}  // namespace krx::shell
