#pragma once
// The screen and keyboard of the DOS machine, on a host terminal.
//
// The screen is the controlling terminal (/dev/tty), driven with ANSI/VT
// sequences. It is modelled as a PC text screen: a grid of character cells
// with a text attribute (low nibble foreground, bits 4-6 background, bit 7
// blink), a cursor and a text window that confines all output. Characters are
// code page 437 bytes; on the terminal they show as their Unicode glyphs.
// Without a terminal, screen output goes to standard error as plain bytes.
//
// Keys come raw from the terminal when standard input is one; otherwise each
// key read takes one line of standard input (its first character is the key,
// an empty line is Enter), so scripts can answer prompts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace krx::platform {

// PC text attribute: bits 0-3 foreground, 4-6 background, 7 blink.
using TextAttr = uint8_t;

// The attribute assumed on the screen at start: light grey on black. Setting it
// through ConResetAttr gives the terminal's own default colours.
inline constexpr TextAttr CON_START_ATTR = 0x07;

// How attributes are drawn: the 16 colours, or as a monochrome monitor shows
// them (intensity as bold, a light background as reverse video, blink).
enum class ConRender : uint8_t { COLOUR, MONO };

// Kind of standard output, numbered as the shell's OutputKind.
enum class StdoutKind : uint8_t { CONSOLE = 1, NUL = 2, DEVICE = 3, FILE = 4 };

// Extended keys (a zero byte and a scan code on the PC) come back from
// ConReadKey as CON_KEY_EXTENDED | scan code.
inline constexpr int CON_KEY_EXTENDED = 0x100;
// ConReadKey: no key can come any more (end of standard input, no input).
inline constexpr int CON_KEY_END = -1;

// Scan codes of the extended keys the terminal decoder knows.
inline constexpr int SCAN_F1 = 0x3B;   // F1..F10 are 3Bh..44h
inline constexpr int SCAN_F11 = 0x85;
inline constexpr int SCAN_F12 = 0x86;
inline constexpr int SCAN_HOME = 0x47;
inline constexpr int SCAN_UP = 0x48;
inline constexpr int SCAN_PGUP = 0x49;
inline constexpr int SCAN_LEFT = 0x4B;
inline constexpr int SCAN_RIGHT = 0x4D;
inline constexpr int SCAN_END = 0x4F;
inline constexpr int SCAN_DOWN = 0x50;
inline constexpr int SCAN_PGDN = 0x51;
inline constexpr int SCAN_INS = 0x52;
inline constexpr int SCAN_DEL = 0x53;

// Sets the console up; idempotent, and every other call runs it on first use.
// Opens descriptors 0-2 on /dev/null when they are closed, opens /dev/tty,
// reads the terminal size and the cursor position, and arranges for
// ConShutdown at process exit.
void ConInit();

// Restores the terminal: default colours, visible cursor, keyboard mode.
// Output stays possible afterwards; size and cursor are read again before it.
// Call it before another program uses the terminal (a shell, the viewer).
void ConShutdown();

// True when the screen is a terminal (/dev/tty could be opened).
bool ConHasScreen();

// Screen size in cells (80 x 25 without a terminal).
int ConScreenWidth();
int ConScreenHeight();

// Attribute drawing: colour (default) or mono.
void ConSetRender(ConRender render);

// The attribute for the following characters.
void ConSetAttr(TextAttr attr);
TextAttr ConGetAttr();
// Back to the start attribute, drawn in the terminal's default colours.
void ConResetAttr();

// Writes code page 437 bytes at the cursor inside the window. BEL rings, BS
// moves left, LF moves down a line (scrolling the window at its bottom), CR
// goes to the window's first column; every other byte is a character. Text
// wraps at the window's right edge.
void ConWrite(std::string_view bytes);

// Cursor inside the window, 1-based and relative to the window's corner.
void ConGotoXY(int col, int row);
int ConWhereX();
int ConWhereY();

// Confines output to a window of the screen (1-based screen coordinates,
// inclusive). Values are clipped to the screen; a bad window is the whole
// screen. The cursor moves to the window's top left corner.
void ConSetWindow(int left, int top, int right, int bottom);
// The window in screen coordinates.
void ConGetWindow(int& left, int& top, int& right, int& bottom);

// Clears the window in the current attribute; cursor to its top left.
void ConClearWindow();
// Clears from the cursor to the end of the window line.
void ConClearEol();
// Deletes count lines at the cursor; the lines below move up and blank lines
// in the current attribute fill the window's bottom.
void ConDeleteLines(int count);

void ConHideCursor();
void ConShowCursor();

// Sends buffered screen output to the terminal.
void ConFlush();

// Reads one key, waiting for it: 0..255 for ordinary keys (Enter is 13,
// Escape 27, Backspace 8), CON_KEY_EXTENDED | scan code for extended keys,
// CON_KEY_END when no key can come any more.
int ConReadKey();

// Key reads started so far. While the user thinks, anything on the disk may
// change: the file layer takes nothing it checked before a read as checked.
uint64_t ConKeyReadCount();

// True when a key typed on the terminal waits to be read. Lines of standard
// input never count as pending.
bool ConKeyPending();
// Drops keys typed ahead on the terminal. Lines of standard input are kept.
void ConDiscardKeys();
// True when keys come from a terminal (standard input is one).
bool ConKeysFromTerminal();

// Waits ms milliseconds.
void ConDelay(unsigned ms);

// Kind of standard output, found from the host on each call.
StdoutKind ConStdoutKind();

// Writes bytes unchanged to standard output; false when they could not all
// be written.
bool ConWriteStdout(std::string_view bytes);

// The Unicode glyph (UTF-8) of a code page 437 byte.
std::string_view Cp437Glyph(uint8_t byte);

// True when text for files and pipes is UTF-8: the locale's character set
// (LC_ALL, else LC_CTYPE, else LANG) is UTF-8 and KRX_CP437 is not ON.
bool ConPlainUtf8();
// Program text as files and pipes get it. With ConPlainUtf8 each run of
// bytes above 127 that is not already well-formed UTF-8 (a host name is) is
// code page 437 and becomes its Unicode glyphs; without it the bytes stay.
std::string ConPlainText(std::string_view text);

// Test support: renders the screen into a string instead of the terminal, of
// the given size, and forgets keys read ahead. ConTestScreenText returns the window's
// characters row by row ('\n' after each), as bytes.
void ConTestAttach(int width, int height);
std::string ConTestScreenText();
TextAttr ConTestAttrAt(int col, int row);
// The terminal bytes produced since the last call (test support).
std::string ConTestTakeOutput();
// Ends the test screen: the real terminal again (if there is one).
void ConTestDetach();
// Marks the terminal's cursor position and size as unknown, so they are read
// again before the next output (after another program used the terminal).
void ConResync();

}  // namespace krx::platform
