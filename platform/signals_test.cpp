/*
 * Checks the clean-up table and both signal policies with real files and real signals. The
 * CleanupFiles tests each work in a scratch directory of their own. Signals are raised in a
 * death-test child, since a handler either ends the process or stays installed, and the child's
 * exit code brings the verdict back.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/scratch_dir.h"

namespace krx::platform {
namespace {

namespace fs = std::filesystem;

class CleanupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir("signals");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // EXPECT_EQ is used because the ASSERT macros return without a value and so do not compile in a
  // function that has a result.
  DosHandle Create(const std::string& name) {
    DosHandle h = DOS_INVALID_HANDLE;
    EXPECT_EQ(DosCreateNew(Path(name), 0, &h), DOSERR_NONE);
    return h;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

TEST_F(CleanupFiles, RemovesOnlyTheFileItRegistered) {
  const DosHandle mine = Create("MINE.TMP");
  const int slot = RegisterCleanupFile(mine);
  ASSERT_GE(slot, 0);
  DosClose(mine);
  RemoveCleanupFile(slot);
  EXPECT_FALSE(fs::exists(Path("MINE.TMP")));

  // The name now leads to another file: it stays.
  const DosHandle taken = Create("TAKEN.TMP");
  const int other = RegisterCleanupFile(taken);
  ASSERT_GE(other, 0);
  // Held open, so the new file cannot take over its inode number.
  fs::remove(Path("TAKEN.TMP"));
  std::ofstream(Path("TAKEN.TMP")) << "theirs";
  RemoveCleanupFile(other);
  DosClose(taken);
  EXPECT_EQ(ReadFile(Path("TAKEN.TMP")), "theirs");

  // A forgotten file is no longer ours.
  const DosHandle kept = Create("KEPT.TMP");
  const int third = RegisterCleanupFile(kept);
  ASSERT_GE(third, 0);
  DosClose(kept);
  ForgetCleanupFile(third);
  // The slot is already free, so this call must do nothing.
  RemoveCleanupFile(third);
  EXPECT_TRUE(fs::exists(Path("KEPT.TMP")));
}

TEST_F(CleanupFiles, ASignalRemovesThemAndEndsWithExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must not make a scratch folder of its own
  const std::string path = Path("WORK.TMP");
  // Exit code 9 means the set-up failed, 8 that the process outlived SIGTERM; only the clean-up
  // handler gives 1.
  EXPECT_EXIT(
      {
        InstallCleanupOnSignals();
        DosHandle h = DOS_INVALID_HANDLE;
        if (DosCreateNew(path, 0, &h) != DOSERR_NONE || RegisterCleanupFile(h) < 0) std::_Exit(9);
        std::raise(SIGTERM);
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(1), "");
  // The forked child used the parent's scratch directory, so the parent can look for the file
  // itself.
  EXPECT_FALSE(fs::exists(path));
}

TEST(BreakFlag, IsSetBySigint) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Exit code 2 means the flag was up before the signal, 3 that SIGINT did not raise it.
  EXPECT_EXIT(
      {
        InstallBreakFlag();
        if (BreakFlagged()) std::_Exit(2);
        std::raise(SIGINT);
        std::_Exit(BreakFlagged() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace krx::platform
