/*
 * Checks the path conversion and the variable lookups against the real process environment. The
 * single test sets its variables, reads them in both forms and then removes them, so the order of
 * its steps matters.
 */
#include "platform/dosenv.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace krx::platform {
namespace {

TEST(DosEnvTest, PathValuesInDosForm) {
  EXPECT_EQ(HostPathListToDos("/usr/bin:/bin"), "C:\\USR\\BIN;C:\\BIN");
  EXPECT_EQ(HostPathListToDos("/bin::rel/tools"), "C:\\BIN;;REL\\TOOLS");
  EXPECT_EQ(HostPathListToDos(""), "");
  EXPECT_EQ(HostPathValueToDos("/"), "C:\\");

  // The name begins with PATH to show that only whole names count as path variables.
  ASSERT_TRUE(SetHostEnv("PATH_PROBE_KX", "/x"));
  ASSERT_TRUE(SetHostEnv("COMSPEC", "/bin/sh"));
  ASSERT_TRUE(SetHostEnv("TMP", "C:\\ALREADY\\DOS"));
  EXPECT_EQ(GetDosEnv("COMSPEC").value_or(""), "C:\\BIN\\SH");
  EXPECT_EQ(GetDosEnv("comspec").value_or(""), "C:\\BIN\\SH");  // any case
  EXPECT_EQ(GetDosEnv("TMP").value_or(""), "C:\\ALREADY\\DOS");
  EXPECT_EQ(GetDosEnv("PATH_PROBE_KX").value_or(""), "/x");     // not a path variable
  EXPECT_EQ(GetHostEnv("COMSPEC").value_or(""), "/bin/sh");
  std::vector<std::string> env = DosEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "COMSPEC=C:\\BIN\\SH"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH_PROBE_KX=/x"), env.end());
  EXPECT_TRUE(UnsetHostEnv("COMSPEC"));
  EXPECT_TRUE(UnsetHostEnv("TMP"));
  EXPECT_TRUE(UnsetHostEnv("PATH_PROBE_KX"));
  // Holds only if no case variant of COMSPEC is set, since the lookup would fall back to it.
  EXPECT_FALSE(GetDosEnv("COMSPEC").has_value());
  EXPECT_FALSE(SetHostEnv("A=B", "x"));
  EXPECT_FALSE(GetHostEnv("").has_value());
  EXPECT_TRUE(IsPathVariable("temp"));
  EXPECT_FALSE(IsPathVariable("KRX_TMP"));
}

}  // namespace
}  // namespace krx::platform
