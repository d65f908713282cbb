/*
 * Switches standard input between the terminal's usual line mode and reading byte by byte.
 * RawModeOn keeps the old settings in shared state, which RawModeOff or a signal handler puts
 * back, and a depth count lets only the outermost pair touch the terminal.
 */
#include "platform/rawkeys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/signals.h"

namespace krx::platform {

namespace {

struct termios savedTerminal;
volatile std::sig_atomic_t terminalSaved = 0;
int rawDepth = 0;

}  // namespace

bool RawInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

void RawModeOn() {
  if (rawDepth++ > 0 || !RawInputIsTerminal()) return;
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return;
  // The copy comes before the flag: a handler may run at any moment and restores savedTerminal as
  // soon as the flag is set.
  savedTerminal = t;
  terminalSaved = 1;
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) terminalSaved = 0;
}

void RawModeOff() {
  if (rawDepth == 0 || --rawDepth > 0) return;
  if (!terminalSaved) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  terminalSaved = 0;
}

int RawReadByte() {
  unsigned char c;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) {
      if (BreakFlagged()) return RAW_BREAK;
      continue;
    }
    return RAW_END;
  }
}

bool RawByteWaiting(int ms) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

void RawModeRestoreFromSignal() {
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

}  // namespace krx::platform
