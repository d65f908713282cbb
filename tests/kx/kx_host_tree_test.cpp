// Linux trees through kx and back: names DOS has no room for, POSIX modes,
// exact times and symbolic links survive add, list and extract; FIFOs are
// named in a warning; with the host tags off an archive is what it was
// before they existed, byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t WHEN = 1700000001;  // an odd second: beyond the 2-second DOS time
// The archive that kx wrote for HostTagsOffWritesTheEarlierBytes's tree
// before the host tags existed (built from the commit before them).
constexpr size_t PINNED_SIZE = 460;
constexpr uint64_t PINNED_FINGERPRINT = 4484291910468308539ull;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Kind { File, Link, Fifo };

// One entry of a tree as the test makes it and expects it back.
struct Item {
  std::string name;  // relative path
  Kind kind = Kind::File;
  std::string data;  // contents, or the link's target
  mode_t mode = 0644;
  std::time_t mtime = WHEN;
};

void Make(const std::string& root, const Item& it) {
  const std::string path = root + "/" + it.name;
  fs::create_directories(fs::path(path).parent_path());
  if (it.kind == Kind::Link) {
    ASSERT_EQ(symlink(it.data.c_str(), path.c_str()), 0) << it.name;
  } else if (it.kind == Kind::Fifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << it.name;
    return;
  } else {
    WriteFile(path, it.data);
    ASSERT_EQ(chmod(path.c_str(), it.mode), 0) << it.name;
  }
  const timespec times[2] = {{it.mtime, 0}, {it.mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << it.name;
}

// What came back at root for it, compared with what was made.
void Expect(const std::string& root, const Item& it) {
  SCOPED_TRACE(it.name);
  const std::string path = root + "/" + it.name;
  struct stat st;
  if (it.kind == Kind::Fifo) {
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "a FIFO is skipped";
    return;
  }
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << "missing";
  EXPECT_EQ(st.st_mtim.tv_sec, it.mtime);
  if (it.kind == Kind::Link) {
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "not a link";
    EXPECT_EQ(fs::read_symlink(path).string(), it.data);
    return;
  }
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, it.mode);
  EXPECT_EQ(ReadFile(path), it.data);
}

class KxHostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = krx::platform::MakeScratchDir("kxhost");
    ASSERT_FALSE(dir_.empty());
    for (const char* d : {"src", "out"}) fs::create_directories(dir_ + "/" + d);
    const std::string ini = "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir_) +
                            "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir_) +
                            "\\KRXERROR.LOG\n[KRX-GENERAL-OPTIONS]\n   OPERATION = BASIC\n"
                            "   SMART-SKIPPING = OFF\n   SHOW-BANNERS = OFF\n";
    for (const char* d : {"src", "out"}) WriteFile(dir_ + "/" + d + "/TROVEK.INI", ini);
  }
  void TearDown() override { fs::remove_all(dir_); }

  KxResult Kx(const std::string& in, std::vector<std::string> args) {
    KxRun run;
    run.cwd = dir_ + "/" + in;
    run.args = std::move(args);
    run.env = {{"KRX_NOW", "2026-06-01 12:00:00"}, {"TZ", "UTC"}};
    return RunKx(run);
  }

  // Adds src (with subdirectories) to ARCH and extracts it into out.
  void RoundTrip(const std::vector<std::string>& addOptions = {}) {
    std::vector<std::string> add = {"AS", dir_ + "/ARCH"};
    add.insert(add.end(), addOptions.begin(), addOptions.end());
    add.push_back("*.*");
    add.push_back("!TROVEK.INI");
    added_ = Kx("src", add);
    ASSERT_LE(added_.exitCode, 35) << added_.out << added_.err;
    extracted_ = Kx("out", {"XSF", dir_ + "/ARCH"});
    ASSERT_EQ(extracted_.exitCode, 0) << extracted_.out << extracted_.err;
  }

  std::string dir_;
  KxResult added_, extracted_;
};

TEST_F(KxHostTree, SmallTreeComesBackWithNamesModesTimesAndLinks) {
  const std::vector<Item> items = {
      {"private.txt", Kind::File, "only mine\n", 0600},
      {"run.sh", Kind::File, "#!/bin/sh\necho hi\n", 0755},
      {"a name with spaces.txt", Kind::File, "spaces\n"},
      {"back\\slash.txt", Kind::File, "backslash\n"},
      {"semi;colon.txt", Kind::File, "semicolon\n"},
      {"quest?.txt", Kind::File, "question\n"},
      {"questA.txt", Kind::File, "not asked for\n"},
      {"AUX.c", Kind::File, "not a device\n"},
      {"CON", Kind::File, "nor this\n"},
      {"nul.txt", Kind::File, "nor this one\n"},
      {"old.txt", Kind::File, "from 1975\n", 0644, 170856000},
      {"sub/inner.txt", Kind::File, "inside\n", 0640},
      {"to-file", Kind::Link, "private.txt"},
      {"to-dir", Kind::Link, "sub"},
      {"dangling", Kind::Link, "nowhere/at/all"},
      {"fifo", Kind::Fifo, ""},
  };
  for (const Item& it : items) Make(dir_ + "/src", it);
  RoundTrip();
  const std::string said = added_.out + added_.err;
  EXPECT_TRUE(Contains(said, "skipped file fifo (a FIFO)")) << said;
  EXPECT_TRUE(Contains(said, "OLD.TXT is dated before 1980, stored as 1980")) << said;
  EXPECT_FALSE(Contains(said + extracted_.out + extracted_.err, "mapped (device)name"));

  // The listing shows the link entries with their tags, data empty.
  const KxResult listed = Kx("src", {"V", "../ARCH"});
  EXPECT_TRUE(Contains(listed.out, "[TRV:Unix Link]")) << listed.out;
  EXPECT_TRUE(Contains(listed.out, "[TRV:Unix Mode]")) << listed.out;
  EXPECT_TRUE(Contains(listed.out, "JAN-01-1980")) << listed.out;

  for (const Item& it : items) Expect(dir_ + "/out", it);
  // The link to a directory is a link, not a second copy of it.
  EXPECT_FALSE(fs::exists(dir_ + "/out/to-dir/inner.txt") && !fs::is_symlink(dir_ + "/out/to-dir"));

  // Named on the command line, existing host files win over the version
  // separator and the wildcard; a link the DOS search does not show is
  // found by its name too.
  const KxResult named = Kx("src", {"A", "../NAMED", "semi;colon.txt", "quest?.txt", "to-dir", "dangling"});
  ASSERT_EQ(named.exitCode, 0) << named.out << named.err;
  fs::create_directories(dir_ + "/named");
  WriteFile(dir_ + "/named/TROVEK.INI", ReadFile(dir_ + "/out/TROVEK.INI"));
  ASSERT_EQ(Kx("named", {"XF", "../NAMED"}).exitCode, 0);
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(dir_ + "/named"))
    if (e.path().filename() != "TROVEK.INI") got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dangling", "quest?.txt", "semi;colon.txt", "to-dir"}));
}

// A tree shaped like /usr/share/doc: packages with nested folders, links
// between them (to files, to folders, up the tree), executables, a few
// private files. It comes back equal, links and modes included.
TEST_F(KxHostTree, DocTreeRoundTripRestoresEveryFileLinkAndMode) {
  const std::string src = dir_ + "/src/doc";
  std::srand(7);
  std::vector<Item> items;
  for (int p = 0; p < 30; ++p) {
    const std::string pkg = "pkg-" + std::to_string(p) + (p % 3 == 0 ? "-Dev" : "");
    items.push_back({pkg + "/copyright", Kind::File, "Copyright " + std::to_string(p) + "\n"});
    items.push_back({pkg + "/changelog.Debian.gz", Kind::File, std::string(200 + p * 13, char('a' + p % 26))});
    for (int f = 0; f < 8; ++f) {
      const mode_t mode = f == 0 ? 0755 : f == 1 ? 0600 : f == 2 ? 0444 : 0644;
      items.push_back({pkg + "/examples/sub" + std::to_string(f % 3) + "/file " + std::to_string(f) + ".txt",
                       Kind::File, std::string(static_cast<size_t>(std::rand() % 3000), char('0' + f)), mode,
                       WHEN + f * 3});
    }
    if (p > 0) {
      items.push_back({pkg + "/README", Kind::Link, "../pkg-0/copyright"});
      if (p % 4 == 0) items.push_back({"linked-" + std::to_string(p), Kind::Link, pkg});
    }
  }
  for (const Item& it : items) Make(src, it);
  ASSERT_EQ(chmod((src + "/pkg-1").c_str(), 0700), 0);
  RoundTrip();

  const std::string diff = "diff -r --no-dereference '" + src + "' '" + dir_ + "/out/doc' >/dev/null 2>&1";
  EXPECT_EQ(std::system(diff.c_str()), 0) << "diff -r --no-dereference differs";
  // The mode listing of both trees, links included.
  auto modes = [](const std::string& root) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st;
      lstat(e.path().c_str(), &st);
      m[fs::relative(e.path(), root).string()] =
          std::to_string(st.st_mode) + (S_ISLNK(st.st_mode) ? " -> " + fs::read_symlink(e.path()).string() : "");
    }
    return m;
  };
  EXPECT_EQ(modes(src), modes(dir_ + "/out/doc"));
  for (const Item& it : items) Expect(dir_ + "/out/doc", it);
}

// Move mode deletes each link itself once the archive is written, never
// what it leads to.
TEST_F(KxHostTree, MoveModeRemovesLinksNotWhatTheyLeadTo) {
  Make(dir_, {"keep/file.txt", Kind::File, "outside the tree\n"});
  for (const Item& it : std::vector<Item>{{"a.txt", Kind::File, "a\n"},
                                         {"to-keep", Kind::Link, "../keep"},
                                         {"to-file", Kind::Link, "../keep/file.txt"},
                                         {"Long Dangling Name", Kind::Link, "none"}})
    Make(dir_ + "/src", it);
  const KxResult moved = Kx("src", {"MS", "../ARCH", "*.*", "!TROVEK.INI"});
  ASSERT_EQ(moved.exitCode, 0) << moved.out << moved.err;
  for (const char* gone : {"a.txt", "to-keep", "to-file", "Long Dangling Name"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/src/" + gone))) << gone;
  EXPECT_EQ(ReadFile(dir_ + "/keep/file.txt"), "outside the tree\n");
  const KxResult extracted = Kx("out", {"XSF", "../ARCH"});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.out << extracted.err;
  EXPECT_EQ(fs::read_symlink(dir_ + "/out/to-keep").string(), "../keep");
  EXPECT_EQ(fs::read_symlink(dir_ + "/out/Long Dangling Name").string(), "none");
}

// FNV-1a over the archive's bytes, to pin them in one number.
uint64_t Fingerprint(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// With the host tags off an archive holds what the archives before them
// held: these bytes were written by kx before the tags existed (same tree,
// same KRX_NOW and TZ). With them on, the same reader paths list the tags.
TEST_F(KxHostTree, HostTagsOffWritesTheEarlierBytes) {
  const std::vector<Item> items = {
      {"plain.txt", Kind::File, "plain text\n", 0600},
      {"Mixed Case.txt", Kind::File, "long name\n", 0755},
      {"sub/inner.txt", Kind::File, "inside\n"},
      {"to-file", Kind::Link, "plain.txt"},
  };
  for (const Item& it : items) Make(dir_ + "/src", it);
  const std::string sub = dir_ + "/src/sub";
  const timespec times[2] = {{WHEN, 0}, {WHEN, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, sub.c_str(), times, 0), 0);
  RoundTrip({"!HTAGS=OF"});
  const std::string off = ReadFile(dir_ + "/ARCH.KRX");
  EXPECT_EQ(off.size(), PINNED_SIZE);
  EXPECT_EQ(Fingerprint(off), PINNED_FINGERPRINT);
  EXPECT_FALSE(Contains(off, "TRV:Unix"));
  // Without tags the file link is stored as a copy, as before.
  EXPECT_FALSE(fs::is_symlink(dir_ + "/out/to-file"));
  EXPECT_EQ(ReadFile(dir_ + "/out/to-file"), "plain text\n");

  fs::remove(dir_ + "/ARCH.KRX");
  RoundTrip();
  const KxResult listed = Kx("src", {"VS", "../ARCH"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_TRUE(Contains(listed.out, "[TRV:Unix Mode]")) << listed.out;
  EXPECT_TRUE(Contains(listed.out, "[TRV:Unix Link]")) << listed.out;
  const KxResult dumped = Kx("src", {"\\D", "../ARCH"});
  EXPECT_EQ(dumped.exitCode, 0) << dumped.out << dumped.err;
  EXPECT_TRUE(Contains(dumped.out, "      TAG=[TRV:Unix Mode]\n")) << dumped.out;
  EXPECT_TRUE(Contains(dumped.out, "      TAG=[TRV:Unix Link]\n")) << dumped.out;
  const KxResult tested = Kx("src", {"T", "../ARCH"});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
}

}  // namespace
}  // namespace krx::test
