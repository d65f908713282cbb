/*
 * Tests of host name lookup, owned files and DOS times against a real directory. The fixture makes
 * a fresh scratch directory current, so its tests can use bare relative names, and results are
 * checked through plain file calls rather than the code under test. The time test touches no files
 * and stands outside the fixture.
 */
#include "crypt/hostfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "platform/scratch_dir.h"

namespace krx::crypt {
namespace {

namespace fs = std::filesystem;

class HostFs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kcrypt-host");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, so later relative names still resolve.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
  fs::path old_;
};

TEST_F(HostFs, ResolvesDosNamesIgnoringCase) {
  fs::create_directory("Data");
  WriteFile("Data/arc.krx", "");
  // Two names that differ only in case need a case-sensitive host file system.
  WriteFile("Data/ARC.KRE", "");
  WriteFile("Data/Arc.kre", "");
  const struct {
    const char* dos;
    std::string host;
  } cases[] = {
      {"DATA\\ARC.KRX", "Data/arc.krx"},
      {"DATA/ARC.KRE", "Data/ARC.KRE"},  // the exact spelling wins
      {"C:DATA\\NEW.KRE", "Data/NEW.KRE"},
      {"c:.\\DATA\\..\\DATA\\ARC.KRX", "./Data/../Data/arc.krx"},
      {"NODIR\\X.KRX", "NODIR/X.KRX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dos);
    std::string host;
    ASSERT_TRUE(ResolveDosName(c.dos, host));
    EXPECT_EQ(host, c.host);
  }
  std::string host;
  // Upper-casing the scratch path makes the lookup match an absolute name from the root down.
  ASSERT_TRUE(ResolveDosName("C:" + UpperCase(dir_) + "\\DATA\\ARC.KRX", host));
  EXPECT_EQ(host, dir_ + "/Data/arc.krx");
  EXPECT_FALSE(ResolveDosName("A:\\ARC.KRX", host));
}

TEST_F(HostFs, NamedFileReplacesAStaleOneWithoutFollowingIt) {
  WriteFile("victim", "keep");
  // A plain open for writing would follow this link and truncate victim.
  ASSERT_EQ(symlink("victim", "K$~TEMP1.TMP"), 0);
  {
    OwnedFile f;
    ASSERT_TRUE(f.CreateNamed("K$~TEMP1.TMP"));
    ASSERT_EQ(write(f.Fd(), "x", 1), 1);
    struct stat st;
    // lstat looks at the name itself, where stat would follow a link left in place.
    ASSERT_EQ(lstat("K$~TEMP1.TMP", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Leaving the block ran the destructor, which removes the file.
  EXPECT_FALSE(fs::exists("K$~TEMP1.TMP"));
  EXPECT_EQ(ReadFile("victim"), "keep");
}

TEST_F(HostFs, RemoveLeavesAFileThatIsNoLongerOurs) {
  OwnedFile f;
  ASSERT_TRUE(f.CreateNamed("K$~TEMP2.TMP"));
  // Another run took the name over meanwhile.
  ASSERT_EQ(unlink("K$~TEMP2.TMP"), 0);
  WriteFile("K$~TEMP2.TMP", "theirs");
  f.Remove();
  EXPECT_EQ(ReadFile("K$~TEMP2.TMP"), "theirs");
}

TEST_F(HostFs, CommitTakesTheOldModeAndTheGivenTime) {
  WriteFile("OUT.KRE", "old");
  // 0640 differs from the 0600 of a fresh work file, so the check below shows where the mode came
  // from.
  ASSERT_EQ(chmod("OUT.KRE", 0640), 0);
  OwnedFile f;
  ASSERT_TRUE(f.CreateBeside("OUT.KRE"));
  EXPECT_EQ(fs::path(f.Path()).filename().string().substr(0, 3), "K$$");
  ASSERT_EQ(write(f.Fd(), "new", 3), 3);
  ASSERT_TRUE(f.CommitTo("OUT.KRE", 1000000000));
  EXPECT_EQ(ReadFile("OUT.KRE"), "new");
  struct stat st;
  ASSERT_EQ(stat("OUT.KRE", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // A single entry means that the K$$ name was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

TEST(DosFileTime, KeepsEvenSecondsFrom1980) {
  EXPECT_EQ(DosFileTime(1000000001), 1000000000);
  EXPECT_EQ(DosFileTime(1000000000), 1000000000);
  // Time 0 lies in 1970, so it is raised to 1 January 1980; tm_year counts from 1900.
  const time_t early = DosFileTime(0);
  struct tm t;
  ASSERT_NE(localtime_r(&early, &t), nullptr);
  EXPECT_EQ(t.tm_year, 80);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 1);
}

}  // namespace
}  // namespace krx::crypt
