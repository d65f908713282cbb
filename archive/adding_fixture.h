/*
 * Gives the adding, extracting and listing tests a command environment that can be run many times
 * in one process. Set-up installs a generated master, resets the screen, break, move-list and
 * directory state and then clears the command options. Add and Extract each play one whole
 * command: they register specifications, open the archive, do the work, close it and clear the
 * options again, so a test has to set its options before every call. WriteFile and ReadTree handle
 * the host side, while Stored reads a finished archive back through CheckArchiveBytes.
 */
#pragma once
// Test support for adding, extracting and listing: archives built in a
// scratch directory through the real operations, a master 0 of our own
// (the kx tail is not there in unit tests), captured output and helpers
// that read a host tree back.

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "archive/adding.h"
#include "archive/archive_fixture.h"
#include "archive/extract.h"
#include "archive/listing.h"
#include "selection/options.h"
#include "selection/selection.h"
#include "services/dirman.h"
#include "services/movelist.h"
#include "base/breaks.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace krx::archive {

namespace fs = std::filesystem;

// Master 0 for tests: 4 KiB of text.
inline void TestMasterRead(uint8_t* buffer, uint32_t* size, uint32_t masterId) {
  (void)masterId;
  *size = 4096;
  // The size is set before this test, so a call with a null buffer serves as a size query.
  if (buffer == nullptr) return;
  static const char text[] = "the quick brown fox jumps over the lazy dog; ";
  // sizeof text - 1 leaves out the closing NUL, so the period is 45 bytes: 91 whole repeats fill
  // 4095 bytes and the last byte is 't' again.
  for (uint32_t i = 0; i < 4096; ++i) buffer[i] = static_cast<uint8_t>(text[i % (sizeof text - 1)]);
}
inline void TestMasterEnsure() {}

// A host file's contents, time and read-only bit, by relative path.
struct HostFile {
  std::string data;
  std::time_t mtime = 0;
  bool readOnly = false;
  bool operator==(const HostFile&) const = default;
};
using HostTree = std::map<std::string, HostFile>;

// Captures standard output into a file for the object's life.
class Capture {
 public:
  Capture() {
    const int f = krx::platform::MakeScratchFile("kxcapture", &path_);
    // Text still buffered belongs to the old output and has to leave before descriptor 1 changes.
    fflush(stdout);
    saved_ = dup(1);
    dup2(f, 1);
    close(f);
    shell::SetOutputKind(shell::OUTPUT_FILE);
  }
  ~Capture() { Stop(); }
  // Only the first call puts descriptor 1 back, reads the file and removes it; saved_ is then -1,
  // so later calls, the destructor's included, just return the kept text.
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
      std::ifstream in(path_, std::ios::binary);
      text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

class AddingFixture : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    engine::InstallMasterSource({&TestMasterRead, &TestMasterEnsure});
    shell::ResetScreenState();
    shell::SetOutputKind(shell::OUTPUT_FILE);
    shell::SetOutputLevel(shell::LEVEL_NORMAL);
    shell::ResetBreakState();
    services::InitMoveLists();
    services::ResetDirectoryState();
    services::SetCreateMode(services::CREATE_ALWAYS);
    ResetAddRunState();
    NewCommand();
  }
  void TearDown() override {
    // Queued moves and archive-bit resets are dropped while virtual memory is still up; the base
    // TearDown shuts it down and deletes the scratch directory.
    services::DiscardMovedFiles();
    services::DiscardArchiveBitResets();
    ArchiveFixture::TearDown();
  }

  // Options of a fresh command; the lists hold only the own-file exclusions.
  void NewCommand() {
    commands::Options = commands::CommandOptions{};
    commands::Command = commands::CommandValues{};
    commands::ExcludeOwnFiles(nullptr);
  }

  // An mtime of 0 leaves the time of writing in place.
  static void WriteFile(const std::string& path, const std::string& data, std::time_t mtime = 0) {
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the write can't disturb the
    // time set next.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    if (mtime != 0) SetTime(path, mtime);
  }
  static void SetTime(const std::string& path, std::time_t mtime) {
    struct utimbuf t {mtime, mtime};
    utime(path.c_str(), &t);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void SetReadOnly(const std::string& path) { chmod(path.c_str(), 0444); }

  static HostTree ReadTree(const std::string& root) {
    HostTree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Directories are passed over, so an empty one leaves no trace in the result.
      if (!e.is_regular_file()) continue;
      struct stat st {};
      stat(e.path().c_str(), &st);
      HostFile f{ReadFile(e.path()), st.st_mtime, (st.st_mode & S_IWUSR) == 0};
      t[fs::relative(e.path(), root).string()] = f;
    }
    return t;
  }

  // Adds the specifications (default "*.*") to archive as `kx a` does.
  void Add(const std::string& archive, std::vector<std::string> specs = {"*.*"}) {
    commands::ExcludeOwnFiles(archive.c_str());
    for (const std::string& s : specs) commands::AddSpecification(s, true);
    // An existing archive is extended in place for an incremental add and otherwise rewritten; a
    // missing one is created.
    const bool exists = fs::exists(archive);
    if (exists && commands::Options.incremental) {
      OpenArchiveInPlace(archive.c_str());
    } else if (exists) {
      OpenArchiveRewrite(archive.c_str());
    } else {
      CreateArchive(archive.c_str());
    }
    BeginArchiveWork();
    for (auto it = commands::Inclusions.groups.rbegin(); it != commands::Inclusions.groups.rend(); ++it)
      ScanForAdding(RootDir(), it->directory, *it);
    CompressAllNew();
    TransferUnchanged();
    CloseArchive();
    NewCommand();
  }

  // Opens archive for reading and selects the specifications.
  void OpenAndSelect(const std::string& archive, std::vector<std::string> specs, const std::string& target) {
    for (const std::string& s : specs) commands::AddSpecification(s, true);
    ASSERT_TRUE(OpenArchiveRead(archive.c_str()));
    BeginArchiveWork();
    for (auto it = commands::Inclusions.groups.rbegin(); it != commands::Inclusions.groups.rend(); ++it)
      SelectVersions(*it, SelectTarget{target, false});
  }

  void Extract(const std::string& archive, const std::string& target, std::vector<std::string> specs = {"*.*"}) {
    OpenAndSelect(archive, specs, target);
    ProcessSelected(VersionOp::EXTRACT);
    CloseArchive();
    NewCommand();
  }

  // Names of the archive's versions as "DIR\NAME.EXT;n", read back from the file.
  std::vector<std::string> Stored(const std::string& archive) {
    const ArchiveCheck c = CheckArchiveBytes(ReadBytes(archive));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.faults.front());
    std::vector<std::string> out;
    std::map<uint32_t, std::string> dirs{{0, ""}};
    for (const CdirEntry& e : c.listing.entries) {
      // Builds each path on its parent's, starting from index 0 as the empty root, so a parent
      // record must come before its children; an unknown parent would silently count as the root.
      if (e.kind == RECORD_DIR) dirs[e.dir.dirIndex] = dirs[e.dir.entry.parentIndex] + Name11ToText(e.dir.entry.name) + "\\";
      // No version number is appended: three versions of A.TXT give three equal strings.
      if (e.kind == RECORD_FILE) out.push_back(dirs[e.file.entry.parentIndex] + Name11ToText(e.file.entry.name));
    }
    return out;
  }

  // Takes local time: 2000, 6, 1 becomes tm_year 100 and tm_mon 5 at noon, and tm_isdst -1 lets
  // mktime work out daylight saving.
  static std::time_t T(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
};

}  // namespace krx::archive
