/*
 * Tests the way from an 8.3 name back to its long name, and the refusals of RenameLong, on real
 * files in a scratch directory. Files are created under host names, renamed through DOS names, and
 * then checked both through the DOS view and directly on the host.
 */
#include "platform/longname.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/dosfs.h"
#include "platform/scratch_fixture.h"

namespace krx::platform {
namespace {

class LongNameTest : public ScratchDirTest {
 protected:
  LongNameTest() : ScratchDirTest("longname") {}
  // Asks the host directly with the exact spelling, so the DOS view's name matching cannot hide a
  // rename that did not happen.
  bool Exists(const std::string& rel) {
    struct stat st;
    return lstat((scratch_ + "/" + rel).c_str(), &st) == 0;
  }
};

TEST_F(LongNameTest, ExtractedFileGetsItsLongNameBack) {
  // The stored 8.3 name is the alias the long name had when it was added.
  const std::string longName = "Quarterly Report 1996.doc";
  // Has the form QUA~ plus four hash characters and .DOC, itself a valid 8.3 name, so the new file
  // has no distinct long name yet.
  const std::string stored = AliasCandidate(longName);
  std::ofstream(scratch_ + "/" + stored) << "data";
  EXPECT_FALSE(HasDistinctLongName(stored));
  EXPECT_TRUE(SetLongName(stored, longName));
  EXPECT_TRUE(Exists(longName));
  EXPECT_FALSE(Exists(stored));
  EXPECT_EQ(GetShortName(longName).value_or(""), stored);
  // The old 8.3 name still finds the file, now through its alias.
  EXPECT_EQ(GetLongName(stored).value_or(""), longName);
  EXPECT_TRUE(HasDistinctLongName(stored));

  // A case-only long name keeps the plain 8.3 name.
  std::ofstream(scratch_ + "/README.TXT") << "r";
  EXPECT_TRUE(SetLongName("README.TXT", "ReadMe.txt"));
  EXPECT_EQ(GetShortName("README.TXT").value_or(""), "README.TXT");
  EXPECT_EQ(GetLongName("README.TXT").value_or(""), "ReadMe.txt");

  // A stored name that is not the new name's alias: renamed, but false.
  std::ofstream(scratch_ + "/OTHER.TXT") << "o";
  // The new alias begins with SOM~, so it cannot equal OTHER.TXT.
  EXPECT_FALSE(SetLongName("OTHER.TXT", "some other name.txt"));
  EXPECT_TRUE(Exists("some other name.txt"));
  EXPECT_FALSE(SetLongName("MISSING.TXT", "x y.txt"));
}

TEST_F(LongNameTest, RenameLongRefusesBadNames) {
  std::ofstream(scratch_ + "/A.TXT") << "a";
  std::ofstream(scratch_ + "/taken name.txt") << "t";
  std::string alias;
  // The refused calls must leave A.TXT in place, since the last rename needs it.
  EXPECT_EQ(RenameLong("A.TXT", "x/y", &alias), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(RenameLong("A.TXT", "..", &alias), DOSERR_ACCESS_DENIED);
  EXPECT_EQ(RenameLong("A.TXT", "taken name.txt", &alias), DOSERR_FILE_EXISTS);
  EXPECT_EQ(RenameLong("NONE.TXT", "new.txt", &alias), DOSERR_FILE_NOT_FOUND);
  ASSERT_EQ(RenameLong("A.TXT", "a longer name.txt", &alias), DOSERR_NONE);
  // Nothing competes for the alias, so it is the candidate for salt 0.
  EXPECT_EQ(alias, AliasCandidate("a longer name.txt"));
  EXPECT_TRUE(Exists("a longer name.txt"));
  EXPECT_TRUE(LongNamesAvailable());
  EXPECT_FALSE(GetLongName("NONE.TXT").has_value());
  EXPECT_FALSE(HasDistinctLongName("NONE.TXT"));
}

}  // namespace
}  // namespace krx::platform
