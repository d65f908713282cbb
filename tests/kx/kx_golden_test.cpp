// The bytes of a whole archive of a generated tree, pinned by a SHA-256:
// faster file transfers and a faster engine must write exactly what the
// archiver wrote before them, whatever memory the transfers had. The tree
// also comes back byte for byte through extraction and passes T.

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "tests/kx/kx_fixture.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

constexpr long FILE_TIME = 820454400;  // 1996-01-01 00:00 UTC
// SHA-256 of GOLDEN.KRX as the archiver wrote it before its host transfers
// got a buffer of their own (the same test run against that build).
constexpr const char* GOLDEN_SHA256 = "f5361266313b3e917e57d25427b09e1928253c7f2774936cb9992478de827d4d";


std::string Sha256Hex(const std::string& bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// A fixed 64-bit generator, so the tree is the same on every host.
struct Rng {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

std::string Text(Rng& rng, size_t size) {
  static const char* const WORDS[] = {"the",    "of",     "archive", "record", "block",  "index",
                                      "value",  "offset", "length",  "header", "entry",  "table",
                                      "before", "after",  "through", "which",  "would",  "file"};
  std::string t;
  while (t.size() < size) {
    if (rng.Below(10) == 0) {
      t += std::to_string(rng.Below(100000));
    } else {
      t += WORDS[rng.Below(sizeof WORDS / sizeof WORDS[0])];
    }
    t += rng.Below(12) == 0 ? '\n' : ' ';
  }
  t.resize(size);
  return t;
}

// Text, random bytes, a repeated record and zeros, in pieces.
std::string Mix(Rng& rng, size_t size) {
  std::string m;
  while (m.size() < size) {
    const size_t n = 4096 + rng.Below(60000);
    switch (rng.Below(4)) {
      case 0:
        m += Text(rng, n);
        break;
      case 1:
        for (size_t i = 0; i < n; ++i) m += static_cast<char>(rng.Next() & 0xFF);
        break;
      case 2: {
        std::string rec = Text(rng, 20 + rng.Below(100));
        while (rec.size() < n) rec += rec;
        m += rec.substr(0, n);
        break;
      }
      default:
        m.append(n, '\0');
    }
  }
  m.resize(size);
  return m;
}

class KxGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = krx::platform::MakeScratchDir("kxgolden");
    ASSERT_FALSE(dir_.empty());
    // Modes, owners and exact times depend on the machine's users and
    // umask: the pinned bytes are those of the archive without them.
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, {{"HOST-TAGS", "OFF"}}));
    MakeTree();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    WriteFile(P(rel), bytes);
    chmod(P(rel).c_str(), 0644);
    files_[rel] = bytes;
  }

  // Small texts of log-uniform sizes in three folders, files around the
  // cache page and transfer sizes, an empty file, long names and a mix
  // larger than one transfer.
  void MakeTree() {
    Rng rng{20};
    for (int i = 0; i < 90; ++i) {
      const auto size = static_cast<size_t>(std::exp(std::log(40.0) + (std::log(16384.0) - std::log(40.0)) *
                                                                         rng.Below(1000) / 1000.0));
      Put("SRC/D" + std::to_string(i % 3) + "/F" + std::to_string(i) + ".TXT", Text(rng, size));
    }
    Put("SRC/EMPTY.DAT", "");
    for (size_t size : {16383u, 16384u, 16385u, 32768u, 65536u + 7u})
      Put("SRC/EDGE/S" + std::to_string(size) + ".TXT", Text(rng, size));
    Put("SRC/long name of a text file.txt", Text(rng, 3000));
    Put("SRC/MIX/MIX.BIN", Mix(rng, 700000));
    // Times last, folders after the files in them.
    std::vector<fs::path> dirs;
    for (const auto& e : fs::recursive_directory_iterator(P("SRC"))) {
      if (e.is_directory()) dirs.push_back(e.path());
      struct utimbuf t{FILE_TIME, FILE_TIME};
      if (!e.is_directory()) utime(e.path().c_str(), &t);
    }
    dirs.push_back(P("SRC"));
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      struct utimbuf t{FILE_TIME, FILE_TIME};
      utime(it->c_str(), &t);
    }
  }

  KxResult Kx(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.env = std::move(env);
    run.env["KRX_NOW"] = "1996-06-01 12:00:00";
    return RunKx(run);
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(KxGolden, ArchiveBytesStayTheSameAndComeBack) {
  // The default machine, and one whose memory is short enough that the
  // caches fall back to direct transfers.
  const std::map<std::string, std::string> machines[] = {
      {}, {{"KRX_MAX_EMS", "0"}, {"KRX_MAX_XMS", "64"}}};
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.empty() ? "default memory" : "little memory");
    fs::remove(P("GOLDEN.KRX"));
    const KxResult add = Kx({"A", "-S", "GOLDEN", "SRC\\*.*"}, machine);
    ASSERT_EQ(add.exitCode, 0) << add.out << add.err;
    EXPECT_EQ(Sha256Hex(ReadFile(P("GOLDEN.KRX"))), GOLDEN_SHA256);

    const KxResult test = Kx({"T", "GOLDEN"}, machine);
    EXPECT_EQ(test.exitCode, 0) << test.out << test.err;

    fs::remove_all(P("OUT"));
    fs::create_directories(P("OUT"));
    const KxResult x = Kx({"XSF", "GOLDEN", "#OUT\\"}, machine);
    ASSERT_EQ(x.exitCode, 0) << x.out << x.err;
    for (const auto& [rel, bytes] : files_) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(ReadFile(P("OUT/" + rel.substr(4))), bytes);
    }
  }
}

}  // namespace
}  // namespace krx::test
