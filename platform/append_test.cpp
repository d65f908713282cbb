/*
 * Exercises DosOpenAppend and DosAppend on real files in a scratch directory, then reads the bytes
 * back through ordinary streams. Two handles on one file stand in for two runs that share a log.
 * Links, a pipe and a device cover what may be opened, and armed faults cover how failures and
 * short writes come back.
 */
#include "platform/append.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fault.h"
#include "platform/scratch_fixture.h"

namespace krx::platform {
namespace {

namespace fs = std::filesystem;

class AppendTest : public ScratchDirTest {
 protected:
  AppendTest() : ScratchDirTest("append") {}
  // Faults are cleared first, so one that never fired does not outlast its test.
  void TearDown() override {
    ClearFaults();
    ScratchDirTest::TearDown();
  }
  // A missing file reads as an empty string, just like an empty one.
  static std::string Text(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Put(const char* name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
};

TEST_F(AppendTest, TheHeadGoesOnlyIntoAnEmptyFileAndNothingIsCut) {
  DosHandle a = DOS_INVALID_HANDLE, b = DOS_INVALID_HANDLE;
  ASSERT_EQ(DosOpenAppend("LOG.TXT", &a), DOSERR_NONE);
  ASSERT_EQ(DosOpenAppend("LOG.TXT", &b), DOSERR_NONE);
  uint32_t written = 0;
  EXPECT_EQ(DosAppend(a, "one\n", "HEAD\n", &written), DOSERR_NONE);
  // The count includes the head: 5 bytes of "HEAD\n" plus 4 of "one\n".
  EXPECT_EQ(written, 9u);
  // b was opened while the file was still empty, yet adds no head: emptiness is judged at the
  // append, not at the open.
  EXPECT_EQ(DosAppend(b, "two\n", "HEAD\n"), DOSERR_NONE);
  // Wherever a handle's position was, the text goes to the end.
  ASSERT_EQ(DosSeek(a, 0, DOS_SEEK_SET), DOSERR_NONE);
  EXPECT_EQ(DosAppend(a, "three\n"), DOSERR_NONE);
  DosClose(a);
  DosClose(b);
  EXPECT_EQ(Text("LOG.TXT"), "HEAD\none\ntwo\nthree\n");

  Put("OLD.TXT", "kept");
  ASSERT_EQ(DosOpenAppend("old.txt", &a), DOSERR_NONE);
  EXPECT_EQ(DosAppend(a, "+more", "HEAD\n"), DOSERR_NONE);
  DosClose(a);
  EXPECT_EQ(Text("OLD.TXT"), "kept+more");
}

TEST_F(AppendTest, OnlyFilesAndDevicesAndNeverThroughALink) {
  // The link dangles, so an open that followed it would create target.txt.
  ASSERT_EQ(symlink("target.txt", "LOG.TXT"), 0);
  DosHandle h = DOS_INVALID_HANDLE;
  EXPECT_NE(DosOpenAppend("LOG.TXT", &h), DOSERR_NONE);
  EXPECT_FALSE(fs::exists("target.txt"));
  ASSERT_EQ(mkfifo("PIPE.TXT", 0600), 0);
  EXPECT_NE(DosOpenAppend("PIPE.TXT", &h), DOSERR_NONE) << "only regular files, and no wait";
  // A device is a device, not a new file of its name.
  ASSERT_EQ(DosOpenAppend("NUL", &h), DOSERR_NONE);
  EXPECT_EQ(DosAppend(h, "gone\n", "HEAD\n"), DOSERR_NONE);
  DosClose(h);
  EXPECT_FALSE(fs::exists("NUL"));
}

TEST_F(AppendTest, FaultsReachTheCaller) {
  DosHandle h = DOS_INVALID_HANDLE;
  ArmFault(FaultKind::Create, 1, EACCES, false, "log.txt");
  EXPECT_EQ(DosOpenAppend("LOG.TXT", &h), DOSERR_ACCESS_DENIED);
  // The fault fired once, so the same open now succeeds.
  ASSERT_EQ(DosOpenAppend("LOG.TXT", &h), DOSERR_NONE);
  ArmFault(FaultKind::Write, 1, ENOSPC, false, "log.txt");
  uint32_t written = 0;
  // A short write still returns DOSERR_NONE; only written, 4 of 8 here, reveals it.
  EXPECT_EQ(DosAppend(h, "12345678", {}, &written), DOSERR_NONE);
  EXPECT_EQ(written, 4u) << "a full disk stores part";
  ArmFault(FaultKind::Write, 1, EIO, false, "log.txt");
  EXPECT_EQ(DosAppend(h, "x"), DOSERR_WRITE_FAULT);
  DosClose(h);
  EXPECT_EQ(Text("LOG.TXT"), "1234");
}

}  // namespace
}  // namespace krx::platform
