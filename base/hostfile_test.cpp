#include "base/hostfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "platform/scratch_fixture.h"

namespace krx::shell {
namespace {

namespace pf = krx::platform;

// A scratch tree that is the current directory, with PATH saved and restored.
class FindFileTest : public pf::ScratchDirTest {
 protected:
  FindFileTest() : ScratchDirTest("findfile") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    savedPath_ = pf::GetHostEnv("PATH");
    for (const char* d : {"cwd", "empty", "one", "two", "other"}) {
      ASSERT_EQ(mkdir((scratch_ + "/" + d).c_str(), 0755), 0);
    }
    ASSERT_EQ(chdir((scratch_ + "/cwd").c_str()), 0);
    pf::DosFlushDirectoryCache();
  }
  void TearDown() override {
    if (savedPath_) pf::SetHostEnv("PATH", *savedPath_);
    else pf::UnsetHostEnv("PATH");
    ScratchDirTest::TearDown();
  }
  void Write(const std::string& rel) { std::ofstream(scratch_ + "/" + rel) << "x"; }
  std::string Dir(const std::string& rel) const { return scratch_ + "/" + rel; }
  std::string Dos(const std::string& rel) const { return pf::HostToDosPath(Dir(rel)); }

  std::optional<std::string> savedPath_;
};

TEST_F(FindFileTest, PathDirectoriesInOrderWhateverTheCaseOfTheName) {
  Write("two/Trovek.Ini");
  Write("other/trovek.ini");
  pf::SetHostEnv("PATH", "::" + Dir("missing") + ":" + Dir("empty") + ":" + Dir("two") + ":" +
                             Dir("other"));
  pf::DosFlushDirectoryCache();
  EXPECT_EQ(HostFindFile("TROVEK.INI"), Dos("two/Trovek.Ini"));
  EXPECT_EQ(HostFindFile("OTHER.INI"), "");
}

TEST_F(FindFileTest, TheCurrentDirectoryComesBeforeThePath) {
  Write("cwd/TROVEK.INI");
  Write("one/TROVEK.INI");
  pf::SetHostEnv("PATH", Dir("one"));
  EXPECT_EQ(HostFindFile("TROVEK.INI"), Dos("cwd/TROVEK.INI"));
}

TEST_F(FindFileTest, AliasesAndRelativeDirectoriesAreFoundThroughTheFullLookUp) {
  // A long name is reached through its 8.3 alias, which no quick read of the
  // directory can match.
  Write("one/a long settings name.ini");
  pf::SetHostEnv("PATH", Dir("empty") + ":" + Dir("one"));
  std::string alias = Dos("one/a long settings name.ini");
  std::string aliasName = alias.substr(alias.rfind('\\') + 1);
  ASSERT_NE(aliasName.find('~'), std::string::npos);
  EXPECT_EQ(HostFindFile(aliasName), alias);
  // A relative PATH element is taken from the current directory.
  Write("other/REL.INI");
  pf::SetHostEnv("PATH", "../other");
  EXPECT_EQ(HostFindFile("REL.INI"), Dos("other/REL.INI"));
}

}  // namespace
}  // namespace krx::shell
