/*
 * Checks the rule parser, the counting and the errno lookup through direct calls, and the
 * KRX_FAULT variable through child processes that call DosCreate. The fixture tests share the
 * process-wide rules and counters, so they depend on a clear before each test.
 */
#include "platform/fault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/dosfs.h"
#include "platform/scratch_dir.h"

namespace krx::platform {
namespace {

// Clearing in SetUp also marks the environment as read, so a KRX_FAULT set outside can't add rules
// to these tests.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearFaults(); }
  void TearDown() override { ClearFaults(); }
};

TEST_F(FaultTest, RulesFromText) {
  std::string error;
  ASSERT_TRUE(ArmFaultsFromText("write:3:ENOSPC, open@Trovek.INI:1:EACCES,create:2+:5", &error)) << error;
  EXPECT_EQ(CheckFault(FaultKind::Write), 0);
  EXPECT_EQ(CheckFault(FaultKind::Write), 0);
  EXPECT_EQ(CheckFault(FaultKind::Write), ENOSPC);
  EXPECT_EQ(CheckFault(FaultKind::Write), 0);
  // This path lacks the rule's text, so the rule doesn't count it and the next call is its first.
  EXPECT_EQ(CheckFault(FaultKind::Open, "/x/kx"), 0);
  EXPECT_EQ(CheckFault(FaultKind::Open, "/x/TROVEK.INI"), EACCES);
  EXPECT_EQ(CheckFault(FaultKind::Open, "/x/trovek.ini"), 0);
  EXPECT_EQ(CheckFault(FaultKind::Create), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckFault(FaultKind::Create), EIO);
  // Three, because the kind counter includes the call whose path did not match.
  EXPECT_EQ(FaultCallCount(FaultKind::Open), 3u);
  EXPECT_EQ(FaultCallCount(FaultKind::Read), 0u);
}

TEST_F(FaultTest, MalformedTextArmsNothing) {
  const char* bad[] = {"write", "write:3", "bogus:1:EIO", "write:0:EIO", "write:x:EIO",
                       "write:1:ENOTHING", "write:1:EIO,read:1"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ArmFaultsFromText(text, &error));
    EXPECT_NE(error.find("bad fault rule"), std::string::npos);
    // The last text begins with a valid write rule; this check would return EIO if that rule had
    // been armed.
    EXPECT_EQ(CheckFault(FaultKind::Write), 0);
  }
  EXPECT_TRUE(ArmFaultsFromText(""));
}

TEST_F(FaultTest, ErrnoNames) {
  EXPECT_EQ(ErrnoFromName("ENOSPC"), ENOSPC);
  EXPECT_EQ(ErrnoFromName("EDQUOT"), EDQUOT);
  EXPECT_EQ(ErrnoFromName("13"), 13);
  EXPECT_EQ(ErrnoFromName("enospc"), 0);
  EXPECT_EQ(ErrnoFromName(""), 0);
  for (int k = 0; k < static_cast<int>(FaultKind::Count); ++k) {
    std::string rule = std::string(FaultKindName(static_cast<FaultKind>(k))) + ":1:EIO";
    EXPECT_TRUE(ArmFaultsFromText(rule)) << rule;
  }
}

// KRX_FAULT reaches a whole process: the child is a fresh run of this binary
// (no fixture, so nothing clears the rules before the first check).
TEST(FaultEnvironmentTest, VariableArmsAProcess) {
  // This style starts the binary anew instead of just forking, so the child doesn't inherit the
  // environment-read flag that ClearFaults sets in the fixture tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(setenv("KRX_FAULT", "create:1:EACCES", 1), 0);
  EXPECT_EXIT(
      {
        DosHandle h;
        int first = DosCreate((ScratchRoot() + "/krx-fault-probe").c_str(), 0, &h);
        std::_Exit(first == DOSERR_ACCESS_DENIED ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // This rule is refused, so the create must now succeed and the child has to remove the probe
  // file it made.
  ASSERT_EQ(setenv("KRX_FAULT", "create:one:EACCES", 1), 0);
  EXPECT_EXIT(
      {
        DosHandle h;
        const std::string probe = ScratchRoot() + "/krx-fault-probe";
        int first = DosCreate(probe.c_str(), 0, &h);
        if (first == DOSERR_NONE) {
          DosClose(h);
          DosDelete(probe.c_str());
        }
        std::_Exit(first == DOSERR_NONE ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "KRX_FAULT: bad fault rule 'create:one:EACCES'");
  unsetenv("KRX_FAULT");
}

}  // namespace
}  // namespace krx::platform
