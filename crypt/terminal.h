#pragma once
// The host's standard streams and keyboard as the tool's terminal.

#include "crypt/kcrypt.h"

namespace krx::crypt {

class HostTerminal : public Terminal {
 public:
  HostTerminal();
  ~HostTerminal() override;
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  // Code page 437 glyphs become Unicode on a terminal; files and pipes get
  // them as Out does: in UTF-8 when the locale uses it, else the bytes.
  void OutGlyphs(std::string_view text) override;
  // On a terminal: keys one by one, without echo. Otherwise standard input's bytes.
  void KeyMode(bool on) override;
  int ReadKey() override;
  void Pause(int seconds) override;

 private:
  bool outIsTty_;
  bool inIsTty_;
  bool raw_ = false;
};

}  // namespace krx::crypt
