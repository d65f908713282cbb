/*
 * Checks the parts of start-up that depend only on their arguments: recognising a help request,
 * choosing between help screen and manual, building the manual's command line and formatting the
 * environment list. No viewer is started and no screen is set up, so the cases can run in any
 * order.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

namespace krx::shell {
namespace {

TEST(HelpArgument, OnlyTheFirstOneOrTwoCharactersCount) {
  for (const char* yes : {"?", "-?", "/?", "h", "-h", "/h", "H", "-H", "/H", "?XYZ", "-??", "hello"}) {
    EXPECT_TRUE(IsHelpArgument(yes)) << yes;
  }
  for (const char* no : {"", "-", "A", "-A", "x?", "!", "--?"}) {
    EXPECT_FALSE(IsHelpArgument(no)) << no;
  }
}

TEST(HelpArgument, ManualOrHelpScreen) {
  using Args = std::vector<std::string>;
  EXPECT_FALSE(WantsManual(Args{"KX", "-?"}));
  // Just the first three characters are counted: "?xy?" has one mark among them, "?x?" has two.
  EXPECT_FALSE(WantsManual(Args{"KX", "?xy?"}));
  EXPECT_TRUE(WantsManual(Args{"KX", "?x?"}));
  EXPECT_TRUE(WantsManual(Args{"KX", "-??"}));
  EXPECT_TRUE(WantsManual(Args{"KX", "??"}));
  EXPECT_TRUE(WantsManual(Args{"KX", "?", "LZ77"}));
}

TEST(HelpArgument, ManualLineCarriesAtMostEightWordsAsTyped) {
  std::vector<std::string> args{"KX", "?", "LZ77", "master"};
  EXPECT_EQ(ManualCommandLine(args), "KVIS -M K_MANUAL.TXT LZ77 master");
  EXPECT_EQ(ManualCommandLine({"KX", "-??"}), "KVIS -M K_MANUAL.TXT");
  // The loop stops at index 9, so args[2] to args[9] give w1 to w8, while w9 and w10 are dropped.
  std::vector<std::string> many{"KX", "?"};
  for (int i = 1; i <= 10; ++i) many.push_back("w" + std::to_string(i));
  EXPECT_EQ(ManualCommandLine(many), "KVIS -M K_MANUAL.TXT w1 w2 w3 w4 w5 w6 w7 w8");
}

TEST(HelpScreen, ShapeOfTheText) {
  const std::string& help = HelpScreenText();
  EXPECT_EQ(help.front(), '\n');
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(help.find('\r'), std::string::npos);
  for (char c : help) EXPECT_FALSE(c >= 1 && c <= 9) << "no colour codes";
}

TEST(EnvironmentList, Separators) {
  EXPECT_EQ(EnvironmentListText({}), "\n\r\n\r");
  EXPECT_EQ(EnvironmentListText({"Win95"}), "\x07 [Win95]\n\r\n\r");
  EXPECT_EQ(EnvironmentListText({"Win95", "32bit", "XMS"}),
            "\x07 [Win95\x07,32bit\x07,XMS]\n\r\n\r");
}

}  // namespace
}  // namespace krx::shell
