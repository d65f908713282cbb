/*
 * Checks the program path as found through /proc and, separately, the argv0 fallback with a PATH
 * and a current directory set up for it. The fallback test changes both for the whole process and
 * puts them back at the end.
 */
#include "platform/hostproc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include "platform/scratch_dir.h"

namespace krx::platform {
namespace {

TEST(HostProcTest, RunningProgramIsThisTest) {
  char* self = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(HostProgramPath("whatever"), self);
  std::free(self);
}

// Where /proc is missing, argv0 leads to the program: as a path, or as a
// bare name through PATH (executable files only, empty elements are ".").
TEST(HostProcTest, FallbackThroughArgvAndPath) {
  const std::string tmpl = krx::platform::MakeScratchDir("krx-hostproc");
  ASSERT_FALSE(tmpl.empty());
  // Results come back resolved by realpath, so the expected strings below match only while this
  // directory's own path holds no links.
  const std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/plain").c_str(), 0755), 0);
  std::ofstream(dir + "/bin/kxtool") << "#!/bin/sh\n";
  std::ofstream(dir + "/plain/kxtool") << "not a program\n";
  ASSERT_EQ(chmod((dir + "/bin/kxtool").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir + "/plain/kxtool").c_str(), 0644), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const char* oldPath = std::getenv("PATH");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string savedPath = oldPath ? oldPath : "";

  // Both kxtool files exist, but the one in plain has mode 0644: the search has to pass over it
  // and go on to bin.
  struct Case {
    const char* argv0;
    std::string path;
    std::string expected;
  } cases[] = {
      {"bin/kxtool", "", dir + "/bin/kxtool"},
      {"./bin/../bin/kxtool", "", dir + "/bin/kxtool"},
      {"kxtool", dir + "/plain:" + dir + "/bin", dir + "/bin/kxtool"},
      {"kxtool", dir + "/plain", ""},
      {"kxtool", "/nowhere::", ""},
      {"missing", dir + "/bin", ""},
      {"", dir + "/bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.argv0) + " in " + c.path);
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(ProgramPathFromArgv(c.argv0), c.expected);
  }
  // The same "/nowhere::" found nothing from dir; from bin its empty elements lead to kxtool.
  ASSERT_EQ(chdir((dir + "/bin").c_str()), 0);
  setenv("PATH", "/nowhere::", 1);
  EXPECT_EQ(ProgramPathFromArgv("kxtool"), dir + "/bin/kxtool");  // "" is the current directory
  EXPECT_EQ(ProgramPathFromArgv(nullptr), "");

  setenv("PATH", savedPath.c_str(), 1);
  // Leaves the scratch tree before it is removed.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace krx::platform
