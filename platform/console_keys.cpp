// The PC keyboard on a host terminal: keys read raw and decoded to PC
// scan codes, or one key per line of standard input when it is no terminal.

#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include "platform/console_internal.h"

namespace krx::platform {

using namespace console_internal;

namespace console_internal {

void EnterRawMode() {
  Console& c = C();
  if (c.rawMode || !isatty(0)) return;
  if (tcgetattr(0, &c.savedTermios) != 0) return;
  termios raw = c.savedTermios;
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &raw) == 0) c.rawMode = true;
}

void LeaveRawMode() {
  Console& c = C();
  if (!c.rawMode) return;
  tcsetattr(0, TCSANOW, &c.savedTermios);
  c.rawMode = false;
}

}  // namespace console_internal

namespace {

// One byte from the terminal; -1 at its end. waitMs < 0 waits for ever,
// else -2 when nothing came in time.
int TermByte(int waitMs) {
  Console& c = C();
  if (!c.pushback.empty()) {
    int b = c.pushback.front();
    c.pushback.pop_front();
    return b;
  }
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, waitMs);
    if (r < 0) {
      if (errno == EINTR) {
        if (waitMs < 0) continue;
        return -2;
      }
      return -1;
    }
    if (r == 0) return -2;
    unsigned char ch;
    ssize_t n = ::read(0, &ch, 1);
    if (n == 1) return ch;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

int ScanOfFinal(char final) {
  switch (final) {
    case 'A': return SCAN_UP;
    case 'B': return SCAN_DOWN;
    case 'C': return SCAN_RIGHT;
    case 'D': return SCAN_LEFT;
    case 'H': return SCAN_HOME;
    case 'F': return SCAN_END;
    case 'P': return SCAN_F1;
    case 'Q': return SCAN_F1 + 1;
    case 'R': return SCAN_F1 + 2;
    case 'S': return SCAN_F1 + 3;
    default: return 0;
  }
}

int ScanOfTilde(int n) {
  switch (n) {
    case 1: case 7: return SCAN_HOME;
    case 2: return SCAN_INS;
    case 3: return SCAN_DEL;
    case 4: case 8: return SCAN_END;
    case 5: return SCAN_PGUP;
    case 6: return SCAN_PGDN;
    case 11: case 12: case 13: case 14: case 15: return SCAN_F1 + (n - 11);
    case 17: case 18: case 19: case 20: case 21: return SCAN_F1 + 5 + (n - 17);
    case 23: return SCAN_F11;
    case 24: return SCAN_F12;
    default: return 0;
  }
}

// Decodes what follows an ESC; next() gives the following bytes (-2: none).
// Returns a key, or 0 for an unknown sequence (skipped).
template <typename Next>
int DecodeEscape(Next next, std::deque<int>& pushback) {
  int b = next();
  if (b < 0) return 27;
  if (b != '[' && b != 'O') {
    pushback.push_front(b);
    return 27;
  }
  bool ss3 = b == 'O';
  std::string params;
  for (;;) {
    int p = next();
    if (p < 0) return 0;
    if (!ss3 && params.empty() && p == '[') {
      // Linux console F1..F5: ESC [ [ A..E.
      int f = next();
      if (f >= 'A' && f <= 'E') return CON_KEY_EXTENDED | (SCAN_F1 + (f - 'A'));
      return 0;
    }
    if (p >= 0x40 && p <= 0x7E) {
      int scan = 0;
      if (p == '~') {
        scan = ScanOfTilde(std::atoi(params.c_str()));
      } else if (p == 'R' && !ss3) {
        scan = 0;  // a cursor position report, not a key
      } else {
        scan = ScanOfFinal(static_cast<char>(p));
      }
      return scan ? (CON_KEY_EXTENDED | scan) : 0;
    }
    params += static_cast<char>(p);
    if (params.size() > 16) return 0;
  }
}

int ReadTerminalKeyRaw();

// The terminal is raw only while a key is read, so other programs started
// meanwhile find it as it was.
int ReadTerminalKey() {
  EnterRawMode();
  int key = ReadTerminalKeyRaw();
  LeaveRawMode();
  return key;
}

int ReadTerminalKeyRaw() {
  Console& c = C();
  for (;;) {
    int b = TermByte(-1);
    if (b < 0) return CON_KEY_END;
    if (b == 27) {
      int key = DecodeEscape([] { return TermByte(50); }, c.pushback);
      if (key != 0) return key;
      continue;
    }
    if (b == 127) return 8;
    if (b == '\n') return 13;
    if (b >= 0xC0) {
      // A UTF-8 character: its code page 437 byte, if it has one.
      int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
      uint32_t cp = static_cast<uint32_t>(b & (0x3F >> extra));
      for (int i = 0; i < extra; ++i) {
        int nb = TermByte(50);
        if (nb < 0 || (nb & 0xC0) != 0x80) {
          cp = 0xFFFF;
          if (nb >= 0) c.pushback.push_front(nb);
          break;
        }
        cp = (cp << 6) | static_cast<uint32_t>(nb & 0x3F);
      }
      int k = Cp437Of(cp);
      if (k >= 0) return k;
      continue;
    }
    return b;
  }
}

// One line of standard input; false at its end with nothing read.
bool ReadInputLine(std::string& line) {
  Console& c = C();
  line.clear();
  for (;;) {
    size_t nl = c.lineBuffer.find('\n');
    if (nl != std::string::npos) {
      line = c.lineBuffer.substr(0, nl);
      c.lineBuffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (c.lineEnd) {
      if (c.lineBuffer.empty()) return false;
      line.swap(c.lineBuffer);
      c.lineBuffer.clear();
      return true;
    }
    char buf[512];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      c.lineBuffer.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      c.lineEnd = true;
    }
  }
}

int ReadLineKey() {
  std::string line;
  if (!ReadInputLine(line)) return CON_KEY_END;
  if (line.empty()) return 13;
  if (line[0] == 27 && line.size() > 1) {
    size_t pos = 1;
    std::deque<int> rest;
    int key = DecodeEscape(
        [&]() -> int {
          return pos < line.size() ? static_cast<unsigned char>(line[pos++]) : -2;
        },
        rest);
    return key != 0 ? key : 27;
  }
  return static_cast<unsigned char>(line[0]);
}

}  // namespace

namespace {
uint64_t g_keyReads = 0;
}  // namespace

uint64_t ConKeyReadCount() { return g_keyReads; }

int ConReadKey() {
  ConInit();
  FlushOut();
  ++g_keyReads;
  return isatty(0) ? ReadTerminalKey() : ReadLineKey();
}

bool ConKeyPending() {
  ConInit();
  Console& c = C();
  if (!isatty(0)) return false;
  if (!c.pushback.empty()) return true;
  EnterRawMode();
  pollfd p{0, POLLIN, 0};
  bool pending = poll(&p, 1, 0) > 0;
  LeaveRawMode();
  return pending;
}

void ConDiscardKeys() {
  ConInit();
  Console& c = C();
  if (!isatty(0)) return;
  c.pushback.clear();
  tcflush(0, TCIFLUSH);
}

bool ConKeysFromTerminal() {
  ConInit();
  return isatty(0) != 0;
}

}  // namespace krx::platform
