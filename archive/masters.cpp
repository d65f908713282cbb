#include "archive/masters.h"

#include <algorithm>

#include "archive/adding.h"
#include "archive/protect.h"
#include "archive/safeupd.h"
#include "selection/options.h"
#include "profiles/neuroman.h"
#include "services/llio.h"

namespace krx::archive {
namespace nm = krx::profiles;

namespace {

// Opening bytes of a new version, read from its disk file.
uint32_t ReadVersionStart(nm::FileRef v, uint8_t* buffer, uint32_t max) {
  const std::string path = VersionDiskDir(v) + Name11ToText(LoadVersion(v).entry.name);
  const int slot =
      services::FileOpen(path.c_str(), services::OPEN_READ | services::OPEN_SILENT | services::OPEN_UNCACHED);
  if (slot < 0) return 0;
  uint32_t got = 0;
  while (got < max) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(32768, max - got));
    const uint16_t n = services::FileRead(buffer + got, slot, want);
    got += n;
    if (n < want) break;  // the end of the file
  }
  services::FileClose(slot);
  return got;
}

// Where the next master byte is read from the archive input.
uint32_t gMasterCursor = 0;

// File analysis reads the current slot's archive when it loads a master.
// Each read leaves the file position as it was: updated in place, input and
// output are one handle, and the next version is written where it points.
void InstallIo() {
  nm::MasterIo io;
  io.readFileStart = &ReadVersionStart;
  io.takesPart = [](nm::FileRef v) { return LoadVersion(v).state == VERSION_NEW; };
  io.seekArchive = [](uint32_t offset) { gMasterCursor = offset; };
  io.readArchive = [](uint8_t* b, uint16_t max) -> uint16_t {
    ArchiveSlot& slot = CurrentSlot();
    const int in = slot.input;
    const uint32_t saved = services::FileTell(in);
    uint16_t n = 0;
    if (SectorReader* sectors = InputSectors(slot)) {
      // A sector that cannot be rebuilt is remembered by the reader: the
      // versions of this master count as damaged then.
      bool sound = true;
      n = static_cast<uint16_t>(sectors->Read(gMasterCursor, b, max, &sound));
    } else {
      services::FileSeek(in, gMasterCursor);
      n = services::FileRead(b, in, max);
    }
    gMasterCursor += n;
    services::FileSeek(in, saved);
    return n;
  };
  nm::SetMasterIo(io);
}

}  // namespace

void AttachToMaster(VmAddr v, VersionNode& vn) {
  nm::SetRunMethod(commands::Options.method);
  InstallIo();
  const uint32_t key = nm::GetMasterFor(Name11ToText(vn.entry.name));
  nm::AttachFile(key, v, vn.info.length);
  vn.compress.masterId = key;
  if (key < MASTER_FIRST_STORED) return;
  vn.master = GetMasterIndex(key);
  // A master the archive holds already is loaded and kept, not rebuilt.
  if (nm::GetMasterState(key) == nm::MasterState::NEW)
    CurrentSlot().masters[static_cast<size_t>(vn.master)].builtThisRun = true;
}

void NoteArchiveMaster(const MasterRecord& r) {
  nm::NoteStoredMaster({r.info.masterId, r.info.dataLength, r.compress.method, r.compress.masterId,
                        r.location.offset, r.compress.compressedLength});
}

void LoadMastersOf(bool (*pick)(const VersionNode&)) {
  ArchiveSlot& slot = CurrentSlot();
  std::vector<bool> wanted(slot.masters.size(), false);
  bool any = false;
  ForEachVersion([&](VmAddr, VmAddr v, uint32_t) {
    const VersionNode vn = LoadVersion(v);
    if (vn.compress.masterId < MASTER_FIRST_STORED || !pick(vn)) return;
    const int32_t i = FindMasterIndex(vn.compress.masterId);
    if (i < 0 || !slot.masters[static_cast<size_t>(i)].stored) return;
    wanted[static_cast<size_t>(i)] = true;
    any = true;
  });
  if (!any) return;
  InstallIo();
  for (size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i]) nm::LoadMaster(slot.masters[i].record.info.masterId);
}

uint32_t FallbackMaster() { return nm::PkcSwitchOn() ? MASTER_NONE : MASTER_BUILTIN; }

void StoreBuiltMaster(MasterEntry& entry, int output) {
  const uint32_t key = entry.record.info.masterId;
  const uint32_t at = services::FileTell(output);
  const nm::StoreResult r =
      nm::StoreMaster(key, [output](const uint8_t* b, uint16_t n) { ArchiveWrite(output, b, n); });
  entry.record.info.fileType = key;
  entry.record.info.dataLength = static_cast<uint16_t>(r.dataLength);
  entry.record.compress = CompressInfo{r.compressedLength, r.method, r.ownMaster};
  entry.record.location = Location{1, at};
}

}  // namespace krx::archive
