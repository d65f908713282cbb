#pragma once
// Test support: fresh scratch directories and files under $TMPDIR (else
// /tmp), so a test run can be kept inside a folder of its own.

#include <stdlib.h>

#include <string>

namespace krx::platform {

inline std::string ScratchRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A new directory ROOT/PREFIX-XXXXXX; empty when it cannot be made.
inline std::string MakeScratchDir(const std::string& prefix) {
  std::string tmpl = ScratchRoot() + "/" + prefix + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A new file ROOT/PREFIX-XXXXXX, open for writing; *path receives its name.
inline int MakeScratchFile(const std::string& prefix, std::string* path) {
  std::string tmpl = ScratchRoot() + "/" + prefix + "-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  *path = tmpl;
  return fd;
}

}  // namespace krx::platform
