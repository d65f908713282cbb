// The PC text screen on a host terminal (the keyboard is console_keys.cpp).
//
// A shadow copy of the screen (character and attribute per cell) is the
// model; the terminal is brought in line with it through ANSI/VT sequences.
// The shadow lets a window that is narrower than the screen scroll by
// repainting, and lets tests look at the screen without a terminal.

#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <strings.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/console_internal.h"

namespace krx::platform {

using namespace console_internal;

namespace {

// Unicode code points of the 256 code page 437 characters. 00h shows blank.
constexpr std::array<uint16_t, 256> CP437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Holds the UTF-8 form of the 256 characters, worked out once so that drawing a cell is a table
// lookup. No entry of CP437 exceeds FFFFh, so three bytes are enough. Byte C9h is U+2554, which
// takes the last branch: E0h|2 = E2h, 80h|15h = 95h, 80h|14h = 94h.
struct GlyphTable {
  std::array<std::array<char, 4>, 256> bytes{};
  std::array<uint8_t, 256> length{};
  GlyphTable() {
    for (int i = 0; i < 256; ++i) {
      uint32_t cp = CP437[i];
      auto& b = bytes[i];
      if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        length[i] = 1;
      } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        length[i] = 2;
      } else {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        length[i] = 3;
      }
    }
  }
};

// The table is built on the first call, so callers do not depend on the order in which static
// objects are initialised.
const GlyphTable& Glyphs() {
  static const GlyphTable table;
  return table;
}

}  // namespace

namespace console_internal {

// The one Console that the screen and keyboard code share. It is constructed on the first call,
// which makes it usable from other static initialisers too.
Console& C() {
  static Console c;
  return c;
}

}  // namespace console_internal

namespace {

// Loops because write may take only part of the data. An interrupted call is repeated; any other
// error drops the rest silently, since the callers have no way to report it.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

namespace console_internal {

// Hands the collected bytes to the sink. The buffer is cleared whatever the sink is and even if
// the write failed, so it cannot grow without limit.
void FlushOut() {
  Console& c = C();
  if (c.out.empty()) return;
  if (c.sink == Sink::TTY) {
    WriteAll(c.ttyFd, c.out.data(), c.out.size());
  } else if (c.sink == Sink::TEST) {
    c.testOut += c.out;
  }
  c.out.clear();
}

}  // namespace console_internal

namespace {

// Collects output so that many small pieces go out in one write. A flush may fall in the middle of
// an escape sequence, which does no harm because the terminal reads a continuous stream.
void Emit(std::string_view s) {
  Console& c = C();
  c.out.append(s);
  if (c.out.size() > 8192) FlushOut();
}

void EmitNumber(int n) { Emit(std::to_string(n)); }

// Without a terminal or test sink only the shadow cells and the cursor fields change; callers test
// this before they emit sequences.
bool Drawing() {
  Sink s = C().sink;
  return s == Sink::TTY || s == Sink::TEST;
}

// The SGR sequence that gives a terminal an attribute.
void EmitAttr(uint16_t attr) {
  Console& c = C();
  // termAttr is what the terminal was last told. Code that loses track of the terminal sets it to
  // -1, which makes the next call send the sequence again.
  if (c.termAttr == attr) return;
  c.termAttr = attr;
  if (attr & ATTR_DEFAULT_FLAG) {
    Emit("\x1b[0m");
    return;
  }
  // PC colour numbers to ANSI ones (blue and red, cyan and brown swap).
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // The low four bits are the foreground, bits 4 to 6 the background and bit 7 is blink. In colour
  // 9Fh gives foreground 15 (90+7), background 1 (40+4) and blink: ESC[0;97;44;5m.
  int fg = attr & 0x0F;
  int bg = (attr >> 4) & 0x07;
  bool blink = (attr & 0x80) != 0;
  // Starting with 0 clears what the previous attribute left on, such as blink or reverse, so only
  // what is wanted now has to be added.
  std::string sgr = "\x1b[0";
  if (c.render == ConRender::COLOUR) {
    sgr += ';';
    sgr += std::to_string(fg < 8 ? 30 + kAnsi[fg] : 90 + kAnsi[fg - 8]);
    sgr += ';';
    sgr += std::to_string(40 + kAnsi[bg]);
  } else {
    // A monochrome monitor: intensity, reverse for a light background.
    if (fg & 0x08) sgr += ";1";
    if (bg != 0) sgr += ";7";
  }
  if (blink) sgr += ";5";
  sgr += 'm';
  Emit(sgr);
}

// Makes a scroll the model has done but the terminal has not happen now.
void Settle() {
  // Carries out the scroll that DeleteWindowLines postponed. The cursor is then still in the
  // bottom row, where CR LF moves the screen up one line and leaves the cursor in column 1 of that
  // row.
  Console& c = C();
  if (!c.scrollPending) return;
  c.scrollPending = false;
  c.wrapPending = false;
  Emit("\r\n");
  c.termX = 1;
  c.termY = c.height;
}

// Moves the terminal's cursor exactly there (ends a pending wrap).
void EmitGoto(int x, int y) {
  Console& c = C();
  // The target is a position in the model, which has already scrolled, so the terminal must catch
  // up before the cursor is moved.
  Settle();
  // Nothing is sent when the cursor is already there. A pending wrap rules this shortcut out,
  // because the next character would go to the following row.
  if (c.termX == x && c.termY == y && !c.wrapPending) return;
  Emit("\x1b[");
  // The sequence takes the row before the column.
  EmitNumber(y);
  Emit(";");
  EmitNumber(x);
  Emit("H");
  c.termX = x;
  c.termY = y;
  c.wrapPending = false;
}

// True when the terminal, waiting to wrap, puts its next character at (x, y)
// by itself. Letting it wrap keeps long lines joined for copying.
bool NaturalWrapTo(int x, int y) {
  Console& c = C();
  if (!c.wrapPending || x != 1) return false;
  // With a scroll outstanding the model has already moved up, so the wrapped character belongs in
  // the bottom row itself and not in the row after wrapRow.
  if (c.scrollPending) return y == c.height;
  return y == c.wrapRow + 1 && y <= c.height;
}

// Cursor placement for whatever follows: a pending wrap that leads there stays.
void EmitCursor(int x, int y) {
  if (!NaturalWrapTo(x, y)) EmitGoto(x, y);
}

void EmitCell(int x, int y) {
  Console& c = C();
  // Coordinates are 1-based and cells are stored row by row: at width 20, column 3 of row 2 is
  // index 20 + 2 = 22.
  const Cell& cell = c.cells[static_cast<size_t>((y - 1) * c.width + (x - 1))];
  if (NaturalWrapTo(x, y)) {
    c.scrollPending = false;  // the character wraps, and scrolls, by itself
  } else {
    EmitGoto(x, y);
  }
  EmitAttr(cell.attr);
  // A cell written from UTF-8 carries its own bytes, and its ch is just a substitute, so utf8 must
  // be looked at first.
  if (!cell.utf8.empty()) {
    Emit(cell.utf8);
  } else {
    const GlyphTable& g = Glyphs();
    Emit(std::string_view(g.bytes[cell.ch].data(), g.length[cell.ch]));
  }
  c.termY = y;
  if (x < c.width) {
    c.termX = x + 1;
    c.wrapPending = false;
  } else {
    // After the last column a terminal holds its cursor back until the next character arrives.
    // Column 0 stands for a position that matches no real one, and wrapRow lets NaturalWrapTo work
    // out where the next character will land.
    c.termX = 0;
    c.wrapPending = true;
    c.wrapRow = y;
  }
}

void RepaintRows(int top, int bottom, int left, int right) {
  if (!Drawing()) return;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) EmitCell(x, y);
  }
}

// Takes screen coordinates, not window ones, and does not check them: x must be in 1..width and y
// in 1..height.
Cell& CellAt(int x, int y) {
  Console& c = C();
  return c.cells[static_cast<size_t>((y - 1) * c.width + (x - 1))];
}

bool FullWidth() {
  Console& c = C();
  return c.winLeft == 1 && c.winRight == c.width;
}

// Sets a scrolling region (rows, inclusive); the terminal homes its cursor.
void EmitRegion(int top, int bottom) {
  Console& c = C();
  // A postponed scroll concerns the whole screen, so it has to happen before the margins confine
  // scrolling to the window.
  Settle();
  c.wrapPending = false;
  Emit("\x1b[");
  EmitNumber(top);
  Emit(";");
  EmitNumber(bottom);
  Emit("r");
  // Setting margins moves the cursor, so the position is marked unknown and the next EmitGoto
  // sends a real move.
  c.termX = 0;
  c.termY = 0;
}

void EmitRegionReset() {
  Console& c = C();
  c.wrapPending = false;
  Emit("\x1b[r");
  c.termX = 0;
  c.termY = 0;
}

// Deletes n lines at row y of the window; the rest moves up.
void DeleteWindowLines(int y, int n) {
  Console& c = C();
  int rows = c.winBottom - y + 1;
  // Asking for more lines than remain clears from y to the window's bottom; a count of zero or
  // less changes nothing.
  if (n > rows) n = rows;
  if (n <= 0) return;
  const size_t cols = static_cast<size_t>(c.winRight - c.winLeft + 1);
  // Rows are handled from the top down, so a source row is copied before it is itself overwritten.
  // Only the window's columns move. With rows 3 to 4 and n = 1, row 3 takes row 4 and row 4
  // becomes blanks in the current attribute.
  for (int row = y; row <= c.winBottom; ++row) {
    Cell* dst = &c.cells[static_cast<size_t>((row - 1) * c.width + (c.winLeft - 1))];
    if (row + n <= c.winBottom) {
      const Cell* src = dst + static_cast<size_t>(n * c.width);
      std::copy(src, src + cols, dst);
    } else {
      std::fill(dst, dst + cols, Cell{' ', c.attr});
    }
  }
  if (!Drawing()) return;
  if (FullWidth() && y == 1 && n == 1 && c.winTop == 1 && c.winBottom == c.height) {
    // The whole screen: the terminal scrolls by itself, so it keeps the line
    // in its scrollback. After a wrap in the bottom row the next character
    // does it; otherwise a line feed at the bottom.
    if (c.wrapPending && c.wrapRow == c.height && !c.scrollPending) {
      // Nothing is sent yet. The next EmitCell in column 1 lets the wrap do the scroll, and any
      // other movement goes through Settle first.
      c.scrollPending = true;
    } else {
      // If one scroll is already outstanding, this call performs it through Settle, and the line
      // feed below then makes the second one. The line feed leaves the cursor in column 1 of the
      // bottom row, so termX and termY still hold.
      EmitGoto(1, c.height);
      EmitAttr(c.attr);
      Emit("\n");
    }
  } else if (FullWidth()) {
    // The margins keep the deletion from pulling up rows below the window. They are removed again
    // at once, because later output assumes that the whole screen scrolls.
    EmitRegion(c.winTop, c.winBottom);
    EmitGoto(1, y);
    EmitAttr(c.attr);
    Emit("\x1b[");
    EmitNumber(n);
    Emit("M");
    EmitRegionReset();
  } else {
    // Margins cover whole rows, so a window narrower than the screen cannot use them and its cells
    // are drawn again from the model.
    RepaintRows(y, c.winBottom, c.winLeft, c.winRight);
  }
}

void ScrollUp() { DeleteWindowLines(C().winTop, 1); }

// Moves down one row or scrolls the window at its bottom. The column is left alone, so a caller
// that wraps must set curX itself.
void NewLine() {
  Console& c = C();
  if (c.curY >= c.winBottom) {
    ScrollUp();
    c.curY = c.winBottom;
  } else {
    ++c.curY;
  }
}

// Drops the old contents and makes the window the whole screen. The cursor is not touched; it is
// up to the caller to place it inside the new size.
void ResizeCells(int width, int height) {
  Console& c = C();
  c.width = width;
  c.height = height;
  c.cells.assign(static_cast<size_t>(width * height), Cell{});
  c.winLeft = 1;
  c.winTop = 1;
  c.winRight = width;
  c.winBottom = height;
}

// Screen lines in a file or pipe end with a line feed.
void ExitHook() {
  Console& c = C();
  if (c.sink == Sink::STDERR && c.stderrLast != '\n') {
    WriteAll(2, "\n", 1);
    c.stderrLast = '\n';
  }
  ConShutdown();
}

// True when bytes are a sequence of whole UTF-8 characters (no overlong
// forms, surrogates or values above U+10FFFF).
bool WellFormedUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    size_t length = 0;
    uint32_t cp = 0, least = 0;
    if (b < 0x80) {
      ++i;
      // C0h and C1h are missing here because they could only start overlong forms; 80h to BFh can
      // only continue a character. Both end up in the rejecting branch.
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1Fu, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0Fu, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    // A character cut off by the end of the text makes the whole sequence ill-formed, and the
    // check keeps the loop below inside the view.
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<uint8_t>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // least is the smallest value that needs this many bytes. E0 80 AF decodes to 2Fh, below 800h,
    // and is refused; ED A0 80 decodes to D800h, a surrogate, and is refused too.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The character set of a locale name ("de_DE.UTF-8@euro" -> "UTF-8").
bool LocaleIsUtf8(std::string_view locale) {
  const size_t dot = locale.find('.');
  // A name without a character set, such as "C", does not count as UTF-8.
  if (dot == std::string_view::npos) return false;
  std::string set;
  for (char ch : locale.substr(dot + 1)) {
    if (ch == '@') break;
    // Case, hyphens and underscores are ignored, so "UTF-8" and "utf8" compare equal.
    if (ch != '-' && ch != '_') set += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return set == "utf8";
}

// A background process that changes terminal modes is normally stopped by SIGTTOU, so QueryCursor
// asks this first. tcgetpgrp fails if fd is not the controlling terminal, which also counts as no.
bool ForegroundOnTty(int fd) {
  pid_t fg = tcgetpgrp(fd);
  return fg >= 0 && fg == getpgrp();
}

// Asks the terminal where its cursor is. False when it does not answer.
// Keys typed before the answer are kept for reading.
bool QueryCursor(int fd, int& x, int& y, std::deque<int>& typed) {
  if (!ForegroundOnTty(fd)) return false;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return false;
  termios raw = saved;
  // Without line mode the reply can be read although no Enter follows it, and without echo it does
  // not appear on the screen.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
  WriteAll(fd, "\x1b[6n", 4);
  std::string reply;
  bool ok = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 300 ms apply to the wait for one byte, not to the whole reply.
    if (poll(&p, 1, 300) <= 0) break;
    char ch;
    if (::read(fd, &ch, 1) != 1) break;
    reply += ch;
    if (ch == 'R') {
      // Searching from the end steps over keys typed before the report. From "ab" followed by
      // ESC[12;5R it takes row 12 and column 5, and erase leaves "ab" to be handed on.
      size_t esc = reply.rfind("\x1b[");
      if (esc != std::string::npos &&
          std::sscanf(reply.c_str() + esc, "\x1b[%d;%dR", &y, &x) == 2) {
        ok = true;
        reply.erase(esc);
      }
      break;
    }
    // Limits how much input without a report is swallowed before giving up.
    if (reply.size() > 256) break;
  }
  tcsetattr(fd, TCSANOW, &saved);
  // The pushback queue is read by the terminal key path alone; when standard input is a file or
  // pipe, keys come from its lines instead.
  if (isatty(0)) {
    for (char ch : reply) typed.push_back(static_cast<unsigned char>(ch));
  }
  return ok;
}

// Reads the terminal's size and cursor once before the first output.
void EnsureGeometry() {
  ConInit();
  Console& c = C();
  if (c.geometryKnown && c.sink == Sink::TTY) {
    // A resized terminal: size and cursor are read again.
    winsize ws{};
    if (ioctl(c.ttyFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
        (ws.ws_col != c.width || ws.ws_row != c.height)) {
      c.geometryKnown = false;
    }
  }
  if (c.geometryKnown) return;
  // Set before the work below because ConSetWindow calls this function again; the flag, and the
  // size stored by ResizeCells, make that inner call return early.
  c.geometryKnown = true;
  if (c.sink != Sink::TTY) return;
  winsize ws{};
  int w = 80, h = 25;
  if (ioctl(c.ttyFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    w = ws.ws_col;
    h = ws.ws_row;
  }
  if (w != c.width || h != c.height || c.cells.empty()) {
    int l = c.winLeft, t = c.winTop, r = c.winRight, b = c.winBottom;
    // A window that covered the whole old screen grows or shrinks with it. A smaller one is set
    // again, and ConSetWindow clips it to the new size.
    bool whole = l == 1 && t == 1 && r == c.width && b == c.height;
    ResizeCells(w, h);
    if (!whole) ConSetWindow(l, t, r, b);
  }
  int x = 1, y = h;
  if (!QueryCursor(c.ttyFd, x, y, c.pushback)) {
    // No answer: start at the bottom line, so output scrolls like a log.
    x = 1;
    y = h;
  }
  // The terminal's cursor may lie outside the window, while the model's must stay within it.
  c.curX = std::min(std::max(x, c.winLeft), c.winRight);
  c.curY = std::min(std::max(y, c.winTop), c.winBottom);
  // Position and attribute count as unknown, so the first cell drawn sends both.
  c.termX = 0;
  c.termY = 0;
  c.termAttr = -1;
  c.wrapPending = false;
  c.scrollPending = false;
}

}  // namespace

namespace console_internal {

// Code page 437 byte of a Unicode character, or -1.
int Cp437Of(uint32_t cp) {
  // Printable ASCII maps to itself. Only the upper half is searched after that, so a picture of a
  // control byte such as U+263A yields -1 and is not mistaken for a control key.
  if (cp >= 0x20 && cp < 0x7F) return static_cast<int>(cp);
  for (int i = 0x80; i < 256; ++i) {
    if (CP437[i] == cp) return i;
  }
  return -1;
}

}  // namespace console_internal

namespace {

// Closed standard descriptors would be taken by the next file opened.
void OpenClosedStandardDescriptors() {
  // open returns the lowest free descriptor, so going upwards normally fills the gap directly;
  // dup2 covers the case where another number comes back.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        ::close(n);
      }
    }
  }
}

// Before main, so no file of the program can become standard input or
// output by accident.
[[maybe_unused]] const bool kStandardDescriptorsOpen = (OpenClosedStandardDescriptors(), true);

}  // namespace

void ConInit() {
  Console& c = C();
  if (c.initialised) return;
  // Later calls return at the test above, which is why nearly all entry points can call this
  // freely. ConShutdown does not clear the flag.
  c.initialised = true;
  OpenClosedStandardDescriptors();
  if (c.sink == Sink::NONE) {
    // /dev/tty reaches the controlling terminal even when standard output is redirected, and
    // O_CLOEXEC keeps the descriptor out of programs started from here. Without such a terminal
    // the text goes to standard error.
    c.ttyFd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    c.sink = c.ttyFd >= 0 ? Sink::TTY : Sink::STDERR;
  }
  if (c.cells.empty()) ResizeCells(c.width, c.height);
  if (!c.exitHooked) {
    c.exitHooked = true;
    // Registered after C() has constructed the Console, so the hook runs before that object is
    // destroyed.
    std::atexit(ExitHook);
  }
}

void ConShutdown() {
  Console& c = C();
  if (!c.initialised) return;
  if (Drawing()) {
    // The postponed scroll, the cursor and the colours are put right while the sink still accepts
    // sequences; FlushOut below then sends them.
    Settle();
    if (c.cursorHidden) Emit("\x1b[?25h");
    if (c.termAttr != -1 && !(c.termAttr & ATTR_DEFAULT_FLAG)) Emit("\x1b[0m");
    c.termAttr = -1;
  }
  c.cursorHidden = false;
  FlushOut();
  LeaveRawMode();
  // Forgets the terminal's state, so output after a shutdown starts with a fresh look at size and
  // cursor.
  ConResync();
}

void ConResync() {
  Console& c = C();
  // Only a real terminal can have changed in the meantime; a test screen keeps the size it was
  // attached with.
  if (c.sink == Sink::TTY) c.geometryKnown = false;
  c.termX = 0;
  c.termY = 0;
  c.wrapPending = false;
  c.scrollPending = false;
  c.termAttr = -1;
}

bool ConHasScreen() {
  ConInit();
  return C().sink == Sink::TTY || C().sink == Sink::TEST;
}

int ConScreenWidth() {
  EnsureGeometry();
  return C().width;
}

int ConScreenHeight() {
  EnsureGeometry();
  return C().height;
}

void ConSetRender(ConRender render) {
  Console& c = C();
  c.render = render;
  // The same attribute now has a different sequence, so the cached one must not suppress it.
  c.termAttr = -1;
}

void ConSetAttr(TextAttr attr) { C().attr = attr; }

// The mask removes ATTR_DEFAULT_FLAG, which has meaning only inside the console code.
TextAttr ConGetAttr() { return static_cast<TextAttr>(C().attr & 0xFF); }

// With the flag set, EmitAttr sends a plain reset, so text appears in the terminal's own colours
// while ConGetAttr still reports the start attribute.
void ConResetAttr() { C().attr = CON_START_ATTR | ATTR_DEFAULT_FLAG; }

void ConWrite(std::string_view bytes) {
  EnsureGeometry();
  Console& c = C();
  // Without a screen the text is written straight away in plain form. The loop below still runs,
  // so cursor position and window behave as they do on a terminal.
  if (c.sink == Sink::STDERR && !bytes.empty()) {
    const std::string text = ConPlainText(bytes);
    WriteAll(2, text.data(), text.size());
    c.stderrLast = bytes.back();
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    // A run of high bytes that is well-formed UTF-8 (a host name) shows its
    // characters, one cell each; other high bytes are code page 437.
    if (b >= 0x80 && (i == 0 || static_cast<uint8_t>(bytes[i - 1]) < 0x80)) {
      size_t end = i;
      while (end < bytes.size() && static_cast<uint8_t>(bytes[end]) >= 0x80) ++end;
      // The run is judged as a whole and only at its first byte. C9 CD CD BB fails, since CDh
      // cannot continue a character, and its bytes fall through to the switch as box characters.
      if (WellFormedUtf8(bytes.substr(i, end - i))) {
        for (size_t at = i; at < end;) {
          const auto lead = static_cast<uint8_t>(bytes[at]);
          const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
          Cell& cell = CellAt(c.curX, c.curY);
          cell = Cell{'?', c.attr, std::string(bytes.substr(at, length))};
          if (Drawing()) EmitCell(c.curX, c.curY);
          if (++c.curX > c.winRight) {
            c.curX = c.winLeft;
            NewLine();
          }
          at += length;
        }
        // The loop's own increment then moves to the first byte after the run.
        i = end - 1;
        continue;
      }
    }
    // Backspace moves without erasing and stops at the window's left edge, and a line feed keeps
    // the column. Control bytes not listed here are drawn as their code page 437 pictures.
    switch (b) {
      case 7:
        if (Drawing()) Emit("\a");
        break;
      case 8:
        if (c.curX > c.winLeft) --c.curX;
        break;
      case 10:
        NewLine();
        break;
      case 13:
        c.curX = c.winLeft;
        break;
      default:
        CellAt(c.curX, c.curY) = Cell{b, c.attr, {}};
        if (Drawing()) EmitCell(c.curX, c.curY);
        // The model wraps, and scrolls if need be, as soon as the last column is filled; the
        // terminal waits for the next character, which the wrapPending logic reconciles.
        if (++c.curX > c.winRight) {
          c.curX = c.winLeft;
          NewLine();
        }
        break;
    }
  }
  if (Drawing()) EmitCursor(c.curX, c.curY);
}

void ConGotoXY(int col, int row) {
  EnsureGeometry();
  Console& c = C();
  // Positions are relative to the window: with a window starting at column 5 and row 3, (2, 1) is
  // screen position (6, 3). A target outside the window is ignored.
  int x = c.winLeft + col - 1;
  int y = c.winTop + row - 1;
  if (x < c.winLeft || x > c.winRight || y < c.winTop || y > c.winBottom) return;
  c.curX = x;
  c.curY = y;
  if (Drawing()) EmitGoto(x, y);
}

int ConWhereX() {
  EnsureGeometry();
  return C().curX - C().winLeft + 1;
}

int ConWhereY() {
  EnsureGeometry();
  return C().curY - C().winTop + 1;
}

void ConSetWindow(int left, int top, int right, int bottom) {
  EnsureGeometry();
  Console& c = C();
  left = std::max(left, 1);
  top = std::max(top, 1);
  right = std::min(right, c.width);
  bottom = std::min(bottom, c.height);
  // Edges are clipped first, and if nothing remains the whole screen is used.
  if (left > right || top > bottom) {
    left = 1;
    top = 1;
    right = c.width;
    bottom = c.height;
  }
  c.winLeft = left;
  c.winTop = top;
  c.winRight = right;
  c.winBottom = bottom;
  c.curX = left;
  c.curY = top;
  if (Drawing()) EmitGoto(c.curX, c.curY);
}

void ConGetWindow(int& left, int& top, int& right, int& bottom) {
  EnsureGeometry();
  Console& c = C();
  left = c.winLeft;
  top = c.winTop;
  right = c.winRight;
  bottom = c.winBottom;
}

void ConClearWindow() {
  EnsureGeometry();
  Console& c = C();
  for (int y = c.winTop; y <= c.winBottom; ++y) {
    for (int x = c.winLeft; x <= c.winRight; ++x) CellAt(x, y) = Cell{' ', c.attr};
  }
  if (Drawing()) {
    if (FullWidth() && c.winTop == 1 && c.winBottom == c.height) {
      // A scroll sent after the erase would disturb the cleared screen, so it is settled first.
      // EmitAttr then chooses the colour for the erase.
      Settle();
      EmitAttr(c.attr);
      Emit("\x1b[2J");
    } else {
      RepaintRows(c.winTop, c.winBottom, c.winLeft, c.winRight);
    }
  }
  c.curX = c.winLeft;
  c.curY = c.winTop;
  if (Drawing()) EmitGoto(c.curX, c.curY);
}

void ConClearEol() {
  EnsureGeometry();
  Console& c = C();
  for (int x = c.curX; x <= c.winRight; ++x) CellAt(x, c.curY) = Cell{' ', c.attr};
  if (Drawing()) {
    // The cells are drawn one by one because the terminal's erase-to-end would run past the right
    // edge of a narrower window.
    RepaintRows(c.curY, c.curY, c.curX, c.winRight);
    EmitGoto(c.curX, c.curY);
  }
}

void ConDeleteLines(int count) {
  EnsureGeometry();
  Console& c = C();
  DeleteWindowLines(c.curY, count);
  if (Drawing()) EmitGoto(c.curX, c.curY);
}

void ConHideCursor() {
  EnsureGeometry();
  Console& c = C();
  if (c.cursorHidden) return;
  c.cursorHidden = true;
  if (Drawing()) Emit("\x1b[?25l");
}

void ConShowCursor() {
  EnsureGeometry();
  Console& c = C();
  if (!c.cursorHidden) return;
  c.cursorHidden = false;
  if (Drawing()) Emit("\x1b[?25h");
}

void ConFlush() {
  ConInit();
  FlushOut();
}

void ConDelay(unsigned ms) {
  ConFlush();
  // nanosleep needs a nanosecond part below one second: 1500 ms becomes 1 s and 500000000 ns. An
  // interrupted sleep stores what is left in ts, so the loop waits only for the remainder.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

StdoutKind ConStdoutKind() {
  ConInit();
  struct stat st {};
  // A descriptor that cannot be examined is treated like the null device. Pipes and sockets are
  // not character devices, so the next test reports them as FILE.
  if (fstat(1, &st) != 0) return StdoutKind::NUL;
  if (!S_ISCHR(st.st_mode)) return StdoutKind::FILE;
  if (isatty(1)) return StdoutKind::CONSOLE;
  struct stat nul {};
  // Compares device numbers, not names, so the null device is recognised under another path as
  // well.
  if (stat("/dev/null", &nul) == 0 && nul.st_rdev == st.st_rdev) return StdoutKind::NUL;
  return StdoutKind::DEVICE;
}

bool ConWriteStdout(std::string_view bytes) {
  ConInit();
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Counts as failure, as repeating a write that takes nothing might never end.
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The view points into the static glyph table and stays valid after the call.
std::string_view Cp437Glyph(uint8_t byte) {
  const GlyphTable& g = Glyphs();
  return std::string_view(g.bytes[byte].data(), g.length[byte]);
}

bool ConPlainUtf8() {
  const char* raw = std::getenv("KRX_CP437");
  if (raw != nullptr && strcasecmp(raw, "ON") == 0) return false;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides, even if it says no: LC_ALL=C wins over
    // LANG=C.UTF-8.
    if (value != nullptr && *value != '\0') return LocaleIsUtf8(value);
  }
  return false;
}

std::string ConPlainText(std::string_view text) {
  if (!ConPlainUtf8()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && static_cast<uint8_t>(text[j]) >= 0x80) ++j;
    const std::string_view run = text.substr(i, j - i);
    // As in ConWrite, a run of high bytes is either UTF-8 throughout and copied, or translated
    // byte by byte. The incomplete E2 82 therefore becomes the two characters U+0393 and U+00E9.
    if (WellFormedUtf8(run)) {
      out += run;
    } else {
      for (char ch : run) out += Cp437Glyph(static_cast<uint8_t>(ch));
    }
    i = j;
  }
  return out;
}

void ConTestAttach(int width, int height) {
  ConInit();
  Console& c = C();
  // Anything still buffered belongs to the previous sink and must leave before the switch.
  FlushOut();
  c.sink = Sink::TEST;
  c.geometryKnown = true;
  c.render = ConRender::COLOUR;
  c.attr = CON_START_ATTR | ATTR_DEFAULT_FLAG;
  c.cursorHidden = false;
  ResizeCells(width, height);
  c.curX = 1;
  c.curY = 1;
  c.termX = 0;
  c.termY = 0;
  c.termAttr = -1;
  c.wrapPending = false;
  c.scrollPending = false;
  c.testOut.clear();
  c.pushback.clear();
  c.lineBuffer.clear();
  c.lineEnd = false;
}

void ConTestDetach() {
  Console& c = C();
  // Flushing while the sink is still TEST moves leftover sequences into testOut, where they are
  // dropped; otherwise they would reach the real terminal.
  FlushOut();
  c.testOut.clear();
  c.sink = c.ttyFd >= 0 ? Sink::TTY : Sink::STDERR;
  c.geometryKnown = false;
  ResizeCells(80, 25);
  ConResync();
}

std::string ConTestScreenText() {
  Console& c = C();
  std::string text;
  for (int y = c.winTop; y <= c.winBottom; ++y) {
    // Covers the window only and gives the code page byte of a cell, so a character written from
    // UTF-8 shows as '?'.
    for (int x = c.winLeft; x <= c.winRight; ++x) text += static_cast<char>(CellAt(x, y).ch);
    text += '\n';
  }
  return text;
}

TextAttr ConTestAttrAt(int col, int row) {
  return static_cast<TextAttr>(CellAt(col, row).attr & 0xFF);
}

std::string ConTestTakeOutput() {
  Console& c = C();
  FlushOut();
  std::string s;
  s.swap(c.testOut);
  return s;
}

}  // namespace krx::platform
