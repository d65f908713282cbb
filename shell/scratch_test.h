/*
 * Gives each test its own directory and points ProgramDirectory and ProgramPath at it, so the code
 * under test works on throwaway files. WriteProgram and ProgramRecord store and read back the
 * settings record in the file's tail, while the remaining helpers access files by host path.
 */
#pragma once
// Test fixture: a scratch directory as the current directory, holding a fake
// program file "KX" with a stamped settings record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "base/config.h"
#include "base/inifile.h"
#include "platform/scratch_dir.h"

namespace krx::shell {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxshell");
    // A fatal assertion returns from SetUp at once, so the current directory is not changed when
    // no scratch directory exists.
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ProgramDirectory = NormalisePath(platform::HostToDosPath(dir_));
    ProgramPath = ProgramDirectory + "\\KX";
    unsetenv("KRX_NOINI");
    platform::ClearFaults();
  }
  void TearDown() override {
    // Finishes with the open INI while its directory still exists; the current directory is then
    // left before it is deleted.
    IniSave();
    platform::ClearFaults();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // A program file of some bytes followed by the record (scrambled).
  void WriteProgram(const ConfigRecord& record) {
    std::array<std::uint8_t, CONFIG_RECORD_SIZE> b{};
    ASSERT_TRUE(EncodeConfigRecord(record, b));
    // The same call scrambles here and unscrambles in ProgramRecord, so applying it twice must
    // restore the bytes.
    ScrambleRecord(b);
    std::string bytes(1000, 'I');
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    Write("KX", bytes);
  }
  ConfigRecord ProgramRecord() {
    std::string bytes = Read("KX");
    std::array<std::uint8_t, CONFIG_RECORD_SIZE> b{};
    // Takes the last CONFIG_RECORD_SIZE bytes, so the file must be at least that long.
    std::copy(bytes.end() - CONFIG_RECORD_SIZE, bytes.end(), b.begin());
    ScrambleRecord(b);
    ConfigRecord r;
    EXPECT_TRUE(DecodeConfigRecord(b, r));
    return r;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }

  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace krx::shell
