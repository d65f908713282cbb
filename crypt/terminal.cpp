/*
 * Drives the host's terminal with plain read, write, poll and termios calls. Keys are read
 * straight from the descriptor, one byte at a time, so that polling still sees the rest of an
 * escape sequence. The input settings are saved when key mode starts and put back when it ends, at
 * the latest in the destructor.
 */
#include "crypt/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "crypt/hostfs.h"

namespace krx::crypt {

namespace {

static_assert(sizeof(struct termios) <= 128, "termios buffer too small");

// A write may take only part of the text or be interrupted, hence the loop; on another error the
// rest is dropped.
void WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The few code page 437 characters the tool shows.
const char* Glyph(unsigned char c) {
  switch (c) {
    case 0xB3:
      return "\u2502";
    case 0xBF:
      return "\u2510";
    case 0xC0:
      return "\u2514";
    case 0xC4:
      return "\u2500";
    case 0xD9:
      return "\u2518";
    case 0xDA:
      return "\u250C";
    case 0xFE:
      return "\u25A0";
    default:
      return nullptr;
  }
}

bool ByteWaiting(int ms) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

int ReadByte() {
  unsigned char c;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return KEY_END_OF_INPUT;
  }
}

}  // namespace

HostTerminal::HostTerminal()
    : outIsTty_(isatty(STDOUT_FILENO) == 1), inIsTty_(isatty(STDIN_FILENO) == 1) {}

HostTerminal::~HostTerminal() { KeyMode(false); }

void HostTerminal::Out(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void HostTerminal::Err(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void HostTerminal::OutGlyphs(std::string_view text) {
  if (!outIsTty_) {
    Out(text);
    return;
  }
  std::string shown;
  for (char c : text) {
    const char* g = Glyph(static_cast<unsigned char>(c));
    if (g != nullptr)
      shown += g;
    else
      shown += c;
  }
  Out(shown);
}

void HostTerminal::KeyMode(bool on) {
  // Repeated calls stop here. Saving twice would overwrite saved_ with the changed settings, and
  // switching off first would copy back bytes that were never set.
  if (!inIsTty_ || on == raw_) return;
  struct termios t;
  if (on) {
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    RememberTerminal(STDIN_FILENO, &t, sizeof t);
    // ISIG is left as it was, so Ctrl+C can still raise its signal; VMIN 1 lets read return after
    // a single byte.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  } else {
    std::memcpy(&t, saved_, sizeof t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    ForgetTerminal();
    raw_ = false;
  }
}

int HostTerminal::ReadKey() {
  const int c = ReadByte();
  if (!inIsTty_) return c;
  if (c == 127) return KEY_BACKSPACE;
  // A lone ESC is told from a sequence by 30 ms of silence and comes back as 27.
  if (c == 27 && ByteWaiting(30)) {
    // An escape sequence is one extended key: ESC [ or O, parameters, a final byte.
    const int next = ReadByte();
    if (next == '[' || next == 'O') {
      // Reads up to the final byte, or the rest would come back as keys: in ESC [ 3 ~ the 3 goes
      // on and ~ (0x7E) ends it.
      while (ByteWaiting(30)) {
        const int b = ReadByte();
        if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
      }
    }
    return KEY_EXTENDED;
  }
  return c;
}

void HostTerminal::Pause(int seconds) { PauseSeconds(seconds); }

}  // namespace krx::crypt
