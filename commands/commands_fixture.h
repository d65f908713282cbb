#pragma once
// Test fixture of the command layer: the services fixture (scratch
// directory, settings, memory) with a fresh command state, and a helper that
// runs a fatal path in a child whose output is on standard error, so a death
// test can match the message text.

#include <unistd.h>

#include <string>
#include <vector>

#include "commands/cmdline.h"
#include "selection/options.h"
#include "selection/selection.h"
#include "services/test_fixture.h"
#include "base/config.h"
#include "base/screen.h"

namespace krx::commands {

class CommandsTest : public services::ServicesTest {
 protected:
  void SetUp() override {
    services::ServicesTest::SetUp();
    shell::SetOutputKind(shell::OUTPUT_FILE);
    shell::SavedConfig = shell::Config;
    ResetCommandOptions();
    ClearArchiveList();
    ExcludeOwnFiles(nullptr);
  }

  // Token list of a command line, first token made current.
  void Tokens(const std::vector<std::string>& args) {
    BuildTokenList(args);
    NextToken();
  }
};

// Standard output joins standard error inside a death test.
#define KRX_FATAL(statement, code, text)                                     \
  EXPECT_EXIT(                                                               \
      {                                                                      \
        dup2(2, 1);                                                          \
        statement;                                                           \
      },                                                                     \
      ::testing::ExitedWithCode(code), text)

}  // namespace krx::commands
