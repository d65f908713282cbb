/*
 * Checks the directory functions against real directories on the host. The tests work in dir_ and
 * use host paths with / to set up and inspect, but DOS paths for the calls under test;
 * HostToDosPath and DosToHostPath translate between the two. Cwd is compared with dir_ where a
 * call must bring the current directory back. Failures and key presses are planted beforehand with
 * ArmFault and StuffKey, and fatal exits are checked as death tests.
 */
#include "services/dirman.h"

#include <sys/stat.h>

#include "services/test_fixture.h"

namespace krx::services {
namespace {

namespace fs = std::filesystem;

class DirmanTest : public ServicesTest {
 protected:
  std::string Cwd() { return fs::current_path().string(); }
};

TEST_F(DirmanTest, CreateDirectoryMakesTheParents) {
  // None of the three levels exists, so CreateWithParents climbs to A and makes B and C on the way
  // back.
  ASSERT_TRUE(CreateDirectory("A\\B\\C"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/A/B/C"));
  EXPECT_TRUE(CreateDirectory("A\\B\\C"));  // exists: made already
  EXPECT_TRUE(CreateDirectory("."));
  // Absolute with drive and a trailing backslash.
  std::string dos = platform::HostToDosPath(dir_) + "\\X\\Y\\";
  EXPECT_TRUE(CreateDirectory(dos.c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/X/Y"));
}

// F is a file, so it neither passes as a parent directory nor can be made as one. The climb ends
// at the bare name F and CreateDirectory reports 85.
TEST_F(DirmanTest, CreateDirectoryBehindAFileFailsWithError85) {
  Write("F", "x");
  EXPECT_FALSE(CreateDirectory("F\\SUB"));
  EXPECT_EQ(krx::shell::ExitCode, 85);
}

TEST_F(DirmanTest, DirectoryExists) {
  fs::create_directory(dir_ + "/SUB");
  Write("FILE.TXT", "x");
  const struct {
    const char* path;
    bool exists;
  } cases[] = {{"", true},    {"\\", true},     {".", true},       {"\\.", true},
               {".\\", true}, {"C:", true},     {"C:\\", true},    {"C:.", true},
               {"SUB", true}, {"sub", true},    {"FILE.TXT", false}, {"NONE", false},
               {"C:\\NO\\SUCH", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirectoryExists(c.path), c.exists);
  }
}

// Two entries are stacked, dir_ below and ONE on top, so the pops must come back in reverse order.
TEST_F(DirmanTest, PushAndPopReturnToTheSavedDirectory) {
  fs::create_directories(dir_ + "/ONE/TWO");
  std::string start = Cwd();
  PushDirectory();
  ChangeDirectory("ONE");
  PushDirectory();
  ChangeDirectory("TWO");
  EXPECT_EQ(Cwd(), dir_ + "/ONE/TWO");
  PopDirectory();
  EXPECT_EQ(Cwd(), dir_ + "/ONE");
  PopDirectory();
  EXPECT_EQ(Cwd(), start);
}

// The path is far longer than a classic DOS path, which shows that neither the stack entry nor the
// save slot cuts it.
TEST_F(DirmanTest, DeepDirectoriesComeBackWhole) {
  std::string deep = dir_;
  for (int i = 0; i < 40; ++i) deep += "/DIRECTRY";  // about 400 characters in DOS form
  fs::create_directories(deep);
  fs::current_path(deep);
  PushDirectory();
  SaveDirectory(SAVE_SLOT_B);
  ChangeDirectory(platform::HostToDosPath(dir_).c_str());
  RestoreDirectory(SAVE_SLOT_B);
  EXPECT_EQ(Cwd(), deep);
  ChangeDirectory(platform::HostToDosPath(dir_).c_str());
  PopDirectory();
  EXPECT_EQ(Cwd(), deep);
  fs::current_path(dir_);
}

TEST_F(DirmanTest, StartPositionIsRestored) {
  fs::create_directory(dir_ + "/ELSE");
  RecordStartPosition();
  ChangeDirectory("ELSE");
  // Goes through the shell's function, so the hook set by RecordStartPosition is tested along with
  // the restore.
  krx::shell::RestoreStartDirectory();
  EXPECT_EQ(Cwd(), dir_);
  EXPECT_EQ(StartDirectory(), platform::HostToDosPath(dir_));
}

// Files lie at three depths and one is read-only. The removal has to clear DEEP, then SUB, then T,
// and report no error on the way.
TEST_F(DirmanTest, TreeWithAReadOnlyFileIsRemoved) {
  fs::create_directories(dir_ + "/T/SUB/DEEP");
  Write("T/SUB/RO.TXT", "x");
  chmod((dir_ + "/T/SUB/RO.TXT").c_str(), 0444);
  Write("T/SUB/DEEP/A", "a");
  Write("T/B", "b");
  RemoveDirectoryTree("T");
  EXPECT_FALSE(fs::exists(dir_ + "/T"));
  EXPECT_EQ(Cwd(), dir_);
  EXPECT_EQ(krx::shell::ErrorCount, 0);
}

// Links to a directory, to a file and to nowhere must go as links. T can only disappear when all
// of them are gone, and KEEP.TXT shows that nothing was deleted through them.
TEST_F(DirmanTest, TreeRemovalNeverEntersALinkedDirectory) {
  fs::create_directories(dir_ + "/OUTSIDE");
  Write("OUTSIDE/KEEP.TXT", "keep");
  fs::create_directories(dir_ + "/T");
  fs::create_directories(dir_ + "/T/SUB");
  Write("T/SUB/F", "f");
  fs::create_directory_symlink(dir_ + "/OUTSIDE", dir_ + "/T/LINK");
  fs::create_directory_symlink(dir_ + "/OUTSIDE", dir_ + "/T/SUB/Deeper Link");
  fs::create_symlink(dir_ + "/NOWHERE", dir_ + "/T/DANGLING");
  fs::create_symlink(dir_ + "/OUTSIDE/KEEP.TXT", dir_ + "/T/FILELINK");
  RemoveDirectoryTree("T");
  // symlink_status does not follow links, so a link left under the name T would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/T")));
  EXPECT_EQ(Read("OUTSIDE/KEEP.TXT"), "keep");
  EXPECT_EQ(fs::directory_entry(dir_ + "/OUTSIDE").is_directory(), true);
  EXPECT_EQ(krx::shell::ErrorCount, 0);
  EXPECT_EQ(Cwd(), dir_);

  // \K takes the links as well and keeps the top.
  fs::create_directories(dir_ + "/K");
  fs::create_directory_symlink(dir_ + "/OUTSIDE", dir_ + "/K/LINK");
  fs::create_symlink(dir_ + "/NOWHERE", dir_ + "/K/DANGLING");
  RemoveDirectoryContents("K");
  EXPECT_TRUE(fs::is_directory(dir_ + "/K"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/K"));
  EXPECT_EQ(Read("OUTSIDE/KEEP.TXT"), "keep");
}

// Protected files and the top stay. SUB goes although the top is kept, because keepTop is off
// during the recursive call.
TEST_F(DirmanTest, KeepCommandLeavesProtectedEntriesAndTheTop) {
  fs::create_directories(dir_ + "/W/SUB");
  Write("W/DATA.K~K", "d");
  Write("W/LIST.K$K", "l");
  Write("W/OTHER.TXT", "o");
  Write("W/SUB/X", "x");
  RemoveDirectoryContents("W");
  EXPECT_TRUE(fs::is_directory(dir_ + "/W"));
  EXPECT_TRUE(Exists("W/DATA.K~K"));
  EXPECT_TRUE(Exists("W/LIST.K$K"));
  EXPECT_FALSE(Exists("W/OTHER.TXT"));
  EXPECT_FALSE(Exists("W/SUB"));
  EXPECT_EQ(Cwd(), dir_);
}

TEST_F(DirmanTest, ADirectoryThatStaysIsReportedOnce) {
  fs::create_directories(dir_ + "/T/A");
  fs::create_directories(dir_ + "/T/B");
  Write("T/A/X", "x");
  Write("T/B/Y", "y");
  Write("T/Z", "z");
  // Makes the removal of T/A fail while its contents can still be deleted.
  platform::ArmFault(platform::FaultKind::Rmdir, 1, EBUSY, true, "/T/A");
  RemoveDirectoryTree("T");
  // A stays (empty); the rest goes; T itself stays.
  EXPECT_EQ(FailedDirectoryRemovals(), 2);
  EXPECT_EQ(krx::shell::ErrorCount, 2);
  EXPECT_FALSE(Exists("T/Z"));
  EXPECT_FALSE(Exists("T/A/X"));
  EXPECT_TRUE(fs::exists(dir_ + "/T/A"));
  EXPECT_FALSE(fs::exists(dir_ + "/T/B"));
  EXPECT_EQ(Cwd(), dir_);

  // \K: a subdirectory holding a protected entry stays, with that entry.
  fs::create_directories(dir_ + "/K/SUB");
  // The marker protects below the top as well: SUB cannot be removed while KEEP.K~K is in it, but
  // GO.TXT still goes.
  Write("K/SUB/KEEP.K~K", "k");
  Write("K/SUB/GO.TXT", "g");
  RemoveDirectoryContents("K");
  EXPECT_TRUE(Exists("K/SUB/KEEP.K~K"));
  EXPECT_FALSE(Exists("K/SUB/GO.TXT"));
}

TEST_F(DirmanTest, WorkDirectoryIsMadeAndRemovedAtShutdown) {
  std::string work = MakeWorkDirectory();
  std::string host;
  ASSERT_EQ(platform::DosToHostPath(work, &host), 0);
  EXPECT_TRUE(fs::is_directory(host));
  EXPECT_NE(work.find("K$$"), std::string::npos);
  // Write takes names relative to dir_, so the leading part and its slash are cut off. This needs
  // the work directory to lie below dir_.
  Write(host.substr(dir_.size() + 1) + "/F", "x");
  RemoveWorkDirectory();
  EXPECT_FALSE(fs::exists(host));
}

TEST_F(DirmanTest, EveryWorkDirectoryOfARunIsRemoved) {
  std::string first = MakeWorkDirectory();
  std::string second = MakeWorkDirectory();
  // The first directory still exists when the second is made, so the names must differ.
  ASSERT_NE(first, second);
  std::string host1, host2;
  ASSERT_EQ(platform::DosToHostPath(first, &host1), 0);
  ASSERT_EQ(platform::DosToHostPath(second, &host2), 0);
  ASSERT_TRUE(fs::is_directory(host1));
  ASSERT_TRUE(fs::is_directory(host2));
  Write(host1.substr(dir_.size() + 1) + "/F", "x");
  RemoveWorkDirectory();
  EXPECT_FALSE(fs::exists(host1));
  EXPECT_FALSE(fs::exists(host2));
  EXPECT_EQ(Cwd(), dir_);
}

TEST_F(DirmanTest, AWorkDirectoryGoneAlreadyCountsAsRemoved) {
  std::string first = MakeWorkDirectory();
  std::string second = MakeWorkDirectory();
  std::string host1, host2;
  ASSERT_EQ(platform::DosToHostPath(first, &host1), 0);
  ASSERT_EQ(platform::DosToHostPath(second, &host2), 0);
  // The second directory is removed behind the program's back; the first must still be handled
  // normally.
  fs::remove(host2);
  RemoveWorkDirectory();  // entering the missing one would end the run with 185
  EXPECT_FALSE(fs::exists(host1));
  EXPECT_EQ(krx::shell::ExitCode, 0);
  EXPECT_EQ(krx::shell::ErrorCount, 0);
  EXPECT_EQ(Cwd(), dir_);
}

TEST_F(DirmanTest, AskCreateDirectoryRemembersNever) {
  // The key is queued before the question is asked. E answers never, so the second call returns
  // false without a question.
  krx::shell::StuffKey('E');
  EXPECT_FALSE(AskCreateDirectory("NEW"));
  EXPECT_NE(Screen().find("Create directory NEW ?"), std::string::npos);
  EXPECT_FALSE(AskCreateDirectory("NEW2"));  // not asked again
  EXPECT_FALSE(Exists("NEW2"));
  // Never would hold for the rest of the run, so the mode is set back before always is tried.
  SetCreateMode(CREATE_ASK);
  krx::shell::StuffKey('A');
  EXPECT_TRUE(AskCreateDirectory("NEW3"));
  // No key is queued for this call: the earlier A has to answer it.
  EXPECT_TRUE(AskCreateDirectory("NEW4"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/NEW4"));
}

using DirmanDeathTest = DirmanTest;

// Each statement runs in a child process, so the fatal exit does not end the test program. The pop
// meets an empty stack, which is an integrity failure with code 255.
TEST_F(DirmanDeathTest, Failures) {
  EXPECT_EXIT(ChangeDirectory("NOWHERE"), ::testing::ExitedWithCode(185), "");
  EXPECT_EXIT(PopDirectory(), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace krx::services
