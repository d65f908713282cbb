#pragma once
// Test support: a fresh scratch directory under /tmp that is the current
// directory for one test, removed afterwards; the DOS layer's kept listings
// are dropped before and after, so no test sees another's directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dosfs.h"
#include "platform/scratch_dir.h"

namespace krx::platform {

class ScratchDirTest : public ::testing::Test {
 protected:
  // prefix names the directory (/tmp/krx-PREFIX-XXXXXX).
  explicit ScratchDirTest(const char* prefix) : prefix_(prefix) {}

  void SetUp() override {
    DosFlushDirectoryCache();
    const std::string tmpl = MakeScratchDir("krx-" + prefix_);
    ASSERT_FALSE(tmpl.empty());
    scratch_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + scratch_ + "'").c_str()), 0);
    DosFlushDirectoryCache();
  }

  std::string scratch_;
  std::string savedCwd_;

 private:
  std::string prefix_;
};

}  // namespace krx::platform
