/*
 * Checks the life of owned work files against a real file system: creation over a stale name,
 * removal and commit. Each test runs inside a fresh scratch directory made current, so plain
 * relative names stay within it. The tests write through the owned handle and then look at the
 * directory with the standard library, from outside the class.
 */
#include "crypt/workfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/scratch_dir.h"

namespace krx::crypt {
namespace {

namespace fs = std::filesystem;

class WorkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kcrypt-host");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out first: the directory about to be deleted is still the current one.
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
  static bool Put(const OwnedFile& f, std::string_view text) {
    return WriteAt(f.Handle(), 0,
                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  std::string dir_;
  fs::path old_;
};

TEST_F(WorkFile, NamedFileReplacesAStaleOneWithoutFollowingIt) {
  WriteFile("victim", "keep");
  fs::create_symlink("victim", "K$~TEMP1.TMP");
  {
    OwnedFile f;
    ASSERT_TRUE(f.CreateNamed("K$~TEMP1.TMP"));
    ASSERT_TRUE(Put(f, "x"));
    // symlink_status looks at the name itself; status would follow a surviving link to victim and
    // report a regular file too.
    const fs::file_status st = fs::symlink_status("K$~TEMP1.TMP");
    EXPECT_TRUE(fs::is_regular_file(st));
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists("K$~TEMP1.TMP"));
  EXPECT_EQ(ReadFile("victim"), "keep");
}

TEST_F(WorkFile, RemoveLeavesAFileThatIsNoLongerOurs) {
  OwnedFile f;
  ASSERT_TRUE(f.CreateNamed("K$~TEMP2.TMP"));
  // Another run took the name over meanwhile.
  ASSERT_TRUE(fs::remove("K$~TEMP2.TMP"));
  // Same name, different file: deleting by name alone would lose it.
  WriteFile("K$~TEMP2.TMP", "theirs");
  f.Remove();
  EXPECT_EQ(ReadFile("K$~TEMP2.TMP"), "theirs");
}

TEST_F(WorkFile, CommitTakesTheOldModeAndTheGivenTime) {
  WriteFile("OUT.KRE", "old");
  // Differs from the owner-only mode of a work file, so the check below shows whose mode won.
  fs::permissions("OUT.KRE", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  OwnedFile f;
  ASSERT_TRUE(f.CreateBeside("OUT.KRE"));
  EXPECT_EQ(fs::path(f.Path()).filename().string().substr(0, 3), "K$$");
  ASSERT_TRUE(Put(f, "new"));
  // DOS times count in steps of two seconds; an even value comes back unchanged, so the exact
  // comparison below can hold.
  ASSERT_TRUE(f.CommitTo("OUT.KRE", platform::HostTimeToDosDateTime(1000000000)));
  EXPECT_EQ(ReadFile("OUT.KRE"), "new");
  EXPECT_EQ(fs::status("OUT.KRE").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time("OUT.KRE")).time_since_epoch());
  EXPECT_EQ(mtime.count(), 1000000000);
  // One entry left means the K$$ name went away with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace krx::crypt
