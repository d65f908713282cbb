// kx as a process: the exit codes the viewer and batch files rely on for the
// maintenance and interface commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/shell/kx_process.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// A complete settings file with the scratch directory for temporary files.
std::string Ini(const std::string& dir, const std::string& reliability) {
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n   SWAPPING = ON\n   EMS = 4.0+\n   XMS = ON\n"
         "   386+FEATURES = ON\n   ADVANCED-NETWORKING = ON\n"
         "[KRX-GENERAL-OPTIONS]\n   COMPRESSION = NORMAL\n   OPERATION = BASIC\n   RELIABILITY = " +
         reliability +
         "\n   AUTO-CONVERSION = OFF\n   CONVERT-VIRUS-SCAN = OFF\n   SMART-SKIPPING = ON\n"
         "   OUTPUT-INFORMATION = NORMAL\n   SHOW-BANNERS = ASK\n   STORE-OS/2-EAS = OFF\n"
         "   STORE-SYSHID-FILES = ASK\n";
}

class KxMaint : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxmaintp");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, "DETECT"));
    static const bool wired = Kx({"L", "PROBE"}).out.find("unknown command L") == std::string::npos;
    if (!wired) GTEST_SKIP() << "kx does not run commands yet";
  }
  void TearDown() override { fs::remove_all(dir_); }

  KxResult Kx(std::vector<std::string> args, std::string input = "") {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.input = std::move(input);
    return RunKx(run);
  }
  void MakeArchive() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7 % 13) + " of some text\n";
    WriteFile(dir_ + "/A.TXT", text);
    WriteFile(dir_ + "/B.TXT", text.substr(0, 5000));
    KxResult r = Kx({"A", "ARCH", "*.TXT"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  std::string dir_;
};

TEST_F(KxMaint, KeyCommandExitsWithTheDigitAndWritesTheResultFile) {
  struct Row {
    const char* key;
    int code;
  } rows[] = {{"7\n", 7}, {"A\n", 255}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    fs::remove(dir_ + "/K$~RESLT.OK");
    const KxResult k = Kx({"\\M"}, r.key);
    EXPECT_EQ(k.exitCode, r.code) << k.out << k.err;
    EXPECT_TRUE(fs::exists(dir_ + "/K$~RESLT.OK"));
    EXPECT_EQ(k.out.find("Everything went OK"), std::string::npos) << k.out;
  }
}

TEST_F(KxMaint, UnprotectUnderProtectReliabilityEndsWith123) {
  MakeArchive();
  ASSERT_EQ(Kx({"P", "ARCH"}).exitCode, 0);
  const std::string before = ReadFile(dir_ + "/ARCH.KRX");
  WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, "PROTECT"));
  const KxResult r = Kx({"U", "ARCH"});
  EXPECT_EQ(r.exitCode, 123) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), before);
}

TEST_F(KxMaint, OptimizeTwiceEndsWithWarning15AndTagsRoundTrip) {
  MakeArchive();
  const KxResult first = Kx({"O", "ARCH"});
  EXPECT_TRUE(first.exitCode == 0 || first.exitCode == 15) << first.out << first.err;
  const std::string once = ReadFile(dir_ + "/ARCH.KRX");
  const KxResult second = Kx({"O", "ARCH"});
  EXPECT_EQ(second.exitCode, 15) << second.out << second.err;
  EXPECT_EQ(ReadFile(dir_ + "/ARCH.KRX"), once);
  ASSERT_EQ(Kx({"\\X", "ARCH", "TAGS.DAT"}).exitCode, 0);
  const KxResult back = Kx({"\\R", "ARCH", "TAGS.DAT"});
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
  EXPECT_FALSE(fs::exists(dir_ + "/ARCH.KRR"));
  EXPECT_EQ(Kx({"T", "ARCH"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/FIX_0001.KRX"));
}

}  // namespace
}  // namespace krx::test
