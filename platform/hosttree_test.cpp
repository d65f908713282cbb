/*
 * Runs HostTree on a real scratch directory whose "root" is the tree and whose sibling "outside"
 * shows whether a write escaped. The tests follow a file from creation to its stored time, plant
 * links in the way of writes, and move a tree in.
 */
#include "platform/hosttree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/scratch_dir.h"

namespace krx::platform {
namespace {

namespace fs = std::filesystem;

class HostTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir("hosttree");
    ASSERT_FALSE(dir_.empty());
    fs::create_directory(dir_ + "/root");
    fs::create_directory(dir_ + "/outside");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HostTreeTest, WritesFilesWithTheirTimesBelowTheRoot) {
  HostTree tree(dir_ + "/root");
  ASSERT_TRUE(tree.ok());
  int fd = -1;
  // Neither "a b" nor "c" exists yet; CreateFile makes both on the way.
  ASSERT_EQ(tree.CreateFile({"a b", "c", "file.txt"}, 0644, &fd), 0);
  ASSERT_EQ(HostTree::WriteAll(fd, "data", 4), 0);
  ASSERT_EQ(HostTree::CloseFile(fd, 1500000000, 250), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/root/a b/c/file.txt").c_str(), &st), 0);
  // Seconds and nanoseconds are checked apart, so the scratch file system must store times to the
  // nanosecond.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(HostTreeTest, NeverWritesThroughALink) {
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/root/dir");
  std::ofstream(dir_ + "/outside/target") << "keep";
  fs::create_symlink(dir_ + "/outside/target", dir_ + "/root/file");
  HostTree tree(dir_ + "/root");
  int fd = -1;
  // Here the link stands where a parent directory is needed, so the walk refuses it; as the last
  // component, below, a link is replaced instead.
  EXPECT_NE(tree.CreateFile({"dir", "x"}, 0644, &fd), 0);
  EXPECT_NE(tree.MakeDirectory({"dir", "sub"}), 0);
  ASSERT_EQ(tree.CreateFile({"file"}, 0644, &fd), 0);  // the link is replaced
  HostTree::WriteAll(fd, "new", 3);
  HostTree::CloseFile(fd, 1500000000, 0);
  EXPECT_FALSE(fs::is_symlink(dir_ + "/root/file"));
  std::ifstream in(dir_ + "/outside/target");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::exists(dir_ + "/outside/x"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside/sub"));
}

TEST_F(HostTreeTest, MovesPlainFilesAndLeavesLinksOut) {
  // The source lies inside the root, so the renames stay on one file system.
  const std::string from = dir_ + "/root/.private";
  fs::create_directories(from + "/d");
  std::ofstream(from + "/d/f.txt") << "moved";
  fs::create_symlink("/etc/passwd", from + "/link");
  HostTree tree(dir_ + "/root");
  std::vector<std::string> skipped;
  // A link left out is no error: the result stays 0 and only skipped tells of it.
  EXPECT_EQ(tree.MoveTreeFrom(from, &skipped), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/root/d/f.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/root/link"));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(skipped, std::vector<std::string>{"link"});
}

}  // namespace
}  // namespace krx::platform
