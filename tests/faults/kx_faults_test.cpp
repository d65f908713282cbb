// Every command that changes an archive, under every fault at every call
// index of a small run: each run must leave the old archive or the new one
// (directly, or as the test command's repair copy from a recover file), no
// work file, and a non-zero exit when the command did not complete. Prompts
// are answered with Abort.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tests/shell/kx_process.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

// A complete settings file: temporary files and the log in `dir`.
std::string Ini(const std::string& dir) {
  return "[VARIOUS]\n   TEMPORARY-FILES = " + DosPath(dir) +
         "\n[KRX-SYSTEM-OPTIONS]\n   LOGFILE = " + DosPath(dir) +
         "\\KRXERROR.LOG\n   VIDEO = COLOR\n   SWAPPING = ON\n   EMS = 4.0+\n   XMS = ON\n"
         "   386+FEATURES = ON\n   ADVANCED-NETWORKING = ON\n"
         "[KRX-GENERAL-OPTIONS]\n   COMPRESSION = NORMAL\n   OPERATION = BASIC\n   RELIABILITY = DETECT\n"
         "   AUTO-CONVERSION = OFF\n   CONVERT-VIRUS-SCAN = OFF\n   SMART-SKIPPING = ON\n"
         "   OUTPUT-INFORMATION = NORMAL\n   SHOW-BANNERS = ASK\n   STORE-OS/2-EAS = OFF\n"
         "   STORE-SYSHID-FILES = ASK\n";
}

// Words from a fixed sequence: text that compresses, differently per seed.
std::string Text(int words, unsigned seed) {
  static const char* const WORDS[] = {"alpha", "beta",   "gamma",  "delta",  "archive", "sector",
                                      "update", "restore", "header", "record", "stream",  "window"};
  std::string t;
  for (int i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    t += WORDS[(seed >> 16) % 12];
    t += std::to_string((seed >> 8) % 100);
    t += (i % 12 == 11) ? '\n' : ' ';
  }
  return t;
}

enum class OldState { Plain, Freshen, Fast, Protected, Damaged, Recover };

struct Command {
  const char* name;
  OldState setup;
  std::vector<std::string> args;
  bool repair;  // the test command: the archive stays, a repair copy is made
};

const Command COMMANDS[] = {
    {"A", OldState::Plain, {"A", "ARCH", "N*.TXT"}, false},
    {"AI", OldState::Plain, {"AI", "ARCH", "N*.TXT"}, false},
    {"D", OldState::Plain, {"D", "ARCH", "F1.TXT"}, false},
    {"F", OldState::Freshen, {"F", "ARCH"}, false},
    {"P", OldState::Plain, {"P", "ARCH"}, false},
    {"U", OldState::Protected, {"U", "ARCH"}, false},
    {"O", OldState::Fast, {"O", "ARCH"}, false},
    {"TSector", OldState::Damaged, {"T", "-F", "ARCH"}, true},
    {"TRecover", OldState::Recover, {"T", "-F", "ARCH"}, true},
};

struct Fault {
  const char* name;
  const char* kind;
  const char* from;  // "" once, "+" from the call on
  const char* error;
};

const Fault FAULTS[] = {
    {"HalfWriteOnce", "write", "", "ENOSPC"},
    {"FullDiskFromN", "write", "+", "ENOSPC"},
    {"EioOnCommit", "commit", "", "EIO"},
    {"EioOnRename", "rename", "", "EIO"},
};

// Short names in test listings.
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

using Cell = std::tuple<Command, Fault>;

// A scratch folder with settings, sources and an archive in a chosen state.
class KxWork : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::MakeScratchDir("kxfaults");
    ASSERT_FALSE(root_.empty());
    work_ = root_ + "/w";
    fs::create_directories(work_);
    report_ = root_ + "/calls.txt";
    WriteFile(work_ + "/TROVEK.INI", Ini(work_));
    for (int i = 1; i <= 3; ++i) Put("F" + std::to_string(i) + ".TXT", Text(500 * i, i));
    Put("N1.TXT", Text(400, 7));
    Put("N2.TXT", Text(90, 8));
  }
  // Makes the old state and remembers it.
  void Prepare(OldState setup) {
    MakeOldState(setup);
    // The archive and its recover file are put back before each run; the
    // sources stay as they are (their time stamps decide what F takes).
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".KRX") || name.ends_with(".KRR")) old_[name] = ReadFile(e.path().string());
      if (name.ends_with(".TXT") || name.ends_with(".INI")) sources_.push_back(name);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& name, const std::string& text) { WriteFile(work_ + "/" + name, text); }
  std::string Get(const std::string& name) { return ReadFile(work_ + "/" + name); }
  bool Has(const std::string& name) { return fs::exists(work_ + "/" + name); }

  KxResult Kx(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string input = "") {
    KxRun run;
    run.cwd = work_;
    run.args = std::move(args);
    env["KRX_NOW"] = "1996-01-05 14:03:07";
    run.env = std::move(env);
    run.input = std::move(input);
    return RunKx(run);
  }
  void MustRun(std::vector<std::string> args) {
    const KxResult r = Kx(args);
    ASSERT_EQ(r.exitCode, 0) << args[0] << "\n" << r.out << r.err;
  }

  void MakeOldState(OldState setup) {
    if (setup == OldState::Fast) {
      MustRun({"A", "-TF", "ARCH", "F*.TXT"});
      return;
    }
    MustRun({"A", "ARCH", "F*.TXT"});
    if (setup == OldState::Freshen) {
      Put("F2.TXT", Text(700, 9));
      fs::last_write_time(work_ + "/F2.TXT", fs::last_write_time(work_ + "/F1.TXT") + std::chrono::hours(2));
    }
    if (setup == OldState::Protected || setup == OldState::Damaged) MustRun({"P", "ARCH"});
    if (setup == OldState::Damaged) {
      std::string a = Get("ARCH.KRX");
      a[700] = static_cast<char>(a[700] ^ 0x5A);
      Put("ARCH.KRX", a);
    }
    if (setup == OldState::Recover) {
      // An in-place add on a disk that fills up for good leaves the
      // archive changed and its recover file beside it.
      const std::string base = Get("ARCH.KRX");
      bool left = false;
      for (int n = 1; n < 60 && !left; ++n) {
        fs::remove(work_ + "/ARCH.KRR");
        Put("ARCH.KRX", base);
        Kx({"AI", "ARCH", "N*.TXT"}, {{"KRX_FAULT", "write@" + work_ + ":" + std::to_string(n) + "+:ENOSPC"}},
           Aborts());
        left = Has("ARCH.KRR") && Get("ARCH.KRX") != base;
      }
      ASSERT_TRUE(left) << "no run left a changed archive and its recover file";
      restored_ = base;
    }
  }

  static std::string Aborts() {
    std::string keys;
    for (int i = 0; i < 12; ++i) keys += "A\n";
    return keys;
  }

  // Puts the old state back and removes everything else.
  void ResetWork() {
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if (!old_.count(name) && std::find(sources_.begin(), sources_.end(), name) == sources_.end())
        fs::remove_all(e.path());
    }
    for (const auto& [name, bytes] : old_) Put(name, bytes);
  }

  std::vector<std::string> WorkFiles() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      std::string n = e.path().filename().string();
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (n.starts_with("K$$")) found.push_back(e.path().string());
    }
    return found;
  }

  unsigned CountedCalls(const std::string& rule) {
    std::ifstream in(report_);
    std::string name;
    unsigned count = 0;
    std::string lower = rule;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (in >> name >> count)
      if (lower == name) return count;
    return 0;
  }

  std::string root_, work_, report_;
  std::map<std::string, std::string> old_;
  std::vector<std::string> sources_;
  std::string restored_;  // what a repair from the recover file gives
};

class KxFaults : public KxWork, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    KxWork::SetUp();
    Prepare(std::get<0>(GetParam()).setup);
  }
};

TEST_F(KxWork, TheTestCommandRefusesTheRecoverFileOfAnotherArchive) {
  Prepare(OldState::Recover);
  // Longer than the cut, so only what the recover file names tells them apart.
  MustRun({"A", "OTHER", "*.TXT"});
  const std::string other = Get("OTHER.KRX");
  Put("OTHER.KRR", Get("ARCH.KRR"));
  const KxResult r = Kx({"T", "-F", "OTHER"});
  EXPECT_EQ(r.exitCode, 195) << r.out << r.err;
  EXPECT_NE(r.out.find("OTHER.KRR is not an Mendrix II file, please remove it"), std::string::npos) << r.out;
  EXPECT_TRUE(Get("OTHER.KRX") == other);
  EXPECT_FALSE(Has("FIX_0001.KRX"));
  // Its own archive takes it.
  EXPECT_EQ(Kx({"T", "-F", "ARCH"}).exitCode, 0);
  EXPECT_TRUE(Get("FIX_0001.KRX") == restored_);
}

TEST_P(KxFaults, EveryCallLeavesTheOldOrTheNewArchive) {
  const Command& command = std::get<0>(GetParam());
  const Fault& fault = std::get<1>(GetParam());
  const std::string path = work_;
  const std::string target = std::string(fault.kind) + "@" + path;

  // The clean run: its result, and the calls of this kind it makes.
  ResetWork();
  const KxResult clean = Kx(command.args, {{"KRX_FAULT", target + ":268435455:EIO"}, {"KRX_FAULT_REPORT", report_}});
  const unsigned calls = CountedCalls(target);
  ASSERT_TRUE(WorkFiles().empty());
  const std::string fresh = Get("ARCH.KRX");
  const std::string fix = Get("FIX_0001.KRX");
  if (command.repair) {
    ASSERT_FALSE(fix.empty()) << clean.out << clean.err;
  } else {
    ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    ASSERT_NE(fresh, old_["ARCH.KRX"]);
  }
  if (calls == 0) GTEST_SKIP() << command.name << " makes no " << fault.kind << " call";
  std::printf("%s %s: %u calls\n", command.name, fault.name, calls);

  int failures = 0;
  for (unsigned n = 1; n <= calls && failures < 5; ++n) {
    const std::string rule = target + ":" + std::to_string(n) + fault.from + ":" + fault.error;
    SCOPED_TRACE(rule);
    ResetWork();
    const KxResult r = Kx(command.args, {{"KRX_FAULT", rule}}, Aborts());
    const std::string diagnosis = "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
    bool sound = true;
    auto expect = [&](bool ok, const std::string& what) {
      if (ok) return;
      ADD_FAILURE() << what << "\n" << diagnosis;
      sound = false;
    };
    // A failure ends with its own error, never with the final abort of the
    // error handling (which skips the undo and the clean-up).
    expect(r.exitCode != 255, "final abort");
    const std::vector<std::string> left = WorkFiles();
    expect(left.empty(), left.empty() ? "" : "work file left: " + left.front());
    const std::string now = Get("ARCH.KRX");
    if (command.repair) {
      // The archive and its recover file stay; the repair copy is whole or absent.
      expect(now == old_["ARCH.KRX"], "archive changed by the test command");
      if (Has("FIX_0001.KRX")) {
        expect(Get("FIX_0001.KRX") == fix, "repair copy differs from the clean run's");
      } else {
        expect(r.exitCode != 0, "no repair copy, exit 0");
      }
      expect(!Has("FIX_0002.KRX"), "a second repair copy");
    } else if (Has("ARCH.KRR")) {
      // Left for the test command: its repair copy is the old archive.
      expect(r.exitCode != 0, "recover file left, exit 0");
      const KxResult t = Kx({"T", "-F", "ARCH"});
      expect(Get("FIX_0001.KRX") == old_["ARCH.KRX"], "repair from the recover file: " + t.out + t.err);
    } else if (now != fresh) {
      expect(now == old_["ARCH.KRX"], "archive neither old nor new");
      expect(r.exitCode != 0, "old archive, exit 0");
    }
    if (!sound) ++failures;
  }
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Commands, KxFaults,
                         ::testing::Combine(::testing::ValuesIn(COMMANDS), ::testing::ValuesIn(FAULTS)), CellName);

}  // namespace
}  // namespace krx::test
