/*
 * Runs the maintenance commands inside the test process and judges them by the archive that
 * results, mostly by reading its directory tree back. The fixture builds archives in a scratch
 * directory, a test feeds a command line to RunCommands, and helpers turn versions, tags,
 * directories and label into comparable text. The commands and helpers share global state, such as
 * archive slot 0, the settings and the exit code, which SetUp puts back to a known start. Fatal
 * endings and kills happen in a forked child, so just the files on disk carry over from them.
 * Conversion and comment tests replace the viewer by a function that writes files.
 */
#include "commands/maint.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <ctime>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "archive/arclock.h"
#include "archive/format.h"
#include "archive/listing.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "archive/tagman.h"
#include "commands/commands_fixture.h"
#include "platform/console.h"
#include "platform/fault.h"
#include "platform/filelock.h"
#include "services/dirman.h"
#include "services/mem.h"
#include "services/spawn.h"
#include "services/viewer.h"
#include "services/vmem.h"
#include "commands/dispatch.h"
#include "commands/rebuild.h"
#include "engine/compint.h"
#include "profiles/builtin.h"
#include "profiles/neuroman.h"
#include "services/movelist.h"
#include "base/breaks.h"
#include "platform/scratch_dir.h"

namespace krx::profiles {
// An array declared without a bound has no size the compiler knows, so the length comes along as a
// second symbol. SetUp joins the two into a span.
extern const uint8_t BUILTIN_BLOCK[];
extern const size_t BUILTIN_BLOCK_SIZE;
}  // namespace krx::profiles

namespace krx::commands {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, so a comparison with real contents fails
// instead of throwing.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteBytes(const std::string& path, const Bytes& b) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next command opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string Text(unsigned seed, size_t n) {
  std::string s;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta\n", "eta ", "theta "};
  while (s.size() < n) {
    // The same seed gives the same text in each run, and unsigned arithmetic wraps by definition.
    // The word is picked from bits 16 to 18, as the low bits of such a generator repeat quickly.
    // Seed 1 becomes 1103527590, shifted 16838, remainder 6, so Text(1, n) begins with "eta ".
    seed = seed * 1103515245u + 12345u;
    s += words[(seed >> 16) % 8];
  }
  // The loop ends on a whole word at or past n, and this cuts it to exactly n bytes.
  s.resize(n);
  return s;
}

// Declared ahead because MakeTreeArchive in the fixture calls both, while their bodies stand
// further down.
void TagDir(const std::string& archiveName, const std::string& path, const std::string& tag,
            const std::string& data);
void SetLabel(const std::string& archiveName, const std::string& label);

// A scratch directory as the current directory, default settings, the
// memory manager started once for the whole run (pages some layers keep
// between runs stay valid) and virtual memory per test.
class MaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the fast style a death test forks and goes on from the current state. The child therefore
    // sees the archives, settings and variables that the test has prepared.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string tmpl = krx::platform::MakeScratchDir("kxmaint");
    ASSERT_FALSE(tmpl.empty());
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    // Cleared so that the environment of the person running the tests cannot change the outcome.
    unsetenv("KRX_VMEM");
    unsetenv("COMSPEC");
    platform::ClearFaults();
    shell::SetConfigDefaults(shell::Config);
    shell::Config.tempPath = ".";
    shell::Config.logFile = "C:\\*";
    shell::ResetMessageState();
    shell::ResetExitState();
    shell::ResetBreakState();
    shell::ResetScreenState();
    platform::ConTestAttach(200, 60);
    shell::InstallErrorHandlers();
    services::ResetDirectoryState();
    services::ResetSpawnState();
    static bool memoryStarted = false;
    if (!memoryStarted) {
      services::MemoryStart();
      memoryStarted = true;
    }
    services::VmInit();
    shell::SetOutputKind(shell::OUTPUT_FILE);
    shell::SetOutputLevel(shell::LEVEL_NORMAL);
    // Copied after tempPath and logFile are set, so that both sets of settings agree. Tests that
    // change a setting for a command write it to SavedConfig too, or copy Config over again.
    shell::SavedConfig = shell::Config;
    ResetCommandOptions();
    ClearArchiveList();
    ExcludeOwnFiles(nullptr);
    profiles::SetBuiltInMasterBlock(std::span<const uint8_t>(profiles::BUILTIN_BLOCK, profiles::BUILTIN_BLOCK_SIZE));
    profiles::InstallMasterSource();
    services::InitMoveLists();
    services::SetCreateMode(services::CREATE_ALWAYS);
    services::RecordStartPosition();
    archive::ArchiveOptions = archive::ArchiveSettings{};
    archive::RegisterArchiveExitStages();
    ResetDispatchState();
    InstallMaintenanceCommands();
  }
  void TearDown() override {
    // The interface commands switch this flag on, and it would carry over into the next test.
    shell::InterfaceMode = false;
    profiles::ResetBuiltInMaster();
    // Open files are closed and the old directory is entered again before the scratch directory is
    // deleted.
    services::FileCloseAll();
    services::VmShutdown();
    platform::ClearFaults();
    platform::ConTestDetach();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Runs one command line (upper case, as the start-up hands it over).
  void Run(const std::vector<std::string>& words) {
    // The first word stands for the program name, as in the arguments of main.
    std::vector<std::string> args{"KX"};
    args.insert(args.end(), words.begin(), words.end());
    RunCommands(args);
  }

  // Each file gets its own time, so no add skips it as unchanged.
  void File(const std::string& name, const std::string& data) {
    const fs::path p(name);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(name, std::ios::binary | std::ios::trunc) << data;
    clock_ += 10;
    struct utimbuf t {clock_, clock_};
    utime(name.c_str(), &t);
  }
  // The time of the last file that File() wrote. The start is even and each step is 10 seconds, so
  // the first file gets 1000000010, and the times come through two-second DOS times exactly. The
  // time stamp test takes this value as the newest entry.
  std::time_t clock_ = 1000000000;
  std::string dir_;
  fs::path old_;

  // A control entry (lock, banner) of no bytes, written into the archive
  // as stored (the add command never takes K$~ names from the disk).
  void AddControlEntry(const std::string& archiveName, const std::string& dir, const std::string& name,
                       uint32_t time = 0x2A210000) {
    archive::SelectArchiveSlot(0);
    archive::ArchiveOptions = archive::ArchiveSettings{};
    archive::OpenArchiveInPlace(archiveName.c_str());
    archive::SetCurrentDir(dir.empty() ? archive::VM_NULL : archive::FindPath(dir, true));
    const archive::VmAddr v = archive::AddVersion(archive::TextToName11(name));
    archive::VersionNode vn = archive::LoadVersion(v);
    vn.entry.time = time;
    vn.info = {0, 0xA55A};
    vn.compress = {0, 4, archive::MASTER_NONE};
    vn.location = {1, 29};
    vn.state = archive::VERSION_PRESENT;
    // vn is a local copy of the node, so the fields set above reach the archive tree only through
    // this call, and it must come before CloseArchive.
    archive::StoreVersion(v, vn);
    archive::CloseArchive();
  }

  // Stored versions as NAME;n=length, in tree order.
  std::vector<std::string> Stored(const std::string& archive) {
    // The helpers that open an archive pick slot 0 and reset the options first, since a command
    // run earlier may have left others behind.
    archive::SelectArchiveSlot(0);
    archive::ArchiveOptions = archive::ArchiveSettings{};
    archive::OpenArchiveRead(archive.c_str());
    std::vector<std::string> out;
    archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t i) {
      const archive::VersionNode vn = archive::LoadVersion(v);
      // An entry reads path=length/checksum, so B.TXT begins "B.TXT=5000/". Equal lists mean the
      // same names, order, lengths and check values, while the packed streams may differ in size
      // and place.
      out.push_back(archive::VersionPathText(v) + "=" + std::to_string(vn.info.length) + "/" +
                    std::to_string(vn.info.checksum) + (i == 0 ? "" : ""));
    });
    archive::CloseArchive();
    return out;
  }

  bool Protected(const std::string& archive) {
    // Reads the flag from the bytes on disk without opening the archive, so the file must be at
    // least FILE_HEADER_SIZE long.
    const Bytes b = ReadBytes(archive);
    const archive::FileHeader h = archive::DecodeFileHeader(std::span(b).first<archive::FILE_HEADER_SIZE>());
    return h.protectedFlag != 0;
  }

  // An archive of three text files, one of them in three versions.
  void MakeArchive(const std::string& name, bool protect = false) {
    File("A.TXT", Text(1, 30000));
    File("B.TXT", Text(2, 5000));
    File("SUB/C.TXT", Text(3, 12000));
    Run({"A", "-S", name, "*.TXT"});
    // Each round adds a newer A.TXT and pushes the older ones back. At the end A.TXT is Text(11),
    // A.TXT;1 is Text(10) and A.TXT;2 is Text(1); with B.TXT and SUB\C.TXT that makes five
    // versions.
    for (unsigned i = 0; i < 2; ++i) {
      File("A.TXT", Text(10 + i, 30000));
      Run({"A", "-I", name, "A.TXT"});
    }
    if (protect) Run({"P", name});
  }

  // A tree with directories that hold no file, one of them tagged, and a
  // file of several versions; the archive carries a volume label.
  void MakeTreeArchive(const std::string& name) {
    File("A.TXT", Text(1, 30000));
    File("SUB/C.TXT", Text(3, 12000));
    fs::create_directories("SUB/HOLLOW");
    fs::create_directories("EMPTY/INNER");
    // Directory times of their own, far from the time of any rebuild.
    std::time_t at = 800000000;
    // Directory times are set once the files and subdirectories exist, because making an entry
    // changes the time of its parent. Each gets its own day, so mixed-up times would show.
    for (const char* d : {"SUB", "SUB/HOLLOW", "EMPTY", "EMPTY/INNER"}) {
      struct utimbuf t {at, at};
      utime(d, &t);
      at += 86400;
    }
    Run({"A", "-S", name, "*.TXT"});
    // Three further versions make A.TXT;3 the oldest, which is the highest revision number the
    // optimize test expects.
    for (unsigned i = 0; i < 3; ++i) {
      File("A.TXT", Text(10 + i, 30000));
      Run({"A", "-I", name, "A.TXT"});
    }
    TagDir(name, "EMPTY\\INNER", "NOTE", "nothing here");
    TagDir(name, "SUB", "NOTE", "has a file");
    SetLabel(name, "BACKUP 7");
  }
};

TEST_F(MaintTest, ProtectAndUnprotectRewriteOnlyTheProtection) {
  MakeArchive("ARCH.KRX");
  const std::vector<std::string> before = Stored("ARCH.KRX");
  ASSERT_EQ(before.size(), 5u);
  ASSERT_FALSE(Protected("ARCH.KRX"));
  Run({"P", "ARCH"});
  EXPECT_TRUE(Protected("ARCH.KRX"));
  // Protection must change neither the versions nor their order, and a finished update leaves no
  // ARCH.KRR behind.
  EXPECT_EQ(Stored("ARCH.KRX"), before);
  EXPECT_FALSE(fs::exists("ARCH.KRR"));
  Run({"U", "ARCH"});
  EXPECT_FALSE(Protected("ARCH.KRX"));
  EXPECT_EQ(Stored("ARCH.KRX"), before);
}

using MaintDeathTest = MaintTest;

TEST_F(MaintDeathTest, UnprotectRefusalsLeaveTheArchive) {
  MakeArchive("ARCH.KRX", true);
  const Bytes before = ReadBytes("ARCH.KRX");
  // Two refusals are tried in turn, first by the settings and then by a lock inside the archive.
  // The reliability goes back to DETECT in between, or the first refusal would hide the second.
  shell::SavedConfig.reliability = shell::RELIABILITY_PROTECT;
  KRX_FATAL(Run({"U", "ARCH"}), 123, "configuration does not allow removal of damage protection");
  // The command ran in a child, but both processes use the same directory, so a write by the child
  // would show in these bytes.
  EXPECT_EQ(ReadBytes("ARCH.KRX"), before);
  shell::SavedConfig.reliability = shell::RELIABILITY_DETECT;
  // The lock lies in SUB and not in the root, which shows that it counts from a subdirectory as
  // well.
  AddControlEntry("ARCH.KRX", "SUB", "K$~NOUNP.LCK");
  const Bytes locked = ReadBytes("ARCH.KRX");
  KRX_FATAL(Run({"U", "ARCH"}), 140, "archive is protected against the removal of damage protection");
  EXPECT_EQ(ReadBytes("ARCH.KRX"), locked);
  EXPECT_FALSE(fs::exists("ARCH.KRR"));
  EXPECT_NE(before, locked);
}

// Offset of the stream of a stored version ("A.TXT;1").
uint32_t StreamOffset(const std::string& archiveName, const std::string& path) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveRead(archiveName.c_str());
  const archive::VmAddr v = archive::ResolveVersionPath(path);
  // A fatal assertion needs a function returning void, so this check reports the failure and goes
  // on.
  EXPECT_NE(v, archive::VM_NULL);
  const uint32_t at = archive::LoadVersion(v).location.offset;
  archive::CloseArchive();
  return at;
}

TEST_F(MaintTest, TestRepairsOneBadSectorPerGroupIntoAnExactCopy) {
  MakeArchive("ARCH.KRX");
  std::string noise(200000, '\0');
  unsigned seed = 5;
  // Random bytes hardly compress, so the archive grows large enough for more than one protection
  // group, which the assertion below checks.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  File("NOISE.BIN", noise);
  Run({"A", "-I", "ARCH", "NOISE.BIN"});
  Run({"P", "ARCH"});
  const Bytes good = ReadBytes("ARCH.KRX");
  const archive::FileHeader h = archive::DecodeFileHeader(std::span(good).first<archive::FILE_HEADER_SIZE>());
  const uint32_t groups = archive::ComputeProtectionLayout(uint64_t{h.length} + 13).groups;
  ASSERT_GT(groups, 1u);
  Bytes bad = good;
  // Sectors next to each other belong to different groups, so sectors 5 to 5 + groups - 1 touch
  // each group once. The flipped bytes lie at 5 * 512 + 100 = 2660, then 3172, and so on. One bad
  // sector per group is what the protection can mend.
  for (uint32_t g = 0; g < groups; ++g) bad[(5 + g) * 512 + 100] ^= 0x5A;  // one sector per group
  WriteBytes("ARCH.KRX", bad);
  Run({"T", "-F", "ARCH"});
  // The repair goes into the copy: the damaged archive keeps its bytes, and the copy equals the
  // archive from before the damage.
  EXPECT_EQ(ReadBytes("ARCH.KRX"), bad);
  EXPECT_EQ(ReadBytes("FIX_0001.KRX"), good);
  EXPECT_EQ(shell::ExitCode, 90);
}

TEST_F(MaintTest, TestSalvagesEveryIntactFileOfADamagedStream) {
  MakeArchive("ARCH.KRX");
  const std::vector<std::string> all = Stored("ARCH.KRX");
  Bytes bad = ReadBytes("ARCH.KRX");
  // The archive has no protection, so a flipped byte cannot be mended and the version it belongs
  // to is lost. The offset of 200 falls inside the packed stream of A.TXT;1.
  bad[StreamOffset("ARCH.KRX", "A.TXT;1") + 200] ^= 0xFF;
  WriteBytes("ARCH.KRX", bad);
  Run({"T", "-F", "ARCH"});
  EXPECT_EQ(ReadBytes("ARCH.KRX"), bad);
  std::vector<std::string> want;
  // Of the five versions four remain. A.TXT;1 is dropped, and the former A.TXT;2 is expected under
  // index 1 with its old length and check value.
  for (const std::string& v : all)
    if (v.rfind("A.TXT;1=", 0) != 0) want.push_back(v);
  // The version behind the damaged one moves up to index 1.
  for (std::string& v : want)
    if (v.rfind("A.TXT;2=", 0) == 0) v.replace(0, 7, "A.TXT;1");
  EXPECT_EQ(Stored("FIX_0001.KRX"), want);
}

TEST_F(MaintTest, TestNumbersCopiesFromTheFirstFreeName) {
  for (const char* name : {"A1.KRX", "A2.KRX"}) {
    MakeArchive(name);
    Bytes bad = ReadBytes(name);
    bad[StreamOffset(name, "B.TXT") + 10] ^= 0xFF;
    WriteBytes(name, bad);
  }
  MakeArchive("A3.KRX");
  // With numbers 1 and 3 taken, the copy of A1 gets 2. The search for A2 then passes over 2 and 3
  // and ends at 4.
  File("FIX_0001.KRX", "taken");
  File("FIX_0003.KRX", "taken");
  Run({"T", "-F", "A*"});
  EXPECT_EQ(ReadBytes("FIX_0001.KRX"), (Bytes{'t', 'a', 'k', 'e', 'n'}));
  EXPECT_TRUE(fs::exists("FIX_0002.KRX"));
  EXPECT_TRUE(fs::exists("FIX_0004.KRX"));
  EXPECT_FALSE(fs::exists("FIX_0005.KRX"));  // the sound archive needs none
}

// Two test runs in one directory never share a repair copy: a name that
// another run holds (it is making that copy) is passed over.
TEST_F(MaintTest, TestPassesOverARepairNameAnotherRunIsMaking) {
  MakeArchive("A1.KRX");
  Bytes bad = ReadBytes("A1.KRX");
  bad[StreamOffset("A1.KRX", "B.TXT") + 10] ^= 0xFF;
  WriteBytes("A1.KRX", bad);
  platform::DosNameLock other;
  // The name is held by a lock alone and no such file exists, so a search that looked just for
  // files would take FIX_0001.KRX.
  ASSERT_EQ(platform::DosTryNameLock(archive::ArchiveLockName("FIX_0001.KRX"),
                                     platform::NameLockKind::Exclusive, &other),
            platform::DOSERR_NONE);
  Run({"T", "-F", "A1"});
  platform::DosReleaseNameLock(&other);
  EXPECT_FALSE(fs::exists("FIX_0001.KRX"));
  EXPECT_TRUE(fs::exists("FIX_0002.KRX"));
}

TEST_F(MaintDeathTest, TestWithEveryRepairNameTakenEndsBeforeTesting) {
  MakeArchive("ARCH.KRX");
  for (int n = 1; n <= 9999; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "FIX_%04d.KRX", n);
    // The braces matter: with round brackets the statement would declare a stream called name. The
    // temporary makes an empty file and closes it at once.
    std::ofstream{name};
  }
  // The archive is sound and would need no copy, so error 150 shows that the name is sought before
  // the test begins. The question marks are escaped because the text is matched as a regular
  // expression.
  KRX_FATAL(Run({"T", "ARCH"}), 150, "cannot create a FIX_\\?\\?\\?\\?.KRX file");
}

int probeCalls = 0;
int probeStop = 0;
void StopAtProbe(const char*) {
  // _exit skips destructors and exit handlers, so the process stops as if killed and nothing is
  // tidied up. The counter goes up before the comparison, so a probeStop of 0 does not stop a run.
  if (++probeCalls == probeStop) _exit(3);
}

TEST_F(MaintDeathTest, TestRestoresAKilledUpdateIntoTheCopy) {
  MakeArchive("ARCH.KRX");
  const Bytes good = ReadBytes("ARCH.KRX");
  File("NEW.TXT", Text(7, 20000));
  // Kill the in-place update at a point where the archive is already cut.
  bool found = false;
  // Each round lets the add die one probe later, until it leaves both an ARCH.KRR and an archive
  // that differs from the good one. That is the state the test needs, and its place among the
  // probes is not assumed.
  for (probeStop = 3; probeStop < 40 && !found; ++probeStop) {
    // Status 3 means stopped at the probe; 0 means the add ended before reaching it. Both are fine
    // for a round of the search.
    EXPECT_EXIT(
        {
          probeCalls = 0;
          archive::SetUpdateProbe(StopAtProbe);
          Run({"A", "-I", "ARCH", "NEW.TXT"});
          _exit(0);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); },
        "");
    found = fs::exists("ARCH.KRR") && ReadBytes("ARCH.KRX") != good;
    if (!found) {
      // A round that missed the wanted state may still have changed the files, so the next one
      // gets the original archive back without a recovery file.
      fs::remove("ARCH.KRR");
      WriteBytes("ARCH.KRX", good);
    }
  }
  ASSERT_TRUE(found);
  const Bytes cut = ReadBytes("ARCH.KRX");
  Run({"T", "-F", "ARCH"});
  // The copy is the archive from before the add. The cut archive and its recovery file both stay
  // as they were, so testing uses up nothing that a later recovery needs.
  EXPECT_EQ(ReadBytes("FIX_0001.KRX"), good);
  EXPECT_EQ(ReadBytes("ARCH.KRX"), cut);
  EXPECT_TRUE(fs::exists("ARCH.KRR"));
}

void TagVersion(const std::string& archiveName, const std::string& path, const std::string& tag,
                const std::string& data) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveInPlace(archiveName.c_str());
  const archive::VmAddr v = archive::ResolveVersionPath(path);
  ASSERT_NE(v, archive::VM_NULL);
  archive::VersionNode vn = archive::LoadVersion(v);
  // AddTag changes the head of the tag list in the local copy, so StoreVersion must follow. The
  // data goes in as plain bytes without a closing NUL.
  archive::AddTag(vn.tags, tag, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  archive::StoreVersion(v, vn);
  archive::CloseArchive();
}

// Every tag as PATH:NAME=DATA, in tree order.
std::vector<std::string> Tags(const std::string& archiveName) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveRead(archiveName.c_str());
  std::vector<std::string> out;
  archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t) {
    for (archive::VmAddr t = archive::LoadVersion(v).tags; t != archive::VM_NULL; t = archive::LoadTag(t).next) {
      const Bytes d = archive::TagData(t);
      // Tags beginning with TRV: are put there by the add command. Leaving them out keeps the
      // lists down to what the tests attached.
      if (archive::LoadTag(t).header.Name().rfind("TRV:", 0) == 0) continue;
      out.push_back(archive::VersionPathText(v) + ":" + std::string(archive::LoadTag(t).header.Name()) + "=" +
                    std::string(d.begin(), d.end()));
    }
  });
  archive::CloseArchive();
  return out;
}

std::string Captured(const std::function<void()>& run) {
  // gtest allows one capture of standard output at a time, so run must not call this function
  // again.
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// A salvage keeps the tags of every intact version, the versions behind a
// lost one move up with theirs, and the lost one's tags are left out; the
// damage is beyond what the protection mends (two sectors of one group).
TEST_F(MaintTest, SalvageKeepsTheTagsOfEveryIntactVersion) {
  struct Row {
    bool tagged;  // long (lower-case) names and a note on every version
    bool protect;
  } rows[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.tagged ? "tagged" : "untagged") + (r.protect ? ", protected" : ""));
    // The four rounds share one directory. Emptying it also removes the last FIX_0001.KRX, so each
    // round finds its copy under number 1 again.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    const std::string a = r.tagged ? "a.bin" : "A.BIN";
    // Bytes that hardly compress keep the packed stream about as long as the file, 40000 bytes.
    // The second damaged byte, a whole round of groups further on, then still falls in the same
    // version.
    auto noise = [](unsigned seed) {
      std::string n(40000, '\0');
      for (char& c : n) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      return n;
    };
    File(a, noise(1));
    File(r.tagged ? "b.txt" : "B.TXT", Text(2, 5000));
    File(r.tagged ? "sub/c.txt" : "SUB/C.TXT", Text(3, 12000));
    Run({"A", "-S", "ARCH", "*.*"});
    for (unsigned i = 0; i < 2; ++i) {
      File(a, noise(10 + i));
      Run({"A", "-I", "ARCH", a});
    }
    // Paths inside the archive are upper case, even in the rounds that add lower-case names.
    const std::vector<std::string> paths{"A.BIN", "A.BIN;1", "A.BIN;2", "B.TXT", "SUB\\C.TXT"};
    // Each note holds the path its version has now. After the salvage the note still tells the old
    // path, which shows whether a tag moved along with its own version.
    if (r.tagged)
      for (const std::string& p : paths) TagVersion("ARCH.KRX", p, "NOTE", p);
    if (r.protect) Run({"P", "ARCH"});
    const std::vector<std::string> all = Stored("ARCH.KRX");
    ASSERT_EQ(all.size(), 5u);
    Bytes bad = ReadBytes("ARCH.KRX");
    const uint32_t at = StreamOffset("ARCH.KRX", "A.BIN;1") + 200;
    bad[at] ^= 0xFF;
    if (r.protect) {
      const archive::FileHeader h = archive::DecodeFileHeader(std::span(bad).first<archive::FILE_HEADER_SIZE>());
      const uint32_t groups = archive::ComputeProtectionLayout(uint64_t{h.length} + 13).groups;
      // The second flip lies at 200 + 512 * groups in the stream, here below 39200 of about 40000
      // bytes.
      ASSERT_LT(512u * groups, 39000u);
      // Sectors that are groups apart share a group, so this is the second bad sector of one group
      // and the protection cannot restore it.
      bad[at + 512 * groups] ^= 0xFF;
    }
    WriteBytes("ARCH.KRX", bad);
    // Clears the code 90 of the round before, which would otherwise satisfy the check below by
    // itself.
    shell::ResetExitState();
    const std::string out = Captured([&] { Run({"T", "-F", "ARCH"}); });
    EXPECT_EQ(shell::ExitCode, 90);
    EXPECT_NE(out.find(r.protect ? "some files might still be damaged" : "some files might be damaged"),
              std::string::npos)
        << out;
    EXPECT_EQ(ReadBytes("ARCH.KRX"), bad);
    std::vector<std::string> want;
    for (const std::string& v : all)
      if (v.rfind("A.BIN;1=", 0) != 0) want.push_back(v);
    for (std::string& v : want)
      if (v.rfind("A.BIN;2=", 0) == 0) v.replace(0, 7, "A.BIN;1");
    EXPECT_EQ(Stored("FIX_0001.KRX"), want);
    std::vector<std::string> tags;
    // "A.BIN;1:NOTE=A.BIN;2" is the telling entry: the version moved up from index 2 to 1 and kept
    // its note, while the note of the lost A.BIN;1 is gone.
    if (r.tagged)
      tags = {"A.BIN:NOTE=A.BIN", "A.BIN;1:NOTE=A.BIN;2", "B.TXT:NOTE=B.TXT", "SUB\\C.TXT:NOTE=SUB\\C.TXT"};
    EXPECT_EQ(Tags("FIX_0001.KRX"), tags);
    // The long names come through with the files.
    archive::OpenArchiveRead("FIX_0001.KRX");
    // Lower-case names are stored in a tag of their own, so that tag must be on each version in
    // the tagged rounds and on none in the others.
    archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t) {
      const bool longName = archive::FindTag(archive::LoadVersion(v).tags, "TRV:Win95 LongN") != archive::VM_NULL;
      EXPECT_EQ(longName, r.tagged) << archive::VersionPathText(v);
    });
    archive::CloseArchive();
  }
}

TEST_F(MaintTest, OptimizeKeepsEveryVersionInOrderWithItsTagsAndShrinks) {
  File("A.TXT", Text(1, 40000));
  File("B.TXT", Text(2, 5000));
  Run({"A", "-TF", "ARCH", "*.TXT"});
  for (unsigned i = 0; i < 3; ++i) {
    File("A.TXT", Text(20 + i, 40000));
    Run({"A", "-I", "-TF", "ARCH", "A.TXT"});
  }
  // Index 0 is the newest of four versions and index 3 the oldest, so index 2 is the second
  // oldest.
  TagVersion("ARCH.KRX", "A.TXT;2", "NOTE", "second oldest");
  TagVersion("ARCH.KRX", "B.TXT", "NOTE", "only one");
  const std::vector<std::string> versions = Stored("ARCH.KRX");
  const std::vector<std::string> tags = Tags("ARCH.KRX");
  ASSERT_EQ(versions.size(), 5u);
  const auto before = fs::file_size("ARCH.KRX");
  const std::string out = Captured([&] { Run({"O", "ARCH"}); });
  EXPECT_LT(fs::file_size("ARCH.KRX"), before);
  EXPECT_EQ(Stored("ARCH.KRX"), versions);
  EXPECT_EQ(Tags("ARCH.KRX"), tags);
  EXPECT_NE(out.find("Highest revision number is 3"), std::string::npos) << out;
  // The reported old size must be the one measured before the command ran, with digits grouped as
  // the program prints them.
  EXPECT_NE(out.find("Old = " + shell::FormatGrouped(static_cast<int64_t>(before)) + " bytes"), std::string::npos)
      << out;
  EXPECT_NE(out.find("% reduction"), std::string::npos);
  // Only the archive is left: no copy, target, tag file or directory.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.TXT", "ARCH.KRX", "B.TXT"}));
}

void TagDir(const std::string& archiveName, const std::string& path, const std::string& tag,
            const std::string& data) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveInPlace(archiveName.c_str());
  const archive::VmAddr d = archive::FindPath(path, false);
  ASSERT_NE(d, archive::VM_NULL);
  // Same pattern as for versions: the tag list hangs on a local copy that StoreDir has to write
  // back.
  archive::DirNode dn = archive::LoadDir(d);
  archive::AddTag(dn.tags, tag, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  archive::StoreDir(d, dn);
  archive::CloseArchive();
}

void SetLabel(const std::string& archiveName, const std::string& label) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveInPlace(archiveName.c_str());
  auto& stored = archive::CurrentSlot().endInfo.label;
  // Blanks wipe an earlier label and pad a shorter one. The copy does not check the length, so the
  // label must fit the field.
  stored.fill(' ');
  std::copy(label.begin(), label.end(), stored.begin());
  archive::CloseArchive();
}

std::string Label(const std::string& archiveName) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveRead(archiveName.c_str());
  const auto& l = archive::CurrentSlot().endInfo.label;
  // The text keeps its padding: "BACKUP 7" comes back as 11 characters, the last three blank.
  std::string out(l.begin(), l.end());
  archive::CloseArchive();
  return out;
}

// Every directory as PATH attributes time [TAG=DATA ...], sorted.
std::vector<std::string> Dirs(const std::string& archiveName) {
  archive::SelectArchiveSlot(0);
  archive::ArchiveOptions = archive::ArchiveSettings{};
  archive::OpenArchiveRead(archiveName.c_str());
  std::vector<std::string> out;
  // A std::function lets the lambda call itself. It lists a directory, then what lies below, then
  // goes on to the next sibling; the root gets no line of its own.
  std::function<void(archive::VmAddr)> walk = [&](archive::VmAddr dir) {
    for (archive::VmAddr s = archive::LoadDir(dir).firstSubdir; s != archive::VM_NULL;) {
      const archive::DirNode d = archive::LoadDir(s);
      std::string line = archive::DirPathText(s) + " " + std::to_string(d.entry.attributes) + " " +
                         std::to_string(d.entry.time);
      for (archive::VmAddr t = d.tags; t != archive::VM_NULL; t = archive::LoadTag(t).next) {
        const Bytes data = archive::TagData(t);
        line += " " + std::string(archive::LoadTag(t).header.Name()) + "=" + std::string(data.begin(), data.end());
      }
      out.push_back(line);
      walk(s);
      s = d.nextSibling;
    }
  };
  walk(archive::RootDir());
  archive::CloseArchive();
  // Sorting takes the order of siblings out of the comparison, while attributes, times and tags
  // still count.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MaintTest, OptimizeKeepsDirectoriesWithoutFilesTheirTagsAndTheLabel) {
  MakeTreeArchive("ARCH.KRX");
  const std::vector<std::string> dirs = Dirs("ARCH.KRX");
  ASSERT_EQ(dirs.size(), 4u);  // EMPTY, EMPTY\INNER, SUB, SUB\HOLLOW
  const std::vector<std::string> versions = Stored("ARCH.KRX");
  const std::vector<std::string> tags = Tags("ARCH.KRX");
  const auto before = fs::file_size("ARCH.KRX");
  const std::string out = Captured([&] { Run({"O", "ARCH"}); });
  ASSERT_NE(out.find("Highest revision number is 3"), std::string::npos) << out;
  // Without these two requirements an optimize that gave up and kept the old archive would pass
  // the comparisons below without having rebuilt anything.
  ASSERT_LT(fs::file_size("ARCH.KRX"), before) << out;
  EXPECT_EQ(Dirs("ARCH.KRX"), dirs);
  EXPECT_EQ(Stored("ARCH.KRX"), versions);
  EXPECT_EQ(Tags("ARCH.KRX"), tags);
  EXPECT_EQ(Label("ARCH.KRX"), "BACKUP 7   ");
}

TEST_F(MaintTest, SalvageKeepsTheIntactDirectoryRecordsAndTheLabel) {
  MakeTreeArchive("ARCH.KRX");
  const std::vector<std::string> dirs = Dirs("ARCH.KRX");
  Bytes bad = ReadBytes("ARCH.KRX");
  // SUB\C.TXT is the only file in SUB. The salvage loses it, yet SUB must still be there with its
  // time and its tag.
  bad[StreamOffset("ARCH.KRX", "SUB\\C.TXT") + 200] ^= 0xFF;
  WriteBytes("ARCH.KRX", bad);
  Run({"T", "-F", "ARCH"});
  EXPECT_EQ(ReadBytes("ARCH.KRX"), bad);
  ASSERT_TRUE(fs::exists("FIX_0001.KRX"));
  for (const std::string& v : Stored("FIX_0001.KRX")) EXPECT_EQ(v.rfind("SUB\\C.TXT", 0), std::string::npos) << v;
  EXPECT_EQ(Dirs("FIX_0001.KRX"), dirs);
  EXPECT_EQ(Label("FIX_0001.KRX"), "BACKUP 7   ");
}

TEST_F(MaintTest, CopyIsMadeUnderANewNameWhenCreatingFailsTwice) {
  MakeArchive("ARCH.KRX");
  const std::vector<std::string> versions = Stored("ARCH.KRX");
  const auto before = fs::file_size("ARCH.KRX");
  // Only the first two creations of a work file fail.
  platform::ArmFault(platform::FaultKind::Create, 1, EACCES, false, "K$$");
  platform::ArmFault(platform::FaultKind::Create, 2, EACCES, false, "K$$");
  // The third attempt to create a work file succeeds, and the optimize must then end as usual: a
  // smaller archive, the same versions and no work file left.
  const std::string out = Captured([&] { Run({"O", "ARCH"}); });
  EXPECT_LT(fs::file_size("ARCH.KRX"), before) << out;
  EXPECT_EQ(Stored("ARCH.KRX"), versions);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.TXT", "ARCH.KRX", "B.TXT", "SUB"}));
}

TEST_F(MaintTest, OptimizeThatCannotShrinkLeavesTheArchiveWithWarning15) {
  File("ONE.TXT", Text(3, 3000));
  Run({"A", "ARCH", "ONE.TXT"});
  // Once optimised, the same rebuild gives the same size again.
  Run({"O", "ARCH"});
  // The first optimize may itself have ended with warning 15, so the code is cleared to make sure
  // the second one sets it.
  shell::ExitCode = 0;
  const Bytes before = ReadBytes("ARCH.KRX");
  const std::string out = Captured([&] { Run({"O", "ARCH"}); });
  EXPECT_EQ(ReadBytes("ARCH.KRX"), before);
  EXPECT_EQ(shell::ExitCode, 15);
  // With one version in the archive the highest number is 0, and that level is announced as the
  // revision free files and not as revision 0.
  EXPECT_NE(out.find("Highest revision number is 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Processing revision 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Processing revision free files"), std::string::npos) << out;
  EXPECT_NE(out.find("has not changed"), std::string::npos) << out;
}

TEST_F(MaintTest, SuperOptimizeReportsAgainstTheSizeBeforeTheFirstPass) {
  File("A.TXT", Text(1, 30000));
  Run({"A", "-TF", "ARCH", "A.TXT"});
  File("A.TXT", Text(2, 30000));
  Run({"A", "-I", "-TF", "ARCH", "A.TXT"});
  const std::vector<std::string> versions = Stored("ARCH.KRX");
  const auto before = fs::file_size("ARCH.KRX");
  const std::string out = Captured([&] { Run({"O3", "ARCH"}); });
  size_t passes = 0;
  // Counts the passes by searching on from one character behind each hit; O3 must make three.
  for (size_t at = out.find("Analyzing archive depth"); at != std::string::npos;
       at = out.find("Analyzing archive depth", at + 1))
    ++passes;
  EXPECT_EQ(passes, 3u);
  // Equal first and last positions mean a single report. The next check rules out that both
  // searches found nothing.
  EXPECT_EQ(out.find("Old = "), out.rfind("Old = ")) << out;  // one report, at the end
  EXPECT_NE(out.find("Old = " + shell::FormatGrouped(static_cast<int64_t>(before)) + " bytes, new = " +
                     shell::FormatGrouped(static_cast<int64_t>(fs::file_size("ARCH.KRX")))),
            std::string::npos)
      << out;
  EXPECT_EQ(Stored("ARCH.KRX"), versions);
}

TEST_F(MaintTest, ResultOnAnotherFileSystemIsCopiedBesideTheArchiveFirst) {
  File("A.TXT", Text(1, 30000));
  Run({"A", "-TF", "ARCH", "A.TXT"});
  File("A.TXT", Text(2, 30000));
  Run({"A", "-I", "-TF", "ARCH", "A.TXT"});
  const std::vector<std::string> versions = Stored("ARCH.KRX");
  const auto before = fs::file_size("ARCH.KRX");
  fs::create_directory("WORKTMP");
  // A temporary directory apart from the archive makes the result travel by rename, and the armed
  // EXDEV error acts as if that crossed file systems. The command must then copy the result and
  // still empty WORKTMP.
  shell::SavedConfig.tempPath = "WORKTMP";
  // The rename out of the temporary location crosses file systems.
  platform::ArmFault(platform::FaultKind::Rename, 1, EXDEV, false, ".krx");
  Run({"O", "ARCH"});
  EXPECT_EQ(platform::FaultCallCount(platform::FaultKind::Rename) > 0, true);
  EXPECT_LT(fs::file_size("ARCH.KRX"), before);
  EXPECT_EQ(Stored("ARCH.KRX"), versions);
  EXPECT_TRUE(fs::is_empty("WORKTMP"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.TXT", "ARCH.KRX", "WORKTMP"}));
}

TEST_F(MaintDeathTest, OptimizeRefusedByItsLockChangesNothing) {
  MakeArchive("ARCH.KRX");
  // The lock sits in SUB, so it must be found anywhere in the tree before work begins.
  AddControlEntry("ARCH.KRX", "SUB", "K$~NOOPT.LCK");
  const Bytes before = ReadBytes("ARCH.KRX");
  KRX_FATAL(Run({"O", "ARCH"}), 140, "archive is protected against optimizing");
  EXPECT_EQ(ReadBytes("ARCH.KRX"), before);
}

TEST_F(MaintDeathTest, AFailedOptimizeRemovesItsWorkFilesAndKeepsTheArchive) {
  MakeArchive("ARCH.KRX");
  const Bytes before = ReadBytes("ARCH.KRX");
  // The temporary directory cannot be made, after the copy, target and tag
  // file exist.
  EXPECT_EXIT(
      {
        platform::ArmFault(platform::FaultKind::Mkdir, 1, EACCES, true);
        Run({"O", "ARCH"});
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) >= 100; }, "");
  // The fault was armed in the child and ends with it. The parent checks the shared directory: the
  // same archive bytes, and no copy, target or tag file left.
  EXPECT_EQ(ReadBytes("ARCH.KRX"), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.TXT", "ARCH.KRX", "B.TXT", "SUB"}));
}

int optimizeProbes = 0;
void CountProbe(const char*) { ++optimizeProbes; }

TEST_F(MaintDeathTest, AKilledOptimizeLeavesTheArchiveWhollyOldOrWhollyNew) {
  File("A.TXT", Text(1, 20000));
  Run({"A", "-TF", "ARCH", "A.TXT"});
  File("A.TXT", Text(2, 20000));
  File("B.TXT", Text(3, 3000));
  Run({"A", "-I", "-TF", "ARCH", "*.TXT"});
  const Bytes old = ReadBytes("ARCH.KRX");
  // A full run without a kill comes first. It counts the probes, which gives the range of points
  // to stop at, and yields the finished archive to compare with.
  optimizeProbes = 0;
  archive::SetUpdateProbe(CountProbe);
  Run({"O", "ARCH"});
  archive::SetUpdateProbe(nullptr);
  const Bytes optimized = ReadBytes("ARCH.KRX");
  ASSERT_NE(optimized, old);
  ASSERT_GT(optimizeProbes, 5);
  const int total = optimizeProbes;
  // At most a few dozen stops are tried. With 60 probes the step is 60 / 25 = 2, giving stops 1,
  // 3, 5 up to 59; with fewer than 50 probes each one is tried.
  for (int stop = 1; stop <= total; stop += std::max(1, total / 25)) {
    SCOPED_TRACE(stop);
    // The run before may have replaced the archive, so each one starts from the old bytes.
    WriteBytes("ARCH.KRX", old);
    EXPECT_EXIT(
        {
          probeCalls = 0;
          probeStop = stop;
          archive::SetUpdateProbe(StopAtProbe);
          Run({"O", "ARCH"});
          _exit(0);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); },
        "");
    const Bytes now = ReadBytes("ARCH.KRX");
    // Bytes are compared with both archives, so a mixture of the two fails. This relies on the
    // optimize giving the same bytes each time from the same input.
    EXPECT_TRUE(now == old || now == optimized);
    EXPECT_FALSE(fs::exists("ARCH.KRR"));
  }
}

TEST_F(MaintDeathTest, KeyCommandEndsWithTheDigitOrWith255) {
  struct Row {
    int key;
    int code;
  } rows[] = {{'7', 7}, {'0', 0}, {'A', 255}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // The command must end the process by itself; a Run that returned would fail this check. The
    // key is placed in the child, so none is left waiting for the next row.
    EXPECT_EXIT(
        {
          shell::StuffKey(r.key);
          Run({"\\M"});
        },
        ::testing::ExitedWithCode(r.code), "");
  }
  // The result file stands in for the summary.
  EXPECT_TRUE(fs::exists("K$~RESLT.OK"));
}

TEST_F(MaintTest, ExportThenImportCarriesTagsToAnotherArchive) {
  MakeArchive("SRC.KRX");
  TagVersion("SRC.KRX", "A.TXT;1", "COLOUR", "blue");
  TagVersion("SRC.KRX", "SUB\\C.TXT", "COLOUR", "green");
  TagVersion("SRC.KRX", "SUB\\C.TXT", "SIZE", "large");
  fs::copy_file("SRC.KRX", "DST.KRX");
  // DST loses its tags through an import that removes them all ...
  Bytes clear;
  // Each record is the length with the closing NUL (8 for "A.TXT;1"), 0x80, the path, a NUL, the
  // operation and a zero that ends the operations. Two further zeros end the file.
  for (const char* path : {"A.TXT;1", "SUB\\C.TXT"}) {
    const std::string p = path;
    clear.push_back(static_cast<uint8_t>(p.size() + 1));
    clear.push_back(0x80);
    clear.insert(clear.end(), p.begin(), p.end());
    clear.insert(clear.end(), {0, archive::TAGOP_REMOVE_ALL, 0});
  }
  clear.insert(clear.end(), {0, 0});
  WriteBytes("CLEAR.DAT", clear);
  // This import is written with ~ and the next one with a backslash, so both prefixes of the
  // interface commands are used.
  Run({"~R", "DST", "CLEAR.DAT"});
  // Proves that the tags are really gone; otherwise the later comparison could pass with an import
  // that did nothing.
  ASSERT_TRUE(Tags("DST.KRX").empty());
  // ... and gets them back from the export of SRC.
  Run({"\\X", "SRC", "TAGS.DAT"});
  Run({"\\R", "DST", "TAGS.DAT"});
  EXPECT_EQ(Tags("DST.KRX"), Tags("SRC.KRX"));
  EXPECT_EQ(Tags("DST.KRX").size(), 3u);
  EXPECT_TRUE(shell::InterfaceMode);
}

TEST_F(MaintTest, DumpShowsEveryVersionWithItsCheckValue) {
  MakeArchive("ARCH.KRX");
  const std::string out = Captured([&] { Run({"\\D", "ARCH"}); });
  archive::SelectArchiveSlot(0);
  archive::OpenArchiveRead("ARCH.KRX");
  std::vector<std::string> checks;
  archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t) {
    const archive::VersionNode vn = archive::LoadVersion(v);
    // The expected text comes from the same formatting function that the archive layer offers, so
    // the test checks that each version appears and not how the value is spelled.
    checks.push_back("CHECK=" + archive::DumpCheckText(vn.info.checksum, vn.info.length));
  });
  archive::CloseArchive();
  ASSERT_EQ(checks.size(), 5u);
  for (const std::string& c : checks) EXPECT_NE(out.find(c), std::string::npos) << c << "\n" << out;
  EXPECT_EQ(out.find("Listing files from"), std::string::npos);
}

TEST_F(MaintDeathTest, InterfaceCommandsRefuseMissingArguments) {
  struct Row {
    std::vector<std::string> words;
    // The text is a regular expression inside a C++ string, so one printed backslash takes four in
    // the source.
    const char* text;
  } rows[] = {
      {{"\\V"}, "no file specified"},
      {{"\\K"}, "no path specified"},
      {{"\\X"}, "no archive specified"},
      {{"\\R", "ARCH"}, "no dumpfile specified"},
      {{"\\Q"}, "unkown command \\\\Q"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    KRX_FATAL(Run(r.words), 120, r.text);
  }
}

TEST_F(MaintTest, TreeCommandEmptiesTheDirectoryButKeepsItsOwnEntries) {
  File("DOOMED/A.TXT", "a");
  File("DOOMED/SUB/B.TXT", "b");
  File("DOOMED/KEEP.K~K", "kept");
  Run({"\\K", "DOOMED"});
  // The named directory itself survives although its subdirectory goes, and so does the file with
  // the extension K~K.
  EXPECT_TRUE(fs::is_directory("DOOMED"));
  EXPECT_FALSE(fs::exists("DOOMED/A.TXT"));
  EXPECT_FALSE(fs::exists("DOOMED/SUB"));
  EXPECT_TRUE(fs::exists("DOOMED/KEEP.K~K"));
}

TEST_F(MaintTest, RemoveEmptyDirectoriesDropsOnlyDirectoriesWithoutFiles) {
  MakeArchive("ARCH.KRX");
  File("X.TXT", "x");
  File("Y.TXT", "y");
  Run({"A", "-F", "ARCH", "X.TXT", "#GONE\\"});
  Run({"A", "-F", "ARCH", "Y.TXT", "#KEPT\\"});
  // Deleting its one file leaves GONE in the archive as an empty directory. The check below
  // confirms this before $RED is asked to remove it.
  Run({"D", "ARCH", "GONE\\X.TXT"});
  archive::SelectArchiveSlot(0);
  archive::OpenArchiveRead("ARCH.KRX");
  ASSERT_NE(archive::FindPath("GONE", false), archive::VM_NULL);
  // The archive is closed before the next command, which opens the same file within this process.
  archive::CloseArchive();
  Run({"$RED", "ARCH"});
  archive::SelectArchiveSlot(0);
  archive::OpenArchiveRead("ARCH.KRX");
  EXPECT_EQ(archive::FindPath("GONE", false), archive::VM_NULL);
  EXPECT_NE(archive::FindPath("KEPT", false), archive::VM_NULL);
  EXPECT_NE(archive::FindPath("SUB", false), archive::VM_NULL);
  archive::CloseArchive();
}

TEST_F(MaintTest, DosCommandRunsTheLineAndTheNextCommandFollows) {
  MakeArchive("ARCH.KRX");
  const std::string out = Captured([&] { Run({"$DOS", "ECHO", "HELLO", ">", "OUT.TXT", "&", "L", "ARCH"}); });
  // The words up to & are joined again with a blank after each, which is why the expected message
  // ends in one. What follows & runs as a separate command.
  EXPECT_NE(out.find("Executing DOS command: ECHO HELLO > OUT.TXT "), std::string::npos) << out;
  std::ifstream in("OUT.TXT");
  std::string line;
  std::getline(in, line);
  // Just the first five characters count, since the shell may leave a blank behind the word.
  EXPECT_EQ(line.substr(0, 5), "HELLO");
  EXPECT_NE(out.find("Listing files from ARCH.KRX"), std::string::npos) << out;
}

TEST_F(MaintTest, TimeStampTakesTheNewestEntry) {
  MakeArchive("ARCH.KRX");
  // An old date makes the change visible. MakeArchive calls File() five times, so the newest entry
  // is dated 1000000050, and two seconds of slack allow for the steps of DOS times.
  struct utimbuf t {100000, 100000};
  utime("ARCH.KRX", &t);
  Run({"$TSN", "ARCH"});
  struct stat st {};
  stat("ARCH.KRX", &st);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(clock_), 2.0);
}

// --- conversion and revising the comment, with a stand-in for the viewer -----

// What the stand-in viewer does: the expander writes a small tree into the
// current directory (or nothing), the editor writes a new comment.
struct FakeViewer {
  bool expands = true;
  std::string comment = "revised comment\r\n";
  std::string commentSeen;  // the comment file as the editor found it
  std::vector<std::string> lines;
};
// A global, because the runner is a plain function without a place for state. SetUp replaces it
// with a new one for each test.
FakeViewer fake;

void RunFakeViewer(const std::string& line) {
  // All lines are recorded, including those that cause no action, so tests can check which calls
  // were made and in what order.
  fake.lines.push_back(line);
  if (line.rfind("KVIS -H EXPANDERS ", 0) == 0 && fake.expands) {
    // The files are written relative to the current directory, so the command must have entered
    // its work directory before it calls the viewer.
    fs::create_directories("deep/er");
    std::ofstream("deep/er/a long name.txt", std::ios::binary) << Text(7, 9000);
    std::ofstream("TOP.TXT", std::ios::binary) << Text(8, 4000);
  } else if (line == "KVIS -E K$~COMM.TXT") {
    const Bytes seen = ReadBytes("K$~COMM.TXT");
    fake.commentSeen.assign(seen.begin(), seen.end());
    std::ofstream("K$~COMM.TXT", std::ios::binary | std::ios::trunc) << fake.comment;
    // Plays an editor that keeps a backup, which the command has to remove along with the comment
    // file.
    std::ofstream("K$~COMM.BAK") << "old";
  }
}

class ConvertTest : public MaintTest {
 protected:
  void SetUp() override {
    // The base goes first, since it resets the settings and would overwrite the tempPath given
    // below. A directory of its own lets TempEmpty() notice a forgotten work file.
    MaintTest::SetUp();
    fake = FakeViewer{};
    shell::SetViewerRunner(RunFakeViewer);
    fs::create_directories("tmp");
    shell::Config.tempPath = "tmp";
  }
  void TearDown() override {
    shell::SetViewerRunner(nullptr);
    MaintTest::TearDown();
  }
  bool TempEmpty() { return fs::is_empty("tmp"); }
};

TEST_F(ConvertTest, ConvertsTheExpandedTreeAndLeavesTheForeignArchive) {
  WriteBytes("OLD.ZIP", Bytes(20000, 'z'));
  Run({"C", "OLD.ZIP"});
  EXPECT_EQ(ReadBytes("OLD.ZIP"), Bytes(20000, 'z'));
  ASSERT_TRUE(fs::exists("OLD.KRX"));
  ASSERT_EQ(fake.lines.size(), 2u);
  // The expander gets a full path with a drive, which stays valid from inside the work directory.
  EXPECT_EQ(fake.lines[0].rfind("KVIS -H EXPANDERS C:\\", 0), 0u) << fake.lines[0];
  EXPECT_NE(fake.lines[0].find(".ZIP"), std::string::npos) << fake.lines[0];
  EXPECT_EQ(fake.lines[1], "KVIS -I AFTER-CONVERT");
  const std::vector<std::string> stored = Stored("OLD.KRX");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(TempEmpty());
  EXPECT_EQ(shell::ExitCode, 0);
}

TEST_F(ConvertTest, ConvertedNameKeepsThePlaceAndTakesTheOwnExtension) {
  // The dot in the directory A.B must not be taken for the start of the extension. A name without
  // one gets .KRX appended.
  EXPECT_EQ(ConvertedName("C:\\OLD\\A.B\\FILE.ZIP"), "C:\\OLD\\A.B\\FILE.KRX");
  EXPECT_EQ(ConvertedName("..\\NOEXT"), "..\\NOEXT.KRX");
  setenv("KRX_PKC", "ON", 1);
  EXPECT_EQ(ConvertedName("FILE.7Z"), "FILE.PKX");
  // SetUp does not clear this variable, so it has to be removed here or later tests would produce
  // .PKX names.
  unsetenv("KRX_PKC");
}

TEST_F(ConvertTest, VirusScanRunsInTheExpandedTreeWhenSwitchedOn) {
  shell::Config.convertVirusScan = shell::CFG_ON;
  shell::SavedConfig = shell::Config;
  WriteBytes("OLD.ZIP", Bytes(100, 'z'));
  // The name is given without its extension, and OLD.ZIP must be found all the same. The scan is
  // the third call, after expanding and AFTER-CONVERT.
  Run({"C", "OLD"});
  ASSERT_EQ(fake.lines.size(), 3u);
  EXPECT_EQ(fake.lines[2], "KVIS -I VIRUS-SCAN");
  EXPECT_TRUE(fs::exists("OLD.KRX"));
}

TEST_F(ConvertTest, ConvertFailuresAreErrors65AndLeaveNoWorkFiles) {
  WriteBytes("A.ZIP", Bytes(50, 'a'));
  WriteBytes("A.KRX", Bytes(60, 'k'));
  WriteBytes("B.ZIP", Bytes(50, 'b'));
  fake.expands = false;
  Run({"C", "A.ZIP", "B.ZIP"});
  EXPECT_EQ(ReadBytes("A.ZIP"), Bytes(50, 'a'));
  EXPECT_EQ(ReadBytes("A.KRX"), Bytes(60, 'k'));
  // Both lines belong to B: its expansion and AFTER-CONVERT, which is called even if nothing came
  // out. A.ZIP is refused for its existing A.KRX before the viewer is started, and the command
  // still goes on to B.
  EXPECT_EQ(fake.lines.size(), 2u);  // only B was expanded (into nothing)
  EXPECT_FALSE(fs::exists("B.KRX"));
  EXPECT_EQ(ReadBytes("B.ZIP"), Bytes(50, 'b'));
  EXPECT_TRUE(TempEmpty());
  EXPECT_EQ(shell::ExitCode, 65);
}

TEST_F(ConvertTest, ConvertRefusesOursEncryptedAndMissing) {
  MakeArchive("OURS.KRX");
  const Bytes ours = ReadBytes("OURS.KRX");
  // An archive of the program's own format has nothing to convert: it is error 65 and the file
  // stays. An encrypted file is fatal instead, with code 125.
  Run({"C", "OURS.KRX"});
  EXPECT_EQ(shell::ExitCode, 65);
  EXPECT_EQ(ReadBytes("OURS.KRX"), ours);
  WriteBytes("SECRET.KRE", Bytes{'K', 'R', 'E', 1, 2, 3});
  KRX_FATAL(Run({"C", "SECRET.KRE"}), 125, "file SECRET.KRE is encrypted with Cyphrel");
}

TEST_F(ConvertTest, AutomaticConversionWorksOnTheNewArchiveOrIsFatal205) {
  shell::Config.autoConversion = shell::CFG_ON;
  shell::SavedConfig = shell::Config;
  WriteBytes("OLD.ZIP", Bytes(100, 'z'));
  // L has nothing of its own to do with a ZIP, so OLD.KRX shows that the conversion ran first. The
  // extraction below then proves that the new archive holds the expanded files.
  Run({"L", "OLD.ZIP"});
  EXPECT_TRUE(fs::exists("OLD.KRX"));
  EXPECT_EQ(fake.lines.size(), 2u);
  Run({"E", "OLD.KRX", "#OUT"});
  EXPECT_TRUE(fs::exists("OUT/TOP.TXT"));
  // Now OLD.KRX is there: converting again is refused, and fatally.
  KRX_FATAL(Run({"L", "OLD.ZIP"}), 205, "cannot convert OLD.ZIP to OLD.KRX, OLD.KRX already exists");
  // Set in the parent before the fork, so the child that runs the next command sees it. The
  // failures that give 65 under C are fatal with 205 here, as L has no archive to work on.
  fake.expands = false;
  WriteBytes("NEW.ZIP", Bytes(100, 'n'));
  KRX_FATAL(Run({"L", "NEW.ZIP"}), 205, "something went wrong during decompression of NEW.ZIP");
}

TEST_F(ConvertTest, ReviseReplacesTheCommentAndRemovesTheWorkFiles) {
  MakeArchive("ARCH.KRX");
  Run({"R", "ARCH"});
  // commentSeen lags one run behind: each revision is offered what the previous one stored, and
  // nothing the first time. The exact match also shows that the new text replaces the old one and
  // that line ends are kept.
  EXPECT_EQ(fake.commentSeen, "");
  EXPECT_FALSE(fs::exists("K$~COMM.TXT"));
  EXPECT_FALSE(fs::exists("K$~COMM.BAK"));
  fake.comment = "second\r\n";
  Run({"R", "ARCH"});
  EXPECT_EQ(fake.commentSeen, "revised comment\r\n");
  Run({"R", "ARCH"});
  EXPECT_EQ(fake.commentSeen, "second\r\n");
  EXPECT_EQ(shell::ExitCode, 0);
}

TEST_F(ConvertTest, ReviseOnALockedArchiveKeepsItWithWarning7) {
  MakeArchive("ARCH.KRX");
  // An empty directory name puts this lock in the root. The revision ends with warning 7, not with
  // a fatal error, and must still clear away its comment file.
  AddControlEntry("ARCH.KRX", "", "K$~NOREV.LCK");
  const Bytes before = ReadBytes("ARCH.KRX");
  Run({"R", "ARCH"});
  EXPECT_EQ(ReadBytes("ARCH.KRX"), before);
  EXPECT_EQ(shell::ExitCode, 7);
  EXPECT_FALSE(fs::exists("K$~COMM.TXT"));
  // A comment file that is already there might belong to the user, so the command refuses with 157
  // instead of overwriting it.
  std::ofstream("K$~COMM.TXT") << "mine";
  KRX_FATAL(Run({"R", "ARCH"}), 157,
            "cannot revise comment if K\\$~COMM.TXT is present in the current directory");
}

}  // namespace
}  // namespace krx::commands
