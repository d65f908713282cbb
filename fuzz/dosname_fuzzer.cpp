// Host names, DOS paths, search patterns and fault rules from arbitrary
// bytes: aliases must always be valid 8.3 names; path mapping, searches and
// rule parsing must never crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/longname.h"
#include "platform/scratch_dir.h"

namespace {

constexpr const char* SCRATCH_NAMES[] = {"README.TXT", "readme.txt", "report-final.txt",
                                         "archive.tar.gz", ".hidden", "NOEXT", "a b c"};

// The directory searched; removed when the process ends.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    const std::string tmpl = krx::platform::MakeScratchDir("krx-dosname-fuzz");
    if (tmpl.empty()) std::abort();
    path = tmpl;
    for (const char* n : SCRATCH_NAMES) {
      int fd = open((path + "/" + n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  ~ScratchDir() {
    for (const char* n : SCRATCH_NAMES) unlink((path + "/" + n).c_str());
    rmdir(path.c_str());
  }
};

}  // namespace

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

  // Searches with the bytes as a name pattern, in a small directory of
  // short, long and case-variant names made once.
  static const ScratchDir scratchDir;
  const std::string& scratch = scratchDir.path;
  std::string pattern;
  for (char c : name)
    if (c != '/' && c != '\\' && c != ':') pattern += c;
  krx::platform::DosFindData found;
  int err = krx::platform::DosFindFirst("C:" + scratch + "/" + pattern, 0x37, &found);
  for (int n = 0; err == krx::platform::DOSERR_NONE && n < 64; ++n) {
    if (found.name.empty()) std::abort();
    err = krx::platform::DosFindNext(&found);
  }
  krx::platform::DosFindClose(&found);

  krx::platform::ArmFaultsFromText(text);
  krx::platform::ClearFaults();
  return 0;
}
