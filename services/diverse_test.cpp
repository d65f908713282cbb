/*
 * Tests the helpers for names, text, ticks and file search, and with them the move list and
 * archive-bit queues from movelist.h. The conversions, text edits and timer need no files and run
 * as plain tests. The others use MoveListTest, which empties the queues through InitMoveLists
 * after the base fixture is set up. Queued work is checked both by its effect on real files and by
 * the counts left in the queues.
 */
#include "services/diverse.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/clock.h"
#include "services/movelist.h"
#include "services/test_fixture.h"

namespace krx::services {
namespace {

TEST(NameFields, Conversions) {
  const struct {
    const char* path;
    const char* field;
    const char* shortName;
    const char* display;
  } cases[] = {
      {"C:\\DIR\\README.TXT", "README  TXT", "README.TXT", "README   TXT"},
      {"K$~BAN.GIF", "K$~BAN  GIF", "K$~BAN.GIF", "K$~BAN   GIF"},
      {"DIR/MAKEFILE", "MAKEFILE   ", "MAKEFILE", "MAKEFILE    "},
      {"A.B", "A       B  ", "A.B", "A        B  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The length is given explicitly so that trailing blanks of the field are compared too.
    std::string field(ToNameField(c.path), NAME_FIELD_BYTES);
    EXPECT_EQ(field, c.field);
    // Starts from the expected field, not the computed one, so a fault in one conversion does not
    // hide in the other.
    EXPECT_STREQ(FromNameField(c.field), c.shortName);
    EXPECT_STREQ(NameFieldDisplay(c.field), c.display);
  }
}

TEST(TextEdits, ReplaceAllStartsAgainAfterEachReplacement) {
  std::string s = "A\\..\\..\\B";
  ReplaceAll(s, "..\\", "\\");
  EXPECT_EQ(s, "A\\\\\\B");
  ReplaceAll(s, ".\\", "\\");
  // Three backslashes become two and then one, because the search starts again at the beginning
  // after each replacement.
  ReplaceAll(s, "\\\\", "\\");
  EXPECT_EQ(s, "A\\B");
  std::string t = "abc   ";
  TrimTrailingBlanks(t);
  EXPECT_EQ(t, "abc");
  char u[] = "x  ";
  TrimTrailingBlanks(u);
  EXPECT_STREQ(u, "x");
}

TEST(Timer, ElapsedAtMostOncePerTick) {
  platform::SetFixedTicks(1000);
  // A wait of 0 ticks is met by any difference, so this call succeeds and moves the stamp.
  TimeElapsed(0);  // sets the stamp to 1000
  EXPECT_EQ(TimeElapsed(1), 0);
  EXPECT_EQ(TimeElapsed(1), 0);
  platform::SetFixedTicks(1001);
  EXPECT_EQ(TimeElapsed(1), 1);
  // The success just before moved the stamp to 1001, so the same tick does not count twice.
  EXPECT_EQ(TimeElapsed(1), 0);
  platform::SetFixedTicks(1003);
  EXPECT_EQ(TimeElapsed(2), 1);
  platform::SetFixedTicks(10);  // after midnight: absolute difference
  // The stamp is 1003 and the tick 10, a difference of 993.
  EXPECT_EQ(TimeElapsed(2), 1);
  // Lifts the fixed tick value, so later tests are not tied to it.
  platform::SetFixedTicks(std::nullopt);
}

class MoveListTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    InitMoveLists();
  }
};

TEST_F(MoveListTest, MovedFilesAreDeletedLastQueuedFirst) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) Write(n, n);
  // A read-only file must be deleted like the others.
  chmod((dir_ + "/B.TXT").c_str(), 0444);
  QueueMovedFile("A.TXT");
  QueueMovedFile("B.TXT");
  QueueMovedFile("C.TXT");
  QueueMovedFile("GONE.TXT");  // removed by someone else: no message
  EXPECT_EQ(MovedFileCount(), 4);
  // The counter runs on across tests, so just its growth is compared.
  unsigned before = platform::FaultCallCount(platform::FaultKind::Delete);
  DeleteMovedFiles();
  // Four names are queued but three deletes are made: the missing file never reaches the delete
  // call.
  EXPECT_EQ(platform::FaultCallCount(platform::FaultKind::Delete) - before, 3u);
  EXPECT_FALSE(Exists("A.TXT"));
  EXPECT_FALSE(Exists("B.TXT"));
  EXPECT_FALSE(Exists("C.TXT"));
  EXPECT_EQ(MovedFileCount(), 0);
  EXPECT_EQ(krx::shell::ErrorCount, 0);
}

TEST_F(MoveListTest, OrderOfDeletion) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) Write(n, n);
  QueueMovedFile("A.TXT");
  QueueMovedFile("B.TXT");
  QueueMovedFile("C.TXT");
  // The second delete fails: C went first, so B is the one left.
  platform::ArmFault(platform::FaultKind::Delete, 2, EACCES);
  DeleteMovedFiles();
  EXPECT_FALSE(Exists("C.TXT"));
  // The failed file stays on disk, yet the remaining deletion is still carried out and the queue
  // ends empty. The failure shows up as exit code 55.
  EXPECT_TRUE(Exists("B.TXT"));
  EXPECT_FALSE(Exists("A.TXT"));
  EXPECT_EQ(krx::shell::ExitCode, 55);
  EXPECT_EQ(MovedFileCount(), 0);
}

TEST_F(MoveListTest, ArchiveBitsAreClearedAndDiscardTouchesNothing) {
  Write("A.TXT", "a");
  unsigned attributes = 0;
  ASSERT_EQ(platform::DosGetAttributes("A.TXT", &attributes), 0);
  // The new file must carry the archive bit at the start, or the later check would prove nothing.
  ASSERT_TRUE(attributes & platform::DOS_ATTR_ARCHIVE);
  QueueArchiveBitReset("A.TXT");
  // A queued file that does not exist must not stop the reset; the count still falls to 0.
  QueueArchiveBitReset("GONE.TXT");
  ResetArchiveBits();
  ASSERT_EQ(platform::DosGetAttributes("A.TXT", &attributes), 0);
  EXPECT_FALSE(attributes & platform::DOS_ATTR_ARCHIVE);
  EXPECT_EQ(ArchiveBitResetCount(), 0);

  Write("B.TXT", "b");
  QueueMovedFile("B.TXT");
  QueueArchiveBitReset("B.TXT");
  // Discarding empties the queues without acting on them, so B.TXT survives.
  DiscardMovedFiles();
  DiscardArchiveBitResets();
  EXPECT_TRUE(Exists("B.TXT"));
  EXPECT_EQ(MovedFileCount() + ArchiveBitResetCount(), 0);
}

TEST_F(MoveListTest, LocateFileLooksInPathAndTheProgramDirectory) {
  std::filesystem::create_directories(dir_ + "/BIN");
  std::filesystem::create_directories(dir_ + "/PROG");
  Write("BIN/SCRIPT.KSC", "x");
  Write("PROG/MENU.TXT", "y");
  Write("HERE.TXT", "z");
  // PATH belongs to the whole test process, so its value is kept and set again at the end.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir_ + "/BIN").c_str(), 1);
  krx::shell::ProgramDirectory = platform::HostToDosPath(dir_ + "/PROG");
  // A file in the current directory comes back under the name given, without a directory in front.
  EXPECT_STREQ(LocateFile("HERE.TXT"), "HERE.TXT");
  ASSERT_NE(LocateFile("SCRIPT.KSC"), nullptr);
  // Looks for the tail of the path alone, since the front depends on where dir_ lies.
  EXPECT_NE(std::string(LocateFile("SCRIPT.KSC")).find("BIN\\SCRIPT.KSC"), std::string::npos);
  ASSERT_NE(LocateFile("MENU.TXT"), nullptr);
  EXPECT_NE(std::string(LocateFile("MENU.TXT")).find("PROG\\MENU.TXT"), std::string::npos);
  EXPECT_EQ(LocateFile("NONE.TXT"), nullptr);
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace krx::services
