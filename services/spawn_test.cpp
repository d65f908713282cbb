/*
 * Runs real child processes through the spawn layer and judges them by what they leave behind: the
 * result word, the error number, the name of the last swap file, and files written in the scratch
 * directory. The programs are small shell scripts given DOS names such as PROG.COM, so their exit
 * codes tell which file was picked. Settings like the swap location list, the EMS switch, PATH and
 * COMSPEC are process-wide, so tests set them just before spawning and rely on the fixture to
 * start from a known state.
 */
#include "services/spawn.h"

#include <sys/stat.h>

#include "platform/spawn.h"
#include "services/test_fixture.h"

namespace krx::services {
namespace {

namespace fs = std::filesystem;

// The base SetUp runs first because it calls ResetSpawnState, so the EMS and location settings
// made here come after that reset. PATH is narrowed to the host's standard directories, where the
// scripts still find ls, cat and touch, and is put back afterwards because the environment
// outlives the test.
class SpawnTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/usr/bin:/bin", 1);
    SetEmsNotAllowed(true);
    SetSwapLocationList(nullptr);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    ServicesTest::TearDown();
  }
  // The execute bits matter: ChildResultWord shows that a file found without them gives
  // SPAWN_EACCES instead of running.
  void Script(const std::string& name, const std::string& body) {
    Write(name, "#!/bin/sh\n" + body + "\n");
    chmod((dir_ + "/" + name).c_str(), 0755);
  }
  std::vector<std::string> Argv(const std::string& name) { return {name}; }
  std::string oldPath_;
};

// With both files present the bare name yields 3, the .COM script, and only an explicit extension
// reaches the .EXE. TOOL has neither, so the search ends at the lower-case host file "tool".
TEST_F(SpawnTest, ComIsFoundBeforeExeThenTheBareHostName) {
  Script("PROG.COM", "exit 3");
  Script("PROG.EXE", "exit 4");
  Script("tool", "exit 5");
  EXPECT_EQ(SwapSpawnPath("PROG", Argv("PROG"), nullptr), 3);
  EXPECT_EQ(SwapSpawnPath("PROG.EXE", Argv("PROG"), nullptr), 4);
  EXPECT_EQ(SwapSpawnPath("TOOL", Argv("TOOL"), nullptr), 5);
  EXPECT_EQ(SwapSpawnPath("NONE", Argv("NONE"), nullptr), -1);
  EXPECT_EQ(SpawnError(), SPAWN_ENOENT);
}

TEST_F(SpawnTest, PathElementsOf67CharactersAreSkipped) {
  // 67 characters in DOS form: 8.3 components, so no alias shortens them.
  std::string longDir = dir_;
  // Seven components of nine characters, slash included, add 63, and the scratch path in front
  // takes the total past 67. The assertion below checks this on the DOS form, which is the one
  // that counts.
  for (int i = 0; i < 7; ++i) longDir += "/DIRECTRY";
  fs::create_directories(longDir);
  ASSERT_GE(platform::HostToDosPath(longDir).size(), 67u);
  fs::create_directory(dir_ + "/S");
  // Write puts dir_ and a slash in front of the name, so both are cut off here.
  Write(longDir.substr(dir_.size() + 1) + "/LONG.COM", "#!/bin/sh\nexit 6\n");
  chmod((longDir + "/LONG.COM").c_str(), 0755);
  Script("S/SHORT.COM", "exit 7");
  // The long element comes first, so the 7 from SHORT also shows that a skipped element does not
  // end the search.
  setenv("PATH", (longDir + ":" + dir_ + "/S").c_str(), 1);
  EXPECT_EQ(SwapSpawnPath("SHORT", Argv("SHORT"), nullptr), 7);
  EXPECT_EQ(SwapSpawnPath("LONG", Argv("LONG"), nullptr), -1);
  EXPECT_EQ(SpawnError(), SPAWN_ENOENT);
  // A name with a directory part is not searched along PATH.
  EXPECT_EQ(SwapSpawnPath("C:SHORT", Argv("SHORT"), nullptr), -1);
}

TEST_F(SpawnTest, CommandLineLimit) {
  std::string head = "ECHO ";
  // "ECHO " has 5 characters and " > A.TXT" has 8, so 108 x's bring the line to exactly 121. The
  // second line has 109 x's, 122 in all, and must be refused before its redirection creates B.TXT.
  std::string fits = head + std::string(121 - head.size() - 8, 'x') + " > A.TXT";
  ASSERT_EQ(fits.size(), 121u);
  EXPECT_EQ(SwapSystem(fits.c_str()), 0);
  EXPECT_TRUE(Exists("A.TXT"));
  std::string tooLong = head + std::string(122 - head.size() - 8, 'x') + " > B.TXT";
  EXPECT_EQ(SwapSystem(tooLong.c_str()), -1);
  EXPECT_EQ(SpawnError(), SPAWN_E2BIG);
  EXPECT_FALSE(Exists("B.TXT"));
}

TEST_F(SpawnTest, EnvironmentLimit) {
  Script("OK.COM", "exit 0");
  // 33 texts of 1000 characters are refused and 32 are accepted, so the limit lies between about
  // 33,000 and 32,000 bytes. Names repeat after 26 entries, which means that repeated names count
  // towards the size as well.
  std::vector<std::string> env(33, std::string(1000, 'V'));
  for (size_t i = 0; i < env.size(); ++i) env[i][0] = static_cast<char>('A' + i % 26), env[i][1] = '=';
  EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), &env), -1);
  EXPECT_EQ(SpawnError(), SPAWN_E2BIG);
  env.resize(32);
  EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), &env), 0);
}

TEST_F(SpawnTest, SwapFilesAreNumberedOnAndDeletedAfterEachChild) {
  // The child lists the directory into seen.txt, which records whether the swap file exists while
  // the child is running.
  Script("LS.COM", "ls > seen.txt");
  std::string here = ".";
  SetSwapLocationList(&here);
  EXPECT_EQ(SwapSpawn("LS.COM", Argv("LS"), nullptr), 0);
  EXPECT_NE(LastSwapFileName().find("K$$SWP2"), std::string::npos) << LastSwapFileName();
  EXPECT_NE(Read("seen.txt").find("K$$SWP2"), std::string::npos);  // there while the child ran
  EXPECT_FALSE(Exists("K$$SWP2"));
  EXPECT_EQ(SwapSpawn("LS.COM", Argv("LS"), nullptr), 0);
  EXPECT_NE(LastSwapFileName().find("K$$SWP3"), std::string::npos);
  EXPECT_FALSE(Exists("K$$SWP3"));
  // A number whose file exists is passed over.
  Write("K$$SWP4", "");
  EXPECT_EQ(SwapSpawn("LS.COM", Argv("LS"), nullptr), 0);
  EXPECT_NE(LastSwapFileName().find("K$$SWP5"), std::string::npos);
}

TEST_F(SpawnTest, FreeEmsPagesTakeTheImageInsteadOfAFile) {
  platform::MemdrvMachine m;
  m.emsFreePages = 200;
  MemoryLimits l;
  l.emsPages = 100;  // the pool leaves 100 pages for spawns
  // A new machine and new limits take effect only through a restart of memory, which StartMemory
  // performs.
  StartMemory(m, l);
  SetEmsNotAllowed(false);
  Script("OK.COM", "exit 0");
  std::string here = ".";
  // A usable disk location is given as well, so the absence of a swap file name shows that EMS is
  // preferred and not merely the last resort.
  SetSwapLocationList(&here);
  EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), nullptr), 0);
  EXPECT_EQ(LastSwapFileName(), "");
  EXPECT_EQ(platform::EmsFreePages(), 100);  // given back after the child
  // Not allowed: the disk, even with EMS free.
  SetEmsNotAllowed(true);
  EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), nullptr), 0);
  EXPECT_NE(LastSwapFileName(), "");
}

TEST_F(SpawnTest, SwapLocationListElements) {
  Script("OK.COM", "exit 0");
  std::string cwd = platform::HostToDosPath(dir_);  // C:\TMP\...
  fs::create_directory(dir_ + "/SWAPS");
  const struct {
    std::string list;
    std::string directory;  // where the swap file goes
  } cases[] = {
      {"C:", cwd + "\\"},                        // a bare drive: its current directory
      {"SWAPS", "c:SWAPS\\"},                      // the current drive put in front
      {"C:\\NONE;" + cwd + "\\SWAPS", cwd + "\\SWAPS\\"},  // a missing one is passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    SetSwapLocationList(&c.list);
    EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), nullptr), 0);
    std::string name = LastSwapFileName();
    // Cutting the name at "K$$SWP" compares the whole directory part, its trailing backslash
    // included, whatever number the file got.
    EXPECT_EQ(name.substr(0, name.find("K$$SWP")), c.directory);
  }
  // A failing space query passes the element over too.
  std::string list = "C:;" + cwd + "\\SWAPS";
  SetSwapLocationList(&list);
  // The fault hits the first free-space query, the one for "C:", so the second element has to take
  // the swap file.
  platform::ArmFault(platform::FaultKind::DiskFree, 1, EIO);
  EXPECT_EQ(SwapSpawn("OK.COM", Argv("OK"), nullptr), 0);
  // The 7 is the length of "\SWAPS\".
  EXPECT_EQ(LastSwapFileName().substr(0, cwd.size() + 7), cwd + "\\SWAPS\\");
}

// The script's only effect is the file "ran", so its absence proves that the child was never
// started, which the -1 alone would not.
TEST_F(SpawnTest, NoRoomForTheSwapFileMeansTheChildIsNotStarted) {
  Script("MARK.COM", "touch ran");
  // The trailing semicolon must not be taken as the current directory, or the spawn would succeed.
  std::string list = "C:\\NO\\SUCH;";
  SetSwapLocationList(&list);
  EXPECT_EQ(SwapSpawn("MARK.COM", Argv("MARK"), nullptr), -1);
  EXPECT_EQ(SpawnError(), SPAWN_EACCES);
  EXPECT_FALSE(Exists("ran"));
  std::string empty;
  SetSwapLocationList(&empty);
  EXPECT_EQ(SwapSpawn("MARK.COM", Argv("MARK"), nullptr), -1);
}

// The steps build on each other: OUT.TXT from the first ECHO feeds TYPE, COPY and finally CAT, so
// DEL COPY*.TXT has to remove both copies and leave OUT.TXT alone.
TEST_F(SpawnTest, InterpreterBuiltinsAndRedirection) {
  EXPECT_EQ(RunCommand("ECHO hello world > OUT.TXT"), 0);
  EXPECT_EQ(Read("OUT.TXT"), "hello world\r\n");
  EXPECT_EQ(RunCommand("TYPE OUT.TXT > COPY1.TXT"), 0);
  EXPECT_EQ(Read("COPY1.TXT"), "hello world\r\n");
  EXPECT_EQ(RunCommand("COPY OUT.TXT COPY2.TXT > NUL"), 0);
  EXPECT_EQ(Read("COPY2.TXT"), "hello world\r\n");
  EXPECT_EQ(RunCommand("DIR > LIST.TXT"), 0);
  EXPECT_NE(Read("LIST.TXT").find("COPY2.TXT"), std::string::npos);
  EXPECT_EQ(RunCommand("DEL COPY*.TXT"), 0);
  EXPECT_FALSE(Exists("COPY1.TXT"));
  EXPECT_FALSE(Exists("COPY2.TXT"));
  fs::create_directory(dir_ + "/EMPTY");
  EXPECT_EQ(RunCommand("RD EMPTY"), 0);
  EXPECT_FALSE(Exists("EMPTY"));
  // The nested interpreter accepts its command directly after /c, without a blank.
  EXPECT_EQ(RunCommand("command /cECHO nested > N.TXT"), 0);
  EXPECT_EQ(Read("N.TXT"), "nested\r\n");
  Script("CAT.COM", "cat");
  EXPECT_EQ(RunCommand("CAT < OUT.TXT > C.TXT"), 0);
  EXPECT_EQ(Read("C.TXT"), "hello world\r\n");
}

TEST_F(SpawnTest, FileNamesNeverReachAHostShell) {
  Script("ARGS.COM", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt");
  // Quotes group "a b;c" into one argument, while $( ), backquotes and the bar are ordinary
  // characters. Blanks still split, so "$(touch" and "PWNED)" arrive as two arguments, and neither
  // PWNED file may appear.
  EXPECT_EQ(RunCommand("ARGS \"a b;c\" $(touch PWNED) `touch PWNED2` x|y"), 0);
  EXPECT_EQ(Read("args.txt"), "a b;c\n$(touch\nPWNED)\n`touch\nPWNED2`\nx|y\n");
  EXPECT_FALSE(Exists("PWNED"));
  EXPECT_FALSE(Exists("PWNED2"));
}

TEST_F(SpawnTest, SwappingOffRunsWithoutASwapFile) {
  krx::shell::Config.swapping = krx::shell::CFG_OFF;
  // An unchanged counter shows that no swap file number was used up on the way without swapping.
  uint16_t counter = SwapCounter();
  EXPECT_EQ(RunCommand("ECHO x > X.TXT"), 0);
  EXPECT_TRUE(Exists("X.TXT"));
  EXPECT_EQ(SwapCounter(), counter);
}

TEST_F(SpawnTest, ComspecAnswersAndIsUsed) {
  // The fixture has unset COMSPEC, so the query answers 0 here and 1 once it names an existing
  // script.
  EXPECT_EQ(SwapSystem(nullptr), 0);
  EXPECT_EQ(SpawnError(), SPAWN_ENOENT);
  // A bar after each argument makes the borders visible: "/c|DIR *.*|" means two arguments, with
  // the command line passed whole and its wildcard unexpanded.
  Script("SHELL.COM", "printf '%s|' \"$@\" > shell.txt");
  setenv("COMSPEC", (dir_ + "/SHELL.COM").c_str(), 1);
  EXPECT_EQ(SwapSystem(nullptr), 1);
  EXPECT_EQ(SwapSystem("DIR *.*"), 0);
  EXPECT_EQ(Read("shell.txt"), "/c|DIR *.*|");
  // COMSPEC naming nothing: command.com in the current directory.
  setenv("COMSPEC", (dir_ + "/GONE.COM").c_str(), 1);
  Script("command.com", "printf '%s|' \"$@\" > command.txt");
  EXPECT_EQ(SwapSystem("VER"), 0);
  EXPECT_EQ(Read("command.txt"), "/c|VER|");
  unsetenv("COMSPEC");
}

// A normal exit gives its code in the low byte, here 9. Death by a signal gives 0x100 whatever the
// exit code would have been, so the high byte tells the two apart.
TEST_F(SpawnTest, ChildResultWord) {
  Script("EXIT9.COM", "exit 9");
  EXPECT_EQ(SwapSpawn("EXIT9.COM", Argv("EXIT9"), nullptr), 9);
  Script("KILLED.COM", "kill -TERM $$");
  EXPECT_EQ(SwapSpawn("KILLED.COM", Argv("KILLED"), nullptr), 0x100);
  Write("PLAIN.COM", "not a program");
  chmod((dir_ + "/PLAIN.COM").c_str(), 0644);
  EXPECT_EQ(SwapSpawn("PLAIN.COM", Argv("PLAIN"), nullptr), -1);
  EXPECT_EQ(SpawnError(), SPAWN_EACCES);
}

// Runs of blanks and tabs separate once, quotes can produce an empty word, and redirection signs
// become words of their own even without blanks around them, with >> kept as one. It needs no
// scratch directory, hence no fixture.
TEST(SplitCommandLine, WordsQuotesAndRedirections) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::SplitCommandLine("a  b\tc"), (V{"a", "b", "c"}));
  EXPECT_EQ(platform::SplitCommandLine("x \"a b\" \"\""), (V{"x", "a b", ""}));
  EXPECT_EQ(platform::SplitCommandLine("p<in>out>>log"), (V{"p", "<", "in", ">", "out", ">>", "log"}));
}

}  // namespace
}  // namespace krx::services
