// Host names, DOS paths and fault rules from arbitrary bytes: aliases must
// always be valid 8.3 names, path mapping and rule parsing must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/longname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > 512) text = text.substr(0, 512);
  std::string name(text.substr(0, text.find('\0')));

  for (unsigned salt = 0; salt < 3; ++salt) {
    std::string alias = krx::platform::AliasCandidate(name, salt);
    if (!krx::platform::IsValidShortName(alias) || alias.size() > 12) std::abort();
  }
  if (krx::platform::IsValidShortName(name) && krx::platform::AliasCandidate(name) != name)
    std::abort();

  // Path mapping only reads directories.
  std::string host, full;
  if (krx::platform::DosToHostPath(name, &host) == krx::platform::DOSERR_NONE &&
      (host.empty() || host[0] != '/'))
    std::abort();
  krx::platform::DosFullPath(name, &full);

  krx::platform::ArmFaultsFromText(text);
  krx::platform::ClearFaults();
  return 0;
}
