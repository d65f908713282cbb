/*
 * Runs the label functions against archive files and drives whose labels live under a state
 * directory private to each test. The tests create, close and reopen archives, so they also cover
 * the label's way through the end record on disk. Messages are caught with Capture and searched
 * for the expected wording.
 */
#include "archive/labels.h"

#include <gtest/gtest.h>

#include "archive/adding_fixture.h"
#include "platform/fault.h"

namespace krx::archive {
namespace {

// Labels live in a state file under XDG_STATE_HOME: each test gets its own.
class LabelTest : public AddingFixture {
 protected:
  void SetUp() override {
    AddingFixture::SetUp();
    const char* old = std::getenv("XDG_STATE_HOME");
    // The value and the fact that it was set are kept apart, since an empty variable and an unset
    // one need different restoring.
    oldState_ = old ? old : "";
    hadState_ = old != nullptr;
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    if (hadState_) setenv("XDG_STATE_HOME", oldState_.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    AddingFixture::TearDown();
  }
  std::string StoredLabel(const std::string& archive) {
    // Works on the file's bytes, not on the open slot, so the archive has to be closed first.
    const ArchiveCheck c = CheckArchiveBytes(ReadBytes(archive));
    const auto& l = c.listing.end.info.label;
    return std::string(l.begin(), l.end());
  }
  std::string oldState_;
  bool hadState_ = false;
};

TEST_F(LabelTest, ShortLabelIsStoredPaddedAndWrittenBack) {
  ASSERT_EQ(WriteVolumeLabel(0, "DISK1"), 0);
  WriteFile("A.TXT", "a");
  commands::ExcludeOwnFiles("L.KRX");
  commands::AddSpecification("*.*", true);
  CreateArchive("L.KRX");
  BeginArchiveWork();
  ScanForAdding(RootDir(), "", commands::Inclusions.groups.front());
  CompressAllNew();
  Capture out;
  StoreVolumeLabel(0);
  EXPECT_NE(out.Stop().find("Reading volume label \"DISK1      \" from current drive"), std::string::npos);
  CloseArchive();
  EXPECT_EQ(StoredLabel("L.KRX"), "DISK1      ");

  // Drive 3 is C:. It first gets another label, so reading DISK1 later shows that the restore
  // wrote it.
  ASSERT_EQ(WriteVolumeLabel(3, "OTHER"), 0);
  ASSERT_TRUE(OpenArchiveRead("L.KRX"));
  Capture back;
  RestoreVolumeLabel('C');
  EXPECT_NE(back.Stop().find("Writing volume label \"DISK1      \" to drive C:"), std::string::npos);
  CloseArchive();
  EXPECT_EQ(ReadVolumeLabel(3).substr(0, 5), "DISK1");
  EXPECT_EQ(shell::ErrorCount, 0u);
}

TEST_F(LabelTest, DriveWithoutLabelKeepsTheStoredOne) {
  WriteVolumeLabel(0, "FIRST");
  WriteFile("A.TXT", "a");
  CreateArchive("K.KRX");
  StoreVolumeLabel(0);
  CloseArchive();
  // The empty text goes to the drive as 11 blanks, which the next store must treat as no label.
  WriteVolumeLabel(0, "");
  ASSERT_TRUE(OpenArchiveRewrite("K.KRX"));
  Capture out;
  StoreVolumeLabel(0);
  EXPECT_NE(out.Stop().find("The current drive does not contain a volume label"), std::string::npos);
  TransferUnchanged();
  CloseArchive();
  EXPECT_EQ(StoredLabel("K.KRX"), "FIRST      ");
}

TEST_F(LabelTest, LabelThatCannotBeSetIsError70) {
  CreateArchive("E.KRX");
  const std::string label = "GONE       ";
  // Puts the label straight into the slot, without a drive; it has exactly the 11 characters the
  // array holds.
  std::copy(label.begin(), label.end(), CurrentSlot().endInfo.label.begin());
  CloseArchive();
  ASSERT_TRUE(OpenArchiveRead("E.KRX"));
  // Armed only now, so that creating and opening the archive run undisturbed and the fault meets
  // the restore alone.
  platform::ArmFault(platform::FaultKind::Label, 1, EACCES, true);
  Capture out;
  RestoreVolumeLabel(0);
  const std::string text = out.Stop();
  platform::ClearFaults();
  CloseArchive();
  EXPECT_NE(text.find("failed to set volume label to \"GONE       \""), std::string::npos) << text;
}

TEST_F(LabelTest, ArchiveWithoutLabelSaysSo) {
  CreateArchive("N.KRX");
  CloseArchive();
  ASSERT_TRUE(OpenArchiveRead("N.KRX"));
  Capture out;
  RestoreVolumeLabel(0);
  EXPECT_NE(out.Stop().find("The archive does not contain a volume label"), std::string::npos);
  CloseArchive();
}

}  // namespace
}  // namespace krx::archive
