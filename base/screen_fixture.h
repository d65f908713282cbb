#pragma once
// Test helpers for the screen, report and exit tests: a test screen,
// captured standard output and input, a scratch directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/console.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace krx::shell::testing {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a standard descriptor with a file for the object's life.
class Redirect {
 public:
  Redirect(int fd, const std::string& contents) : fd_(fd) {
    std::string name;
    int f = krx::platform::MakeScratchFile("krx-screen", &name);
    EXPECT_GE(f, 0);
    path_ = name;
    if (!contents.empty()) {
      EXPECT_EQ(write(f, contents.data(), contents.size()),
                static_cast<ssize_t>(contents.size()));
      lseek(f, 0, SEEK_SET);
    }
    saved_ = dup(fd);
    dup2(f, fd);
    close(f);
  }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
    unlink(path_.c_str());
  }
  std::string Text() const { return ReadWholeFile(path_); }

 private:
  int fd_;
  int saved_;
  std::string path_;
};

// Standard input holding `keys`, one key per line.
class KeysFrom : public Redirect {
 public:
  explicit KeysFrom(const std::string& keys) : Redirect(0, keys) {}
};

// Standard output captured in a file.
class CapturedStdout : public Redirect {
 public:
  CapturedStdout() : Redirect(1, "") {}
};

// A fresh directory that is the current one for the object's life.
class ScratchDir {
 public:
  ScratchDir() {
    char buf[PATH_MAX];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    path_ = krx::platform::MakeScratchDir("krx-scratch");
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~ScratchDir() {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    std::string cmd = "rm -rf '" + path_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  const std::string& path() const { return path_; }
  // The DOS form of a file in it, as the log and the summary take names.
  std::string Dos(const std::string& name) const { return "C:" + path_ + "/" + name; }

 private:
  std::string old_;
  std::string path_;
};

// Inside a death test: standard output goes to standard error, as a file,
// so the expected text can be matched.
inline void StdoutToStderr() {
  dup2(2, 1);
  SetOutputKind(OUTPUT_FILE);
}

class ScreenFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScreenState();
    ResetMessageState();
    ResetExitState();
    ResetHighAsciiSetting();
    SetScreenHooks(ScreenHooks{});
    platform::ConTestAttach(80, 25);
    SetVideoMode(VIDEO_COLOR);
    SetOutputLevel(LEVEL_NORMAL);
    SetOutputKind(OUTPUT_CONSOLE);
    SetLogFileName("C:\\*");
  }
  void TearDown() override {
    ResetMessageState();
    platform::ConTestDetach();
    ResetScreenState();
    ResetExitState();
  }
  // Row `row` of the test screen, trailing blanks removed.
  static std::string ScreenRow(int row) {
    std::string text = platform::ConTestScreenText();
    size_t start = 0;
    for (int r = 1; r < row; ++r) start = text.find('\n', start) + 1;
    std::string line = text.substr(start, text.find('\n', start) - start);
    return line.substr(0, line.find_last_not_of(' ') + 1);
  }
  static std::string ScreenText() { return platform::ConTestScreenText(); }
};

}  // namespace krx::shell::testing
