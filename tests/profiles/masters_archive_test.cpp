// Masters per file type in real archives: the scan files new versions under
// their masters, the compression pass stores files lying in their master as
// one match, the directory writer stores the masters, the archive passes the
// checker, and the work pass of extraction loads the masters back.

#include <gtest/gtest.h>

#include "archive/adding_fixture.h"
#include "profiles/builtin.h"
#include "profiles/neuroman.h"
#include "services/llio.h"

namespace krx::profiles {
// Declared by hand with a separate size, because an array of unknown bound has no sizeof here.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;
}  // namespace krx::profiles

namespace krx::archive {
namespace {

namespace nm = krx::profiles;

// Runs the passes inside the test process, so settings, master state and environment variables
// outlive a test unless they are reset; SetUp and TearDown both do so.
class MastersArchiveTest : public AddingFixture {
 protected:
  void SetUp() override {
    AddingFixture::SetUp();
    // Work files by a full name: the passes change the current directory.
    shell::Config.tempPath = "C:" + dir_;
    services::ResetDirectoryState();
    services::SetCreateMode(services::CREATE_ALWAYS);
    unsetenv("KRX_PKC");
    unsetenv("KRX_PCP");
    nm::ResetBuiltInMaster();
    nm::ResetPrivateProfile();
    nm::SetBuiltInMasterBlock(std::span<const uint8_t>(nm::BUILTIN_BLOCK, nm::BUILTIN_BLOCK_SIZE));
    nm::InstallMasterSource();
    nm::ReleaseMasters();
    // The counters start at zero because the tests compare exact numbers of built and loaded
    // masters.
    nm::ResetCounts();
  }
  void TearDown() override {
    nm::ReleaseMasters();
    nm::ResetBuiltInMaster();
    nm::ResetPrivateProfile();
    unsetenv("KRX_PKC");
    unsetenv("KRX_PCP");
    AddingFixture::TearDown();
  }

  static std::string Text(size_t n, unsigned seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\r\n", "include ", "return ", "{ }; "};
    std::string s;
    while (s.size() < n) {
      seed = seed * 1103515245u + 12345u;
      s += words[(seed >> 16) % 7];
    }
    s.resize(n);
    return s;
  }

  // kx a: scan, build masters, compress, close.
  void AddWithMasters(const std::string& archive) {
    commands::ExcludeOwnFiles(archive.c_str());
    commands::AddSpecification("*.*", true);
    CreateArchive(archive.c_str());
    ArchiveOptions.pkc = KrxPkcOn();
    ArchiveOptions.pcpSet = nm::PrivateProfileSet();
    if (ArchiveOptions.pcpSet) ArchiveOptions.pcpId = nm::PrivateProfileId();
    BeginArchiveWork();
    for (auto it = commands::Inclusions.groups.rbegin(); it != commands::Inclusions.groups.rend(); ++it)
      ScanForAdding(RootDir(), it->directory, *it);
    // Masters are built between the scan and the compression: the scan has to have seen every file
    // of a type first, and CompressAllNew then stores the files against the finished masters.
    nm::BuildMasters();
    CompressAllNew();
    TransferUnchanged();
    CloseArchive();
    // Not before CloseArchive, which writes the directory and with it the masters.
    nm::ReleaseMasters();
    NewCommand();
  }

  // kx x.
  void ExtractWithMasters(const std::string& archive, const std::string& target) {
    OpenAndSelect(archive, {"*.*"}, target);
    ArchiveSlot& slot = CurrentSlot();
    // The check runs when either side involves a profile: one is set now, or the archive's
    // revision demands one. It comes before the selected files are processed, so a missing profile
    // stops the run before extraction.
    if (nm::PrivateProfileSet() || slot.info.neededRevision == nm::REVISION_PROFILE)
      nm::CheckArchiveProfile(slot.info.neededRevision == nm::REVISION_PROFILE, slot.info.ProfileId());
    ProcessSelected(VersionOp::EXTRACT);
    CloseArchive();
    nm::ReleaseMasters();
    NewCommand();
  }

  static bool KrxPkcOn() { return nm::PkcSwitchOn(); }

  // Three types: the .TXT files total 700 + 3,000 + 12,000 = 15,700 bytes, while SETUP.INI and
  // README stand alone in theirs.
  void WriteSources() {
    WriteFile("SRC/A.TXT", Text(700, 1));
    WriteFile("SRC/B.TXT", Text(3000, 2));
    WriteFile("SRC/C.TXT", Text(12000, 3));
    WriteFile("SRC/SETUP.INI", Text(200, 4));
    WriteFile("SRC/README", Text(900, 5));
  }

  // Master records of the archive file, checked.
  std::vector<MasterRecord> Masters(const std::string& archive, ArchiveCheck* out = nullptr) {
    const ArchiveCheck c = CheckArchiveBytes(ReadBytes(archive));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.faults.front());
    std::vector<MasterRecord> m;
    // A vector keeps duplicates, so the count also shows a type that was given two masters.
    for (const CdirEntry& e : c.listing.entries)
      if (e.kind == RECORD_MASTER) m.push_back(e.master);
    if (out) *out = c;
    return m;
  }
};

// The parameter is the mode; plain matches none of the branches and runs with both variables
// unset.
class MastersArchiveModes : public MastersArchiveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MastersArchiveModes, ArchiveWithMastersPassesTheCheckerAndExtracts) {
  const std::string mode = GetParam();
  if (mode == "pkc") setenv("KRX_PKC", "ON", 1);
  if (mode == "profile") {
    WriteFile("PROFILE.BIN", Text(2048, 9));
    // The variable is set before AddWithMasters, which asks for the profile when it fills
    // ArchiveOptions.
    setenv("KRX_PCP", ("C:" + dir_ + "/PROFILE.BIN").c_str(), 1);
  }
  WriteSources();
  services::ChangeDirectory("SRC");
  AddWithMasters("../T.KRX");
  services::ChangeDirectory("..");
  // One master built per type, however many files it serves.
  EXPECT_EQ(nm::Counts().built, 3u);
  // A new archive has no stored masters to load.
  EXPECT_EQ(nm::Counts().loaded, 0u);

  ArchiveCheck c;
  const std::vector<MasterRecord> masters = Masters("T.KRX", &c);
  ASSERT_EQ(masters.size(), 3u);  // *.TXT, *.INI, REA*.*
  for (const MasterRecord& m : masters) {
    EXPECT_EQ(m.info.fileType, m.info.masterId);
    EXPECT_EQ(m.info.dataLength % 512, 0u);
    // Id 1 marks a master compressed without another master, id 0 one compressed against the
    // built-in master.
    EXPECT_EQ(m.compress.masterId, mode == "pkc" ? 1u : 0u);
  }
  const auto txt = std::find_if(masters.begin(), masters.end(),
                                [](const MasterRecord& m) { return m.info.masterId == nm::TypeKey("X.TXT"); });
  ASSERT_NE(txt, masters.end());
  EXPECT_EQ(txt->info.refCount, 3u);
  EXPECT_EQ(txt->info.refLength, 15700u);
  // 15,700 bytes take 31 blocks of 512, since 30 hold only 15,360: 31 * 512 = 15,872.
  EXPECT_EQ(txt->info.dataLength, 15872u);  // 3,000 + 700 + 12,000 padded
  if (mode == "pkc") {
    EXPECT_GE(c.info.neededRevision, nm::REVISION_PKC_MASTERS);
  }
  if (mode == "profile") {
    EXPECT_EQ(c.info.neededRevision, nm::REVISION_PROFILE);
    EXPECT_EQ(c.info.ProfileId(), nm::PrivateProfileId());
  }

  for (const CdirEntry& e : c.listing.entries) {
    if (e.kind != RECORD_FILE) continue;
    const std::string name = Name11ToText(e.file.entry.name);
    // Every type here totals under 62,976 bytes: each file lies whole in
    // its master and is stored as one match.
    EXPECT_LT(e.file.compress.compressedLength, 24u) << name;
    EXPECT_EQ(e.file.compress.masterId, nm::TypeKey(name)) << name;
  }

  ExtractWithMasters("T.KRX", "OUT\\");
  const HostTree out = ReadTree("OUT"), src = ReadTree("SRC");
  // Comparing the sizes first catches extra files, which the loop over the sources would not see.
  ASSERT_EQ(out.size(), src.size());
  for (const auto& [name, file] : src) EXPECT_EQ(out.at(name).data, file.data) << name;
  // Five files are extracted, but each of the three masters is loaded once.
  EXPECT_EQ(nm::Counts().loaded, 3u);
}
INSTANTIATE_TEST_SUITE_P(Modes, MastersArchiveModes, ::testing::Values("plain", "pkc", "profile"));

TEST_F(MastersArchiveTest, ProfileArchiveRefusedWithoutItsProfile) {
  WriteFile("PROFILE.BIN", Text(2048, 9));
  setenv("KRX_PCP", ("C:" + dir_ + "/PROFILE.BIN").c_str(), 1);
  WriteSources();
  services::ChangeDirectory("SRC");
  AddWithMasters("../T.KRX");
  services::ChangeDirectory("..");
  unsetenv("KRX_PCP");
  // Clearing the variable is not enough, as the profile was already taken into this process while
  // adding.
  nm::ResetPrivateProfile();
  // The extraction runs in a child process, so its exit with code 220 does not end the test
  // program.
  EXPECT_EXIT(ExtractWithMasters("T.KRX", "OUT\\"), ::testing::ExitedWithCode(220), "");
}

}  // namespace
}  // namespace krx::archive
