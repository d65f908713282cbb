#pragma once
// The private interface between the screen (console_screen.cpp) and the
// keyboard (console_keys.cpp): the console's state, which both keep.

#include <termios.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/console.h"

namespace krx::platform::console_internal {

// A shadow cell: code page 437 byte and attribute. Bit 8 of the attribute
// marks the terminal's default colours (the start attribute after a reset).
struct Cell {
  uint8_t ch = ' ';
  uint16_t attr = CON_START_ATTR | 0x100;
  // A character outside code page 437 (from a host name in UTF-8), as its
  // UTF-8 bytes; empty for the code page 437 byte ch.
  std::string utf8{};
};
constexpr uint16_t ATTR_DEFAULT_FLAG = 0x100;

enum class Sink { NONE, TTY, STDERR, TEST };

struct Console {
  bool initialised = false;
  bool exitHooked = false;
  Sink sink = Sink::NONE;
  int ttyFd = -1;
  char stderrLast = '\n';  // last byte the STDERR sink wrote
  bool geometryKnown = false;  // size and cursor read from the terminal
  int width = 80;
  int height = 25;
  int winLeft = 1, winTop = 1, winRight = 80, winBottom = 25;
  int curX = 1, curY = 1;  // screen coordinates
  uint16_t attr = CON_START_ATTR | ATTR_DEFAULT_FLAG;
  ConRender render = ConRender::COLOUR;
  std::vector<Cell> cells;
  // What the terminal shows: its cursor (0 = unknown) and attribute (-1).
  int termX = 0, termY = 0;
  int termAttr = -1;
  // The terminal printed in its last column and waits to wrap (row wrapRow);
  // scrollPending: the model has scrolled the screen for that wrap, the
  // terminal does so with the next character.
  bool wrapPending = false;
  int wrapRow = 0;
  bool scrollPending = false;
  bool cursorHidden = false;
  std::string out;      // terminal bytes not yet written
  std::string testOut;  // terminal bytes kept for a test
  // Keyboard.
  bool rawMode = false;
  termios savedTermios{};
  std::deque<int> pushback;  // bytes read ahead while decoding
  std::string lineBuffer;     // line input read ahead
  bool lineEnd = false;       // standard input is at its end
};

// The one console of the program.
Console& C();

// Writes the terminal bytes not yet written.
void FlushOut();

// Code page 437 byte of a Unicode character, or -1.
int Cp437Of(uint32_t cp);

// The terminal's modes while a key is read (standard input).
void EnterRawMode();
void LeaveRawMode();

}  // namespace krx::platform::console_internal
