// Masters per file type through kx itself: kx runs as a child process, the
// archives it writes are read back by the archive checker.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_fixture.h"
#include "profiles/neuroman.h"
#include "tests/shell/kx_process.h"

namespace krx::archive {
namespace {

namespace fs = std::filesystem;
namespace nm = krx::profiles;
using test::KxResult;

// Builds n bytes of repeatable text: the same n and seed give the same bytes, so a test can
// compare files exactly. The seed steps through a multiply-and-add generator whose unsigned
// overflow just wraps. Seed 1 becomes 1103527590; shifted right by 16 that is 16838, and 16838 % 7
// = 3 picks "delta\r\n" first.
std::string Text(size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\r\n", "include ", "return ", "{ }; "};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the word is picked from the
    // upper half.
    s += words[(seed >> 16) % 7];
  }
  // The loop can overshoot by part of a word; the cut makes the length exact, which the size
  // checks below rely on.
  s.resize(n);
  return s;
}

class KxMasters : public ArchiveFixture {
 protected:
  // The child starts in the test's own current directory, so relative archive and file names in
  // args depend on the last fs::current_path call. input is what kx gets to read as answers to its
  // prompts.
  KxResult Kx(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              std::string input = "") {
    test::KxRun run;
    run.input = std::move(input);
    run.cwd = fs::current_path().string();
    run.args = std::move(args);
    // Set after the caller's map arrives, so it overrides any value given there.
    env["KRX_NOINI"] = "1";
    run.env = std::move(env);
    return test::RunKx(run);
  }
  // rel is taken below dir_, not the current directory, so this also works while a test sits in
  // SRC.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    test::WriteFile(dir_ + "/" + rel, text);
  }
  std::string Get(const std::string& rel) { return test::ReadFile(dir_ + "/" + rel); }

  // Three text files, one small document alone of its type, one name-prefix type.
  void WriteSources() {
    Put("SRC/A.TXT", Text(3000, 1));
    Put("SRC/B.TXT", Text(5000, 2));
    Put("SRC/SUB/C.TXT", Text(12000, 3));
    Put("SRC/SMALL.DOC", Text(700, 4));
    // None of the words in Text can form "needle", so the search test finds exactly one match.
    Put("SRC/README", Text(900, 5) + "needle");
  }
  // Must stay in step with WriteSources; the names are relative to SRC and to the extraction
  // directory alike.
  static std::vector<std::string> SourceNames() {
    return {"A.TXT", "B.TXT", "SUB/C.TXT", "SMALL.DOC", "README"};
  }

  // A fault fails the test but does not stop it, and only the first fault is printed.
  ArchiveCheck Check(const std::string& rel) {
    const ArchiveCheck c = CheckArchiveBytes(ReadBytes(dir_ + "/" + rel));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.faults.front());
    return c;
  }
  // Keyed by master id, so the map's size is the number of distinct masters.
  static std::map<uint32_t, MasterRecord> Masters(const ArchiveCheck& c) {
    std::map<uint32_t, MasterRecord> m;
    for (const CdirEntry& e : c.listing.entries)
      if (e.kind == RECORD_MASTER) m[e.master.info.masterId] = e.master;
    return m;
  }
  // The key is the entry's name without a directory; if two entries share a name, the later one
  // wins.
  static std::map<std::string, FileRecord> Files(const ArchiveCheck& c) {
    std::map<std::string, FileRecord> f;
    for (const CdirEntry& e : c.listing.entries)
      if (e.kind == RECORD_FILE) f[Name11ToText(e.file.entry.name)] = e.file;
    return f;
  }
  // Extracts the archive into a fresh directory and compares every source.
  void ExpectExtractsExactly(const std::string& archive, const std::string& into) {
    // The current directory must be dir_ here, because kx gets both the archive and the
    // destination as relative names.
    fs::create_directories(dir_ + "/" + into);
    // 3: create the directories below the destination.
    const KxResult x = Kx({"X", "-S", archive, "#" + into}, {}, "3\n");
    // Inside a helper this leaves only the helper, skipping the comparisons; the calling test
    // carries on.
    ASSERT_EQ(x.exitCode, 0) << x.out;
    for (const std::string& n : SourceNames()) EXPECT_EQ(Get(into + "/" + n), Get("SRC/" + n)) << n;
  }
};

TEST_F(KxMasters, AddStoresOneMasterPerTypeAndEveryPassReadsIt) {
  WriteSources();
  // Running inside SRC keeps the stored names relative to it, and ../ARCH puts the archive in
  // dir_.
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH", "*.*"}).exitCode, 0);
  fs::current_path(dir_);

  const ArchiveCheck c = Check("ARCH.KRX");
  const auto masters = Masters(c);
  ASSERT_EQ(masters.size(), 3u);  // *.TXT, *.DOC, REA*.*
  const MasterRecord& txt = masters.at(nm::TypeKey("X.TXT"));
  EXPECT_EQ(txt.info.refCount, 3u);
  // 3000 + 5000 + 12000 bytes from A, B and C.
  EXPECT_EQ(txt.info.refLength, 20000u);
  EXPECT_EQ(txt.info.dataLength, 20480u);  // 20,000 padded to 512
  EXPECT_EQ(txt.compress.masterId, nm::MASTER_KEY_BUILTIN);
  const auto files = Files(c);
  for (const auto& [name, f] : files) {
    EXPECT_EQ(f.compress.masterId, nm::TypeKey(name)) << name;
    // Each type fits its master: every file is one whole-file match.
    EXPECT_LT(f.compress.compressedLength, 24u) << name;
  }
  EXPECT_EQ(files.at("SMALL.DOC").info.length, 700u);
  // 700 bytes round up to two blocks of 512.
  EXPECT_EQ(masters.at(nm::TypeKey("X.DOC")).info.dataLength, 1024u);

  ExpectExtractsExactly("ARCH", "OUT");
  const KxResult t = Kx({"T", "ARCH"});
  EXPECT_EQ(t.exitCode, 0) << t.out;
  const KxResult l = Kx({"L", "ARCH", "!CONTAINS=needle"});
  ASSERT_EQ(l.exitCode, 0) << l.out;
  EXPECT_NE(l.out.find("README  1 MATCH"), std::string::npos) << l.out;
  // The space after the 1 keeps counts such as 10 from matching.
  EXPECT_NE(l.out.find("files listed = 1 "), std::string::npos) << l.out;
}

TEST_F(KxMasters, RewritingTheArchiveKeepsItsMastersAndReusesThem) {
  WriteSources();
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH", "*.*"}).exitCode, 0);
  const auto before = Masters(Check("ARCH.KRX"));
  // A new type and one more text file: the old entries are transferred.
  Put("SRC/SETUP.INI", Text(400, 6));
  Put("SRC/D.TXT", Text(2500, 7));
  const KxResult add = Kx({"A", "../ARCH", "SETUP.INI", "D.TXT"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  fs::current_path(dir_);

  const ArchiveCheck c = Check("ARCH.KRX");
  const auto after = Masters(c);
  // The three earlier types plus *.INI; D.TXT joins the existing *.TXT master.
  ASSERT_EQ(after.size(), 4u);
  for (const auto& [key, m] : before) {
    ASSERT_TRUE(after.count(key)) << std::hex << key;
    // The stored master is carried over, not rebuilt.
    EXPECT_EQ(after.at(key).info.dataLength, m.info.dataLength);
    EXPECT_EQ(after.at(key).compress.compressedLength, m.compress.compressedLength);
  }
  EXPECT_EQ(after.at(nm::TypeKey("X.TXT")).info.refCount, 4u);
  EXPECT_EQ(Files(c).at("D.TXT").compress.masterId, nm::TypeKey("X.TXT"));

  ExpectExtractsExactly("ARCH", "OUT");
  // SourceNames lacks the two added files, so they are compared separately.
  EXPECT_EQ(Get("OUT/D.TXT"), Get("SRC/D.TXT"));
  EXPECT_EQ(Get("OUT/SETUP.INI"), Get("SRC/SETUP.INI"));
}

TEST_F(KxMasters, IncrementalAddsKeepEarlierVersionsReadable) {
  WriteSources();
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH", "*.*"}).exitCode, 0);
  // Loading the stored master must not move where the new data goes.
  for (unsigned i = 0; i < 2; ++i) {
    // Both rounds differ from the stored A.TXT: 3000 bytes from seed 10, then 3001 bytes from seed
    // 11.
    Put("SRC/A.TXT", Text(3000 + i, 10 + i));
    ASSERT_EQ(Kx({"A", "-I", "../ARCH", "A.TXT"}).exitCode, 0);
  }
  fs::current_path(dir_);
  // The result is dropped because Check itself records any fault.
  Check("ARCH.KRX");
  const KxResult t = Kx({"T", "ARCH"});
  EXPECT_EQ(t.exitCode, 0) << t.out;
  EXPECT_EQ(t.out.find("damaged"), std::string::npos) << t.out;
}

TEST_F(KxMasters, OptimizeRebuildsTheMastersAndRoundTrips) {
  WriteSources();
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH", "*.*"}).exitCode, 0);
  fs::current_path(dir_);
  const KxResult o = Kx({"O", "ARCH"});
  ASSERT_EQ(o.exitCode, 0) << o.out;
  const ArchiveCheck c = Check("ARCH.KRX");
  EXPECT_EQ(Masters(c).size(), 3u);
  ExpectExtractsExactly("ARCH", "OUT");
}

TEST_F(KxMasters, KrxPkcStoresMastersWithoutAMaster) {
  WriteSources();
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH.KRX", "*.*"}, {{"KRX_PKC", "on"}}).exitCode, 0);
  fs::current_path(dir_);
  const ArchiveCheck c = Check("ARCH.KRX");
  EXPECT_GE(c.info.neededRevision, nm::REVISION_PKC_MASTERS);
  // Without KRX_PKC the *.TXT master refers to MASTER_KEY_BUILTIN instead, as the first test
  // shows.
  for (const auto& [key, m] : Masters(c)) EXPECT_EQ(m.compress.masterId, nm::MASTER_KEY_NONE);
  ExpectExtractsExactly("ARCH", "OUT");
}

TEST_F(KxMasters, DamagedMasterIsReportedAsDamagedFiles) {
  WriteSources();
  fs::current_path(dir_ + "/SRC");
  ASSERT_EQ(Kx({"A", "-S", "../ARCH", "*.TXT"}).exitCode, 0);
  fs::current_path(dir_);
  const ArchiveCheck c = Check("ARCH.KRX");
  // Copied by value, since the map is a temporary and a reference into it would dangle.
  const MasterRecord txt = Masters(c).at(nm::TypeKey("X.TXT"));
  Bytes bytes = ReadBytes(dir_ + "/ARCH.KRX");
  // Hits the middle of the master's compressed data. XOR with a nonzero value always changes the
  // byte, here by flipping four bits.
  bytes[txt.location.offset + txt.compress.compressedLength / 2] ^= 0x5A;
  WriteBytes(dir_ + "/ARCH.KRX", bytes);
  fs::create_directories(dir_ + "/OUT");
  // Runs kx directly because ExpectExtractsExactly demands exit code 0.
  const KxResult x = Kx({"X", "-S", "ARCH", "#OUT"}, {}, "3\n");
  EXPECT_EQ(x.exitCode, 200) << x.out;
  EXPECT_NE(x.out.find("file is damaged"), std::string::npos) << x.out;
  EXPECT_EQ(x.out.find("INTEGRITY"), std::string::npos) << x.out;
}

}  // namespace
}  // namespace krx::archive
