// Whole archive files on arbitrary bytes: the header checks with the spare
// header, the central directory with its tags and masters, the protection
// test and repair, and a crash-recover file restored onto a copy. Opened as
// the repair command does, so damage is reported instead of ending the run.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/format.h"
#include "archive/protect.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "platform/dosfs.h"
#include "services/llio.h"
#include "services/vmem.h"
#include "base/config.h"
#include "base/messages.h"
#include "base/screen.h"
#include "platform/scratch_dir.h"

namespace {

using namespace krx;

std::string gHostDir;  // scratch directory on the host
std::string gDosDir;   // the same in DOS form

std::string Dos(const char* name) { return gDosDir + "\\" + name; }

void Save(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen((gHostDir + "/" + name).c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  const std::string tmpl = krx::platform::MakeScratchDir("kxfuzz");
  if (tmpl.empty()) std::abort();
  gHostDir = tmpl;
  gDosDir = platform::HostToDosPath(gHostDir);
  shell::SetConfigDefaults(shell::Config);
  shell::Config.tempPath = gDosDir;
  shell::Config.logFile = "C:\\*";
  shell::SetOutputLevel(shell::LEVEL_MINIMAL);
  services::VmInit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krx::archive;
  Start();
  // The first byte chooses what the rest is.
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  if (mode & 1) {
    // A recover file against a fixed small archive.
    static const uint8_t archive[64] = {'K', 'R', 'X', 0x1A};
    Save("T.KRX", archive, sizeof archive);
    Save("T.KRR", data, size);
    RecoverHeader r;
    if (size >= RECOVER_HEADER_SIZE) r = DecodeRecoverHeader(std::span<const uint8_t, RECOVER_HEADER_SIZE>(data, RECOVER_HEADER_SIZE));
    if (size >= RECOVER_HEADER_SIZE && RecoverFileFits(r, size, sizeof archive)) {
      RestoreFromRecoverFile(Dos("T.KRX").c_str(), Dos("T.KRR").c_str(), Dos("C.KRX").c_str());
      if (std::filesystem::file_size(gHostDir + "/C.KRX") != r.cutOffset + uint64_t{r.tailLength}) std::abort();
    }
    return 0;
  }

  // Revisions that end the run by design are not what this explores.
  std::vector<uint8_t> file(data, data + size);
  if (file.size() > FILE_HEADER_SIZE) {
    // As read: a short file leaves the rest of the block zero.
    std::array<uint8_t, ARCHIVE_INFO_SIZE> b{};
    const size_t have = std::min<size_t>(ARCHIVE_INFO_SIZE, file.size() - FILE_HEADER_SIZE);
    std::copy_n(file.begin() + FILE_HEADER_SIZE, have, b.begin());
    ArchiveInfo info = DecodeArchiveInfo(b);
    if (info.neededRevision >= REVISION_PCP) {
      info.neededRevision = 200;
      EncodeArchiveInfo(info, b);
      std::copy_n(b.begin(), have, file.begin() + FILE_HEADER_SIZE);
    }
  }
  Save("F.KRX", file.data(), file.size());
  ArchiveOptions = ArchiveSettings{};
  ArchiveOptions.testAndRepair = true;
  ArchiveOptions.cdirLimit = 1 << 22;  // expansion bombs end as a cut directory
  ArchiveOptions.timeTravel = (mode & 2) != 0;
  ArchiveOptions.travelMoment = 0x30000000;
  SelectArchiveSlot(0);
  if (OpenArchiveRead(Dos("F.KRX").c_str())) {
    uint32_t versions = 0;
    ForEachVersion([&](VmAddr, VmAddr v, uint32_t index) {
      ++versions;
      (void)DisplayName(v, index);
      for (VmAddr t = LoadVersion(v).tags; !services::VmIsNull(t); t = LoadTag(t).next) (void)TagData(t);
    });
    if (versions > CurrentSlot().stats.fileRecords) std::abort();
    if (CurrentSlot().storedProtection && (mode & 4)) {
      TestProtection();
      RepairArchive(Dos("R.KRX").c_str());
    }
    const uint32_t cut = CurrentSlot().info.dirLocation.offset;
    CloseArchive();
    // In place: whatever the update wrote, the recover file gives the
    // archive back byte for byte.
    const bool headerValid =
        file.size() >= FILE_HEADER_SIZE &&
        FileHeaderValid(DecodeFileHeader(std::span<const uint8_t, FILE_HEADER_SIZE>(file.data(), FILE_HEADER_SIZE)));
    if ((mode & 8) && headerValid && cut >= ARCHIVE_HEAD_SIZE && cut <= file.size()) {
      if (OpenArchiveInPlace(Dos("F.KRX").c_str())) {
        static const uint8_t junk[100] = {1, 2, 3};
        ArchiveWrite(CurrentSlot().output, junk, sizeof junk);
        if (mode & 16) WriteCentralDirectory();
        AbortArchiveFile();
        services::FileCloseAll();
        RecoverAtExit();
        std::vector<uint8_t> back(file.size());
        FILE* f = std::fopen((gHostDir + "/F.KRX").c_str(), "rb");
        const size_t got = f ? std::fread(back.data(), 1, back.size(), f) : 0;
        const bool longer = f && std::fgetc(f) != EOF;
        if (f) std::fclose(f);
        if (got != file.size() || longer || back != file) std::abort();
        ReleaseTree();
      }
    }
  }
  services::FileCloseAll();
  return 0;
}
