// kcrypt: protects KRX archives with a password.
#include <cstring>
#include <string>
#include <vector>

#include "crypt/kcrypt.h"
#include "crypt/terminal.h"
#include "platform/console.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Closed standard descriptors are opened on the null device first, so no
  // file of ours is ever opened as one and written by messages.
  krx::platform::ConInit();
  krx::platform::InstallCleanupOnSignals();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // Blank a password in the process's own argument list once copied.
    if (i >= 3) std::memset(argv[i], 'x', std::strlen(argv[i]));
  }
  int code;
  {
    krx::crypt::HostTerminal term;
    code = krx::crypt::RunKcrypt(args, term);
  }
  for (std::string& a : args) krx::crypt::WipeBytes(a.data(), a.size());
  return code;
}
