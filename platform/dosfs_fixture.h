#pragma once
// Test support for the DOS view: a fixture whose scratch directory is the
// current one, with helpers that make and read host files and list what a
// search finds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/scratch_fixture.h"

namespace krx::platform {

// Each test works in a fresh scratch directory that is also the current one.
class DosFsTest : public ScratchDirTest {
 protected:
  DosFsTest() : ScratchDirTest("dosfs") {}
  void SetUp() override {
    ClearFaults();
    ScratchDirTest::SetUp();
  }
  void TearDown() override {
    SetCriticalErrorHandler(nullptr);
    ClearFaults();
    ScratchDirTest::TearDown();
  }

  std::string Host(const std::string& rel) const { return scratch_ + "/" + rel; }

  void WriteHost(const std::string& rel, const std::string& text = "x") {
    std::ofstream(Host(rel), std::ios::binary) << text;
  }
  void MakeHostDir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0755), 0); }
  bool HostExists(const std::string& rel) const {
    struct stat st;
    return lstat(Host(rel).c_str(), &st) == 0;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names (as DOS shows them) that a search finds, in order.
  std::vector<std::string> Find(const std::string& pattern, unsigned mask) {
    std::vector<std::string> names;
    DosFindData data;
    for (int err = DosFindFirst(pattern, mask, &data); err == DOSERR_NONE; err = DosFindNext(&data))
      names.push_back(data.name);
    return names;
  }

};

using Names = std::vector<std::string>;

// Reads a whole file through the DOS view ("" when it does not open).
inline std::string ReadDos(const std::string& dosPath) {
  DosHandle h;
  if (DosOpen(dosPath, DOS_ACCESS_READ, &h) != DOSERR_NONE) return "";
  char buf[64];
  uint32_t got = 0;
  std::string text;
  while (DosRead(h, buf, sizeof buf, &got) == DOSERR_NONE && got > 0) text.append(buf, got);
  DosClose(h);
  return text;
}

}  // namespace krx::platform
