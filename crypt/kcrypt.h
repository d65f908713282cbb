#pragma once
// The kcrypt tool: command line, password entry, the steps of both methods,
// destroying the plain archive.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypt/kre.h"

namespace krx::crypt {

// Keys above 255 are extended keys (ignored at the password prompt).
inline constexpr int KEY_END_OF_INPUT = -1;
inline constexpr int KEY_EXTENDED = 0x100;
inline constexpr int KEY_BACKSPACE = 8;
inline constexpr int KEY_ENTER = 13;

// What the tool talks through: the host terminal, or a script in tests.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void Out(std::string_view text) = 0;  // standard output
  virtual void Err(std::string_view text) = 0;  // standard error
  // Text with code page 437 glyphs (box lines, the progress mark).
  virtual void OutGlyphs(std::string_view text) { Out(text); }
  virtual void KeyMode(bool) {}
  virtual int ReadKey() = 0;
  virtual void Pause(int seconds) = 0;
};

// Prompts and reads a password, echoing "*" for each character.
Password EnterPassword(Terminal& term, std::string_view prompt);

// Overwrites the plain archive (a DOS path) five times and deletes it. False
// (message given) when it cannot be written.
bool DestroyPlain(Terminal& term, const std::string& dosPath, const std::string& dosName,
                  uint64_t length);

// Runs one command line (without the program name); returns the exit code.
int RunKcrypt(std::span<const std::string> args, Terminal& term);

}  // namespace krx::crypt
