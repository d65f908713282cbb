/*
 * Checks the console through its public calls, without needing a terminal. The fixture attaches a
 * 20 by 6 test screen, after which one group of checks reads the shadow cells as text and another
 * takes the escape sequences that would have been sent. Taking the output also empties it, so
 * tests do so first to leave setup bytes out of a comparison. Tests of input, output kind and
 * locale swap descriptors or environment variables of the whole process and put them back
 * afterwards.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include "platform/scratch_dir.h"

namespace krx::platform {
namespace {

// Row `row` (1-based) of the test screen's window.
std::string Row(int row) {
  std::string text = ConTestScreenText();
  size_t start = 0;
  // Steps past one line end per row, so the row must exist in the current window, whose rows are
  // all that the text contains.
  for (int r = 1; r < row; ++r) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Standard input replaced by a file holding `text` for the test's life.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) {
    // Keeps the real standard input open under another number, so the destructor can put it back.
    saved_ = dup(0);
    std::string name;
    int fd = krx::platform::MakeScratchFile("krx-console", &name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The write left the file offset at the end, and the duplicate made below shares that offset;
    // without the seek the reader would find no data.
    lseek(fd, 0, SEEK_SET);
    dup2(fd, 0);
    close(fd);
    // The name can go at once, because descriptor 0 keeps the file itself alive until the
    // destructor replaces it.
    unlink(name.c_str());
  }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

// Attaching also clears unread input lines and the end-of-input mark, so a test with its own
// standard input does not see what an earlier one left.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { ConTestAttach(20, 6); }
  void TearDown() override { ConTestDetach(); }
};

TEST(Cp437Test, GlyphsOfControlAsciiAndHighBytes) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  } cases[] = {
      {0x00, " "},          {0x01, "\u263A"}, {0x41, "A"},      {0x7F, "\u2302"},
      {0x80, "\u00C7"},     {0xB0, "\u2591"}, {0xC4, "\u2500"}, {0xCD, "\u2550"},
      {0xDB, "\u2588"},     {0xE1, "\u00DF"}, {0xFA, "\u00B7"}, {0xFE, "\u25A0"},
      {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(Cp437Glyph(c.byte), c.utf8);
  }
}

// Files and pipes get code page 437 text in UTF-8 when the locale uses it
// (LC_ALL, else LC_CTYPE, else LANG) and KRX_CP437 does not ask for the
// bytes; runs that are UTF-8 already (host names) pass as they are.
TEST(Cp437Test, PlainTextFollowsTheLocale) {
  const char* const vars[] = {"LC_ALL", "LC_CTYPE", "LANG", "KRX_CP437"};
  std::vector<std::optional<std::string>> saved;
  // The locale variables belong to the process, so their values, or their absence, are recorded
  // and restored at the end.
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  const std::string box = "\xC9\xCD\xCD\xBB \xDB\xDC\xDF \xFE";
  const std::string boxUtf8 = "\u2554\u2550\u2550\u2557 \u2588\u2584\u2580 \u25A0";
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    const char* cp437;
    std::string text, want;
  } cases[] = {
      {nullptr, nullptr, "C.UTF-8", nullptr, box, boxUtf8},
      {nullptr, "en_US.utf8", "C", nullptr, box, boxUtf8},
      {"de_DE.UTF-8@euro", nullptr, nullptr, nullptr, box, boxUtf8},
      {"C", nullptr, "C.UTF-8", nullptr, box, box},
      {"", nullptr, "C.UTF-8", nullptr, box, boxUtf8},  // empty values do not count
      {nullptr, nullptr, "C.UTF-8", "on", box, box},
      {nullptr, nullptr, nullptr, nullptr, box, box},
      {nullptr, nullptr, "de_DE.ISO-8859-1", nullptr, box, box},
      {nullptr, nullptr, "C.UTF-8", nullptr, "caf\xC3\xA9 \xB3 \xE2\x82", "caf\xC3\xA9 \u2502 \u0393\u00E9"},
      {nullptr, nullptr, "C.UTF-8", nullptr, "plain\n\r", "plain\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang ? c.lang : "-") + " " + (c.lcAll ? c.lcAll : "-"));
    // Same order as vars; a null pointer means that the variable is removed, which differs from
    // setting it to an empty value.
    const char* values[] = {c.lcAll, c.lcCtype, c.lang, c.cp437};
    for (size_t i = 0; i < 4; ++i) {
      if (values[i])
        setenv(vars[i], values[i], 1);
      else
        unsetenv(vars[i]);
    }
    EXPECT_EQ(ConPlainText(c.text), c.want);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (saved[i])
      setenv(vars[i], saved[i]->c_str(), 1);
    else
      unsetenv(vars[i]);
  }
}

TEST_F(ConsoleTest, ControlBytesMoveTheCursor) {
  // Backspace returns to column 3, where X replaces c; CR leads to column 1, where Z replaces a.
  // The line feed then stays in column 2, so q lands there and the cursor ends in column 3.
  ConWrite("abc\bX\rZ\nq");
  EXPECT_EQ(Row(1), "ZbX                 ");
  EXPECT_EQ(Row(2), " q                  ");  // LF keeps the column
  EXPECT_EQ(ConWhereX(), 3);
  EXPECT_EQ(ConWhereY(), 2);
}

// A host name in UTF-8 shows its characters, one cell each; a run of high
// bytes that is not UTF-8 is code page 437, as the boxes are.
TEST_F(ConsoleTest, UtfEightNamesShowTheirCharactersAndBoxesStayCodePage437) {
  ConTestTakeOutput();
  ConWrite("caf\xc3\xa9 \xe6\x97\xa5.txt \xc9\xcd\xcd\xbb");
  const std::string out = ConTestTakeOutput();
  EXPECT_NE(out.find("\xc3\xa9"), std::string::npos);
  EXPECT_NE(out.find("\xe6\x97\xa5"), std::string::npos);
  EXPECT_NE(out.find("\xe2\x95\x94\xe2\x95\x90\xe2\x95\x90\xe2\x95\x97"), std::string::npos);  // the box
  EXPECT_EQ(Row(1), "caf? ?.txt \xc9\xcd\xcd\xbb     ");
  // Fifteen cells are used: caf and its accented letter 4, a space, one for the three-byte
  // character, .txt 4, a space and the box 4.
  EXPECT_EQ(ConWhereX(), 16);
}

TEST_F(ConsoleTest, TextWrapsAtTheRightEdgeAndScrollsAtTheBottom) {
  // The sixth line feed scrolls line0 away, leaving the cursor in row 6. The 22 digits fill that
  // row and scroll once more, which puts line2 on top and the last two digits in row 6.
  for (int i = 0; i < 6; ++i) ConWrite("line" + std::to_string(i) + "\n\r");
  ConWrite("0123456789012345678901");
  EXPECT_EQ(Row(1), "line2               ");
  EXPECT_EQ(Row(4), "line5               ");
  EXPECT_EQ(Row(5), "01234567890123456789");
  EXPECT_EQ(Row(6), "01                  ");
}

TEST_F(ConsoleTest, TerminalWrapsLongLinesByItself) {
  ConTestTakeOutput();
  ConWrite(std::string(25, 'A'));
  // Finding all 25 letters in one piece proves that no cursor movement was sent at the edge after
  // column 20.
  EXPECT_NE(ConTestTakeOutput().find(std::string(25, 'A')), std::string::npos);
  // In the bottom row the terminal's own wrap also scrolls.
  ConGotoXY(1, 6);
  ConTestTakeOutput();
  ConWrite(std::string(25, 'B'));
  EXPECT_NE(ConTestTakeOutput().find(std::string(25, 'B')), std::string::npos);
  EXPECT_EQ(Row(5), std::string(20, 'B'));
  EXPECT_EQ(Row(6), "BBBBB               ");
}

TEST_F(ConsoleTest, LineFeedAfterAFullBottomRowScrollsTwice) {
  ConGotoXY(1, 6);
  ConWrite(std::string(20, 'B'));
  ConTestTakeOutput();
  ConWrite("\n\rC");
  // The full row left one scroll outstanding. The line feed needs another, so CR LF performs the
  // first and the single LF the second; C then needs no cursor movement.
  EXPECT_EQ(ConTestTakeOutput(), "\r\n\nC");
  EXPECT_EQ(Row(4), std::string(20, 'B'));
  EXPECT_EQ(Row(5), std::string(20, ' '));
  EXPECT_EQ(Row(6), "C                   ");
}

TEST_F(ConsoleTest, WindowConfinesOutputAndScrollsOnlyItself) {
  ConWrite("outside");
  ConSetWindow(5, 3, 10, 4);
  // The window is six columns by two rows. The g and h wrap into its second row, and the two line
  // feeds scroll abcdef and then gh out, leaving ijk above lmn.
  ConWrite("abcdefgh\n\rijk\n\rlmn");
  int l, t, r, b;
  ConGetWindow(l, t, r, b);
  EXPECT_EQ(l, 5);
  EXPECT_EQ(b, 4);
  ConSetWindow(1, 1, 20, 6);
  EXPECT_EQ(Row(1), "outside             ");
  EXPECT_EQ(Row(2), "                    ");
  EXPECT_EQ(Row(3), "    ijk             ");
  EXPECT_EQ(Row(4), "    lmn             ");
  EXPECT_EQ(Row(5), "                    ");
}

TEST_F(ConsoleTest, BadWindowIsTheWholeScreen) {
  // Clipping gives left 30 and right 10, which is no window at all.
  ConSetWindow(30, 2, 10, 40);
  int l, t, r, b;
  ConGetWindow(l, t, r, b);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(r, 20);
  EXPECT_EQ(b, 6);
}

TEST_F(ConsoleTest, DeleteLinesMovesTheRestUp) {
  for (int i = 1; i <= 5; ++i) ConWrite("row" + std::to_string(i) + "\n\r");
  ConGotoXY(1, 2);
  ConSetAttr(0x1F);
  // Rows 2 and 3 go, so row4 and row5 move up by two. The rows that come in at the bottom take the
  // attribute set just before, which the check of row 6 confirms.
  ConDeleteLines(2);
  EXPECT_EQ(Row(1), "row1                ");
  EXPECT_EQ(Row(2), "row4                ");
  EXPECT_EQ(Row(3), "row5                ");
  EXPECT_EQ(Row(6), "                    ");
  EXPECT_EQ(ConTestAttrAt(1, 6), 0x1F);
}

TEST_F(ConsoleTest, AttributesBecomeSgrSequences) {
  struct Case {
    ConRender render;
    TextAttr attr;
    const char* sgr;
  } cases[] = {
      {ConRender::COLOUR, 0x0C, "\x1b[0;91;40m"},
      {ConRender::COLOUR, 0x1F, "\x1b[0;97;44m"},
      {ConRender::COLOUR, 0x03, "\x1b[0;36;40m"},
      {ConRender::COLOUR, 0x9F, "\x1b[0;97;44;5m"},
      {ConRender::COLOUR, 0x0E, "\x1b[0;93;40m"},
      {ConRender::MONO, 0x0F, "\x1b[0;1m"},
      {ConRender::MONO, 0x7F, "\x1b[0;1;7m"},
      {ConRender::MONO, 0xFF, "\x1b[0;1;7;5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.attr));
    ConTestTakeOutput();
    ConSetRender(c.render);
    ConSetAttr(c.attr);
    ConWrite("x");
    std::string out = ConTestTakeOutput();
    // The sequence must stand directly before the x, so a cursor movement may come ahead of it but
    // not in between.
    EXPECT_NE(out.find(std::string(c.sgr) + "x"), std::string::npos) << out;
  }
  ConResetAttr();
  ConWrite("y");
  EXPECT_NE(ConTestTakeOutput().find("\x1b[0my"), std::string::npos);
}

TEST_F(ConsoleTest, HighBytesReachTheTerminalAsUnicode) {
  ConTestTakeOutput();
  ConWrite("\xC4\xFE");
  std::string out = ConTestTakeOutput();
  EXPECT_NE(out.find("\u2500\u25A0"), std::string::npos);
  EXPECT_EQ(Row(1).substr(0, 2), "\xC4\xFE");
}

TEST_F(ConsoleTest, KeysFromLinesOfStandardInput) {
  // A line yields one key: ab gives only a, an empty line gives Enter, and a lone ESC is the
  // Escape key. The CR after ESC O P is removed, and the last line counts although it has no line
  // feed.
  StdinFrom input("y\n\nab\n\x1b[A\n\x1b\n\x1bOP\r\nlast");
  EXPECT_FALSE(ConKeysFromTerminal());
  EXPECT_EQ(ConReadKey(), 'y');
  EXPECT_EQ(ConReadKey(), 13);
  ConDiscardKeys();  // lines are kept
  EXPECT_EQ(ConReadKey(), 'a');
  EXPECT_EQ(ConReadKey(), CON_KEY_EXTENDED | SCAN_UP);
  EXPECT_EQ(ConReadKey(), 27);
  EXPECT_EQ(ConReadKey(), CON_KEY_EXTENDED | SCAN_F1);
  EXPECT_EQ(ConReadKey(), 'l');
  EXPECT_EQ(ConReadKey(), CON_KEY_END);
  // The end of input is remembered, so asking again gives the same answer.
  EXPECT_EQ(ConReadKey(), CON_KEY_END);
}

TEST_F(ConsoleTest, EmptyStandardInputEndsAtOnce) {
  StdinFrom input("");
  EXPECT_EQ(ConReadKey(), CON_KEY_END);
}

TEST(ConsoleStdoutTest, KindOfStandardOutput) {
  // Descriptor 1 is replaced for the whole process, so the original is kept and put back at the
  // end.
  int saved = dup(1);
  struct Case {
    const char* name;
    int flags;
    StdoutKind kind;
  } cases[] = {
      {"/dev/null", O_WRONLY, StdoutKind::NUL},
      {"/dev/zero", O_WRONLY, StdoutKind::DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.name, c.flags);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    EXPECT_EQ(ConStdoutKind(), c.kind);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  dup2(p[1], 1);
  // Descriptor 1 is now the write end that remains open, and what ConWriteStdout sends can be read
  // back from p[0].
  close(p[1]);
  EXPECT_EQ(ConStdoutKind(), StdoutKind::FILE);
  EXPECT_TRUE(ConWriteStdout("piped"));
  char buf[16] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "piped");
  close(p[0]);
  dup2(saved, 1);
  close(saved);
}

}  // namespace
}  // namespace krx::platform
