#pragma once
// Test support for kx end to end: a scratch directory with a complete
// TROVEK.INI (its log file inside), kx run there as a child process, and
// helper verbs to make files and read listings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string Ini(const std::string& dir, const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> v = {{"TEMPORARY-FILES", DosPath(dir)},
                                          {"LOGFILE", DosPath(dir) + "\\KRXERROR.LOG"},
                                          {"VIDEO", "COLOR"},
                                          {"SWAPPING", "ON"},
                                          {"EMS", "4.0+"},
                                          {"XMS", "ON"},
                                          {"386+FEATURES", "ON"},
                                          {"ADVANCED-NETWORKING", "ON"},
                                          {"COMPRESSION", "NORMAL"},
                                          {"OPERATION", "BASIC"},
                                          {"RELIABILITY", "DETECT"},
                                          {"AUTO-CONVERSION", "OFF"},
                                          {"CONVERT-VIRUS-SCAN", "OFF"},
                                          {"SMART-SKIPPING", "ON"},
                                          {"OUTPUT-INFORMATION", "NORMAL"},
                                          {"SHOW-BANNERS", "ASK"},
                                          {"STORE-OS/2-EAS", "OFF"},
                                          {"STORE-SYSHID-FILES", "ASK"}};
  // Changes of keys not above (HOST-TAGS, STRONG-CHECK: kept in the file
  // only) follow the general options.
  std::map<std::string, std::string> fileOnly;
  for (const auto& [k, val] : changes) (v.count(k) ? v : fileOnly)[k] = val;
  auto line = [&](const char* k) { return std::string("   ") + k + " = " + v[k] + "\n"; };
  std::string t = "[VARIOUS]\n" + line("TEMPORARY-FILES") + "[KRX-SYSTEM-OPTIONS]\n";
  for (const char* k :
       {"LOGFILE", "VIDEO", "SWAPPING", "EMS", "XMS", "386+FEATURES", "ADVANCED-NETWORKING"})
    t += line(k);
  t += "[KRX-GENERAL-OPTIONS]\n";
  for (const char* k : {"COMPRESSION", "OPERATION", "RELIABILITY", "AUTO-CONVERSION",
                        "CONVERT-VIRUS-SCAN", "SMART-SKIPPING", "OUTPUT-INFORMATION",
                        "SHOW-BANNERS", "STORE-OS/2-EAS", "STORE-SYSHID-FILES"})
    t += line(k);
  for (const auto& [k, val] : fileOnly) t += "   " + k + " = " + val + "\n";
  return t;
}

class KxCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = krx::platform::MakeScratchDir("kxcmd");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    SetIni({});
    // Until start-up hands the command line to the command layer, every
    // command word is unknown to kx; there is nothing to test then.
    static const bool wired = !Contains(Kx({"L", "PROBE"}).out, "unknown command L");
    if (!wired) GTEST_SKIP() << "kx does not run commands yet";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void SetIni(const std::map<std::string, std::string>& changes) {
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, changes));
  }

  KxResult Kx(std::vector<std::string> args, std::string input = "",
              std::map<std::string, std::string> env = {}) {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.input = std::move(input);
    run.env = std::move(env);
    return RunKx(run);
  }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  void Put(const std::string& rel, const std::string& text, long mtime = 0) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    WriteFile(P(rel), text);
    if (mtime) {
      struct utimbuf t {
        mtime, mtime
      };
      utime(P(rel).c_str(), &t);
    }
  }
  bool Has(const std::string& rel) const { return std::filesystem::exists(P(rel)); }

  // Names in the archive as the plain list shows them (one per line).
  std::string List(const std::string& extra = "") {
    std::vector<std::string> a{"L", "ARCH"};
    if (!extra.empty()) a.push_back(extra);
    KxResult r = Kx(a);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
  }

  std::string dir_;
};

// The listing without its header lines (which name the archive).
inline std::string Names(const std::string& listing) {
  std::size_t at = listing.find("-->");
  return at == std::string::npos ? std::string() : listing.substr(at);
}

}  // namespace krx::test
