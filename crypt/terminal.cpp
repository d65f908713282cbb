/*
 * Connects the Terminal interface to the host's console through the platform layer. Whether output
 * and input are terminals is determined once, at construction, and decides if glyphs are
 * translated, raw mode is switched and key sequences are decoded.
 */
#include "crypt/terminal.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dosfs.h"
#include "platform/rawkeys.h"

namespace krx::crypt {

namespace {

// Flushes each time so that a prompt or star without a newline appears at once.
void WriteAll(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int ReadByte() {
  const int c = platform::RawReadByte();
  return c < 0 ? KEY_END_OF_INPUT : c;
}

}  // namespace

HostTerminal::HostTerminal()
    : outIsTty_(platform::DosHandleKind(platform::DOS_STDOUT) == platform::DeviceKind::Console),
      inIsTty_(platform::RawInputIsTerminal()) {}

HostTerminal::~HostTerminal() { KeyMode(false); }

// Code page 437 bytes (the progress marks) in the host's character set.
void HostTerminal::Out(std::string_view text) { WriteAll(stdout, platform::ConPlainText(text)); }

void HostTerminal::Err(std::string_view text) { WriteAll(stderr, platform::ConPlainText(text)); }

void HostTerminal::OutGlyphs(std::string_view text) {
  if (!outIsTty_) {
    Out(text);
    return;
  }
  std::string shown;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x80)
      shown += platform::Cp437Glyph(b);
    else
      shown += c;
  }
  Out(shown);
}

void HostTerminal::KeyMode(bool on) {
  // Skipping a mode already set lets the destructor call KeyMode(false) unconditionally.
  if (!inIsTty_ || on == raw_) return;
  if (on)
    platform::RawModeOn();
  else
    platform::RawModeOff();
  raw_ = on;
}

int HostTerminal::ReadKey() {
  const int c = ReadByte();
  // Redirected input passes through unchanged, so bytes 127 and 27 keep their values.
  if (!inIsTty_) return c;
  if (c == 127) return KEY_BACKSPACE;
  if (c == 27 && platform::RawByteWaiting(30)) {
    // An escape sequence is one extended key: ESC [ or O, parameters, a final byte.
    const int next = ReadByte();
    if (next == '[' || next == 'O') {
      // Consumes the rest so it is not read as typed characters: for ESC [ A, the 'A' (0x41) ends
      // the loop. An ESC with nothing waiting is returned as 27.
      while (platform::RawByteWaiting(30)) {
        const int b = ReadByte();
        if (b < 0 || (b >= 0x40 && b <= 0x7E)) break;
      }
    }
    return KEY_EXTENDED;
  }
  return c;
}

void HostTerminal::Pause(int seconds) {
  platform::DelayMilliseconds(static_cast<unsigned>(seconds) * 1000u);
}

}  // namespace krx::crypt
