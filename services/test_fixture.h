/*
 * Gives each test fresh memory and a file area of its own, and undoes both afterwards. SetUp
 * clears the process-wide state an earlier test may have left and ends in StartMemory, which a
 * test can call again to start over on other machine values. TearDown shuts virtual memory down
 * before the pool it draws on, and removes the directory last.
 */
#pragma once
// Test fixture of the services: a scratch directory as the current
// directory, the settings at their defaults with the temporary files there,
// a simulated machine, the memory pool and virtual memory started.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/console.h"
#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/memdrv.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/mem.h"
#include "services/spawn.h"
#include "services/vmem.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace krx::services {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxsvc");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // An inherited KRX_VMEM would change the page map size that VmInit picks; without it the map
    // starts at 8192 entries.
    unsetenv("KRX_VMEM");
    unsetenv("COMSPEC");
    platform::ClearFaults();
    krx::shell::SetConfigDefaults(krx::shell::Config);
    // Must be set before StartMemory, because VmInit ends in a fatal error when the temporary
    // directory does not exist.
    krx::shell::Config.tempPath = ".";
    krx::shell::Config.logFile = "C:\\*";
    krx::shell::ResetMessageState();
    krx::shell::ResetExitState();
    krx::shell::ResetBreakState();
    krx::shell::ResetScreenState();
    platform::ConTestAttach(200, 60);
    krx::shell::InstallErrorHandlers();
    ResetDirectoryState();
    ResetSpawnState();
    StartMemory(machine_, limits_);
  }

  void TearDown() override {
    FileCloseAll();
    VmShutdown();
    MemoryRelease();
    platform::ClearFaults();
    platform::ConTestDetach();
    // Without this step the process would stand in a deleted directory, where the next SetUp could
    // not read its current path.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // Restarts memory and virtual memory on another simulated machine.
  void StartMemory(const platform::MemdrvMachine& machine, const MemoryLimits& limits) {
    // Virtual memory gives its frames and pool pages back here, so it has to stop before the pool
    // is released.
    VmShutdown();
    MemoryRelease();
    platform::SetMemdrvMachine(machine);
    SetMemoryLimits(limits);
    MemoryStart();
    VmInit();
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string; Exists tells the two apart.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
  std::string Screen() { return platform::ConTestScreenText(); }

  static std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // Seed 1 becomes 1103527590, whose bits 16 to 23 make the first byte 0xC6. Equal arguments
      // give equal bytes.
      seed = seed * 1103515245u + 12345u;
      s[i] = static_cast<char>(seed >> 16);
    }
    return s;
  }

  std::string dir_;
  std::filesystem::path old_;
  platform::MemdrvMachine machine_;
  MemoryLimits limits_;
};

}  // namespace krx::services
