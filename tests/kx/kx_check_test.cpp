// Damage that the 16-bit checksum lets through: the CRC-32C tag of each
// stored version, and the sector checks of protected archives when files
// are extracted. kx runs as a child process in scratch directories.

#include <gtest/gtest.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/kx/kx_fixture.h"
#include "platform/scratch_dir.h"

namespace krx::test {
namespace {

namespace fs = std::filesystem;

constexpr long FILE_TIME = 820454400;  // 1996-01-01 00:00 UTC
const std::map<std::string, std::string> NOW = {{"KRX_NOW", "1996-06-01 12:00:00"}};
// Size and FNV-1a hash of the archive that CheckOffWritesTheBytesOfBefore
// makes, as written by the archiver before the strong check existed (the
// same test run against that build).
constexpr const char* GOLDEN_CHECK_OFF = "1276:15b541c5b624f766";


// 64-bit FNV-1a, to pin archive bytes in a line.
uint64_t Fnv(const std::string& s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Text with many repeats, so that matches copy earlier bytes again.
std::string RepetitiveText(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i)
    t += "record " + std::to_string(i % 17) + " value " + std::to_string(i * 7 % 23) + " end\n";
  return t;
}

uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::string Flipped(std::string b, size_t at, int bit) {
  b[at] = static_cast<char>(b[at] ^ (1 << bit));
  return b;
}

class KxCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = krx::platform::MakeScratchDir("kxcheck");
    ASSERT_FALSE(dir_.empty());
    SetIni({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The host tags have a pinned test of their own (kx_host_tree_test).
  void SetIni(std::map<std::string, std::string> changes) {
    changes["HOST-TAGS"] = "OFF";
    WriteFile(dir_ + "/TROVEK.INI", Ini(dir_, changes));
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  KxResult Kx(std::vector<std::string> args) {
    KxRun run;
    run.cwd = dir_;
    run.args = std::move(args);
    run.env = NOW;
    return RunKx(run);
  }

  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    WriteFile(P(rel), text);
    struct utimbuf t{FILE_TIME, FILE_TIME};
    utime(P(rel).c_str(), &t);
  }

  // The fixed input: two texts in SRC.
  void PutSources() {
    Put("SRC/A.TXT", RepetitiveText(3000));
    Put("SRC/B.TXT", "a short file\n");
  }

  // Adds SRC\*.* into name (options before the archive name).
  std::string MakeArchive(const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"A"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    args.push_back("SRC\\*.*");
    const KxResult r = Kx(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return ReadFile(P(name));
  }

  struct Outcome {
    int testExit = 0;
    int extractExit = 0;
    bool rightBytes = false;
    std::string text;  // both commands' output
  };
  // T and E on the archive bytes given; the extraction goes to a fresh OUT.
  Outcome TryArchive(const std::string& bytes) {
    WriteFile(P("TRY.KRX"), bytes);
    fs::remove_all(P("OUT"));
    fs::create_directories(P("OUT"));
    Outcome o;
    const KxResult t = Kx({"T", "TRY"});
    const KxResult e = Kx({"E", "-F", "TRY", "#OUT\\"});
    o.testExit = t.exitCode;
    o.extractExit = e.exitCode;
    o.text = t.out + t.err + e.out + e.err;
    o.rightBytes = ReadFile(P("OUT/A.TXT")) == ReadFile(P("SRC/A.TXT")) &&
                   ReadFile(P("OUT/B.TXT")) == ReadFile(P("SRC/B.TXT"));
    return o;
  }
  // E alone (the search of the flip the 16-bit checksum misses).
  bool ExtractsWrongWithExit0(const std::string& bytes) {
    WriteFile(P("TRY.KRX"), bytes);
    fs::remove_all(P("OUT"));
    fs::create_directories(P("OUT"));
    const KxResult e = Kx({"E", "-F", "TRY", "#OUT\\"});
    return e.exitCode == 0 && ReadFile(P("OUT/A.TXT")) != ReadFile(P("SRC/A.TXT"));
  }

  std::string dir_;
};

// With the check off the archive is byte for byte what the archiver wrote
// before the check existed (the pinned value was taken from that build on
// this input); the INI key and the named option give the same bytes.
TEST_F(KxCheck, CheckOffWritesTheBytesOfBefore) {
  PutSources();
  const std::string viaOption = MakeArchive("OPT.KRX", {"!SCHECK=OF"});
  SetIni({{"STRONG-CHECK", "OFF"}});
  const std::string viaIni = MakeArchive("INI.KRX");
  EXPECT_EQ(viaOption, viaIni);
  char pinned[40];
  std::snprintf(pinned, sizeof pinned, "%zu:%016llx", viaOption.size(),
                static_cast<unsigned long long>(Fnv(viaOption)));
  EXPECT_EQ(std::string(pinned), GOLDEN_CHECK_OFF);

  // Switched on again for one command; ON is also the default.
  const std::string on = MakeArchive("ON.KRX", {"!SCHECK=ON"});
  SetIni({});
  EXPECT_EQ(MakeArchive("DEF.KRX"), on);
  EXPECT_NE(on, viaOption);
}

TEST_F(KxCheck, ListingAndDumpShowTheTagLikeOthers) {
  PutSources();
  MakeArchive("ARCH.KRX");
  const KxResult v = Kx({"V", "ARCH"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_NE(v.out.find("[TRV:CRC-32C]"), std::string::npos) << v.out;
  const KxResult d = Kx({"\\D", "ARCH"});
  EXPECT_EQ(d.exitCode, 0) << d.out << d.err;
  EXPECT_NE(d.out.find("      TAG=[TRV:CRC-32C]\n"), std::string::npos) << d.out;
}

// Damage cases, each on the archive without the tag (as before) and with it.
// The first is found by a search with a fixed seed: a flip in A.TXT's stream
// that the 16-bit checksum misses.
TEST_F(KxCheck, DamageThe16BitChecksumMissesFailsTestAndExtract) {
  PutSources();
  const std::string off = MakeArchive("OFF.KRX", {"!SCHECK=OF"});
  const std::string on = MakeArchive("ON.KRX");
  // Both archives hold the same streams: they differ from the directory on.
  const uint32_t dirAt = U32(off, 17);
  ASSERT_EQ(on.substr(0, dirAt).substr(29), off.substr(0, dirAt).substr(29));

  std::mt19937 random(20251231);
  size_t missedAt = 0;
  int missedBit = 0;
  for (int tries = 0; tries < 3000 && missedAt == 0; ++tries) {
    const size_t at = 29 + random() % (dirAt - 29);
    const int bit = static_cast<int>(random() % 8);
    if (ExtractsWrongWithExit0(Flipped(off, at, bit))) {
      missedAt = at;
      missedBit = bit;
    }
  }
  ASSERT_NE(missedAt, 0u) << "no flip the 16-bit checksum misses in 3000 tries";
  std::printf("flip the 16-bit checksum misses: byte %zu bit %d\n", missedAt, missedBit);

  struct Case {
    const char* what;
    size_t at;
    int bit;
    bool passedBefore;
  };
  const Case cases[] = {
      {"flip the 16-bit checksum misses", missedAt, missedBit, true},
      {"flip in the first stream's start", 29 + 3, 2, false},
      {"flip in the directory (holds the tag)", dirAt + 20, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome before = TryArchive(Flipped(off, c.at, c.bit));
    if (c.passedBefore) {
      EXPECT_EQ(before.testExit, 0) << before.text;
      EXPECT_EQ(before.extractExit, 0) << before.text;
      EXPECT_FALSE(before.rightBytes);
    }
    const Outcome now = TryArchive(Flipped(on, c.at, c.bit));
    EXPECT_NE(now.testExit, 0) << now.text;
    EXPECT_NE(now.extractExit, 0) << now.text;
    if (c.at < dirAt) {
      EXPECT_NE(now.text.find("ERROR 90: file is damaged"), std::string::npos) << now.text;
      EXPECT_NE(now.text.find("FATAL ERROR 200: you should repair this archive with 'KX T'"),
                std::string::npos)
          << now.text;
    }
  }

  // A sweep of single flips over the stored streams with the tag: T fails
  // whenever extraction would give wrong bytes, and extraction never gives
  // them with exit 0. (The directory has only its 16-bit checksum.)
  for (int i = 0; i < 200; ++i) {
    const size_t at = 29 + random() % (dirAt - 29);
    const int bit = static_cast<int>(random() % 8);
    const Outcome o = TryArchive(Flipped(on, at, bit));
    SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
    EXPECT_TRUE(o.rightBytes || o.extractExit != 0) << o.text;
    EXPECT_TRUE(o.rightBytes || o.testExit != 0) << o.text;
  }
}

// Flips in a protected archive (without the tag, so the sector checks alone
// decide): each one either extracts the right bytes or fails non-zero.
TEST_F(KxCheck, ProtectedArchiveExtractsRightOrFails) {
  PutSources();
  MakeArchive("ARCH.KRX", {"!SCHECK=OF"});
  ASSERT_EQ(Kx({"P", "ARCH"}).exitCode, 0);
  const std::string good = ReadFile(P("ARCH.KRX"));
  const uint32_t dataEnd = U32(good, 4) + 13;
  const uint32_t sectors = dataEnd / 512 + 1;
  ASSERT_LT(sectors, 200u);  // one parity group
  const size_t parityAt = size_t{sectors} * 512;
  const size_t tableAt = parityAt + 512;

  struct Case {
    const char* what;
    std::vector<size_t> flips;
    bool repaired;     // right bytes, warning 40 naming the sector
    bool mustFail;     // not repairable: non-zero with damage reported
  };
  const Case cases[] = {
      {"one flip in a stream sector", {600}, true, false},
      {"flips in two sectors of one group", {300, 600}, false, true},
      {"stream sector and its parity", {600, parityAt + 88}, false, true},
      {"parity sector only", {parityAt + 5}, false, false},
      {"checksum table only", {tableAt + 1}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    for (size_t at : c.flips) bad = Flipped(bad, at, 3);
    WriteFile(P("TRY.KRX"), bad);
    fs::remove_all(P("OUT"));
    fs::create_directories(P("OUT"));
    const KxResult e = Kx({"E", "-F", "TRY", "#OUT\\"});
    const bool right = ReadFile(P("OUT/A.TXT")) == ReadFile(P("SRC/A.TXT")) &&
                       ReadFile(P("OUT/B.TXT")) == ReadFile(P("SRC/B.TXT"));
    const std::string text = e.out + e.err;
    EXPECT_TRUE(right || e.exitCode != 0) << text;
    if (c.repaired) {
      EXPECT_TRUE(right) << text;
      EXPECT_EQ(e.exitCode, 40) << text;
      EXPECT_NE(text.find("WARNING 40: sector 2 is damaged (rebuilt from damage protection)"),
                std::string::npos)
          << text;
    }
    if (c.mustFail) {
      EXPECT_NE(e.exitCode, 0) << text;
      EXPECT_NE(text.find("ERROR 90: sector "), std::string::npos) << text;
    }
    if (!c.repaired && !c.mustFail) {
      EXPECT_TRUE(right) << text;
      EXPECT_EQ(e.exitCode, 0) << text;
    }
  }

  // A sweep of single flips over the whole file, fixed seed.
  std::mt19937 random(7);
  for (int i = 0; i < 150; ++i) {
    const size_t at = random() % good.size();
    const int bit = static_cast<int>(random() % 8);
    WriteFile(P("TRY.KRX"), Flipped(good, at, bit));
    fs::remove_all(P("OUT"));
    fs::create_directories(P("OUT"));
    const KxResult e = Kx({"E", "-F", "TRY", "#OUT\\"});
    const bool right = ReadFile(P("OUT/A.TXT")) == ReadFile(P("SRC/A.TXT")) &&
                       ReadFile(P("OUT/B.TXT")) == ReadFile(P("SRC/B.TXT"));
    EXPECT_TRUE(right || e.exitCode != 0) << "byte " << at << " bit " << bit << "\n" << e.out << e.err;
  }
}

}  // namespace
}  // namespace krx::test
