#include "archive/safeupd.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <vector>

#include "archive/format.h"
#include "archive/protect.h"
#include "archive/superman.h"
#include "services/llio.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

namespace {

using shell::MASK_NOT_MINIMAL;

constexpr uint32_t COPY_BLOCK = 16384;

ArchiveTestFn gTest = nullptr;
UpdateProbeFn gProbe = nullptr;

// Looks at the base name: C:\TMP\K$~1.KRX counts, K$~DIR\A.KRX does not. Just the first letter is
// compared without case, since $ and ~ have none.
bool IsWorkFile(const std::string& name) {
  const size_t cut = name.find_last_of("\\/:");
  const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  auto starts = [&](const char* p) {
    return base.size() >= 3 && std::toupper(static_cast<unsigned char>(base[0])) == p[0] &&
           base[1] == p[1] && base[2] == p[2];
  };
  return starts("K$~") || starts("K$$");
}

// Unlike IsWorkFile this matches in directory names too, so an archive kept inside a work
// directory gets no backup.
bool PathHasWorkMarker(const std::string& name) {
  return name.find("K$~") != std::string::npos || name.find("K$$") != std::string::npos ||
         name.find("k$~") != std::string::npos || name.find("k$$") != std::string::npos;
}

std::string WithExtension(const std::string& name, const char* ext) {
  const size_t sep = name.find_last_of("\\/:");
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) return name.substr(0, dot) + ext;
  return name + ext;
}

bool StrictReliability() {
  return shell::Config.reliability == shell::RELIABILITY_ENSURE ||
         shell::Config.reliability == shell::RELIABILITY_CHECK;
}

// h is filled in even when the result is false, and the comparison in CheckHeaders relies on that.
// The call moves the file position, so callers seek again afterwards.
bool ReadHeaderAt(int handle, uint32_t offset, FileHeader& h) {
  std::array<uint8_t, FILE_HEADER_SIZE> b{};
  services::FileSeek(handle, offset);
  const uint16_t got = services::FileRead(b.data(), handle, FILE_HEADER_SIZE);
  h = DecodeFileHeader(b);
  return got == FILE_HEADER_SIZE && FileHeaderValid(h);
}

// An explicit option wins over the stored flag. The flag counts just for an archive that existed,
// so this must run after the header was read; a new one is unprotected unless asked for.
bool WantedProtection(const ArchiveSlot& s, uint8_t mode) {
  if (ArchiveOptions.protect == PROTECT_ON) return true;
  if (ArchiveOptions.protect == PROTECT_OFF) return false;
  return (mode == MODE_REWRITE || mode == MODE_IN_PLACE) && s.existed && s.storedProtection;
}

// Header checks of modes 0 and 1; leaves the input at offset 13.
void CheckHeaders(ArchiveSlot& s) {
  FileHeader h;
  const uint32_t size = services::FileLength(s.input);
  if (!ReadHeaderAt(s.input, 0, h)) {
    if (!ArchiveOptions.testAndRepair)
      shell::FatalError(200, "file header is damaged, repair this archive with 'KX T'");
    shell::ReportError(90, "file header is damaged");
    s.damaged = true;
    FileHeader spare;
    if (size >= FILE_HEADER_SIZE && ReadHeaderAt(s.input, size - FILE_HEADER_SIZE, spare)) {
      shell::ShowMessage(MASK_NOT_MINIMAL,
                         "\x05" "File header has been reconstructed with spare copy of file header\n\r");
      h = spare;
    } else {
      shell::ReportError(90, "spare copy of file header is damaged, unable to test for damage protection");
      h.protectedFlag = 0;
      // The length pair is unusable: take the whole file as the data.
      h.length = size >= FILE_HEADER_SIZE ? size - FILE_HEADER_SIZE : 0;
    }
  } else if (ArchiveOptions.testAndRepair) {
    // The first header is valid here, so it stays in use even if the two differ; the difference
    // merely marks the slot as damaged.
    FileHeader spare;
    std::array<uint8_t, FILE_HEADER_SIZE> a{}, b{};
    EncodeFileHeader(h, a);
    const bool read = size >= FILE_HEADER_SIZE;
    if (read) {
      ReadHeaderAt(s.input, size - FILE_HEADER_SIZE, spare);
      EncodeFileHeader(spare, b);
    }
    if (!read || a != b) {
      shell::ReportError(90, "file header and spare file header are different");
      s.damaged = true;
    }
  }
  s.storedProtection = h.protectedFlag != 0;
  const uint64_t end = uint64_t{h.length} + FILE_HEADER_SIZE;
  // A length of 0xFFFFFFFF plus 13 would wrap to 12 in 32 bits, so the sum is taken in 64 and
  // clamped.
  s.dataEnd = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFull));
  services::FileSeek(s.input, FILE_HEADER_SIZE);
}

// Holds the place of the final header, which FinishArchiveFile writes once the length is known.
// The write leaves the position at 13, right behind the header.
void WriteFreshHeader(ArchiveSlot& s) {
  std::array<uint8_t, FILE_HEADER_SIZE> b{};
  FileHeader h;  // L = 0, bare key
  h.protectedFlag = s.wantedProtection ? 1 : 0;
  EncodeFileHeader(h, b);
  services::FileSeek(s.output, 0);
  ArchiveWrite(s.output, b.data(), FILE_HEADER_SIZE);
}

// The caller must have set output to -1, or no file is created. Two silent attempts each ask for a
// temporary name; the third passes OPEN_MUST. tempName is recorded after a successful open, so
// AbortArchiveFile cannot delete a file this slot never opened.
void CreateTemporaryArchive(ArchiveSlot& s, const char* name) {
  for (int attempt = 0; attempt < 3 && s.output < 0; ++attempt) {
    const std::string temp = services::MakeTempName(name, false, ".TMP");
    const uint16_t mode = attempt < 2 ? services::OPEN_SILENT : services::OPEN_MUST;
    UpdateProbe("create temporary archive");
    s.output = services::FileOpen(temp.c_str(), static_cast<uint16_t>(services::OPEN_CREATE | mode | services::OPEN_WRITE_CACHE));
    if (s.output >= 0) s.tempName = temp;
  }
}

void SyncName(const std::string& name) {
  UpdateProbe("make durable");
  services::FlushSystemCache(name.c_str());
}

void CloseOutput(ArchiveSlot& s) {
  if (s.output >= 0) {
    const services::FileSlot* f = services::GetFileSlot(s.output);
    if (f && f->used) services::FileClose(s.output);
  }
  // An in-place update uses one handle for both roles. Clearing both here keeps CloseInput from
  // closing a number that may since belong to another file.
  if (s.input == s.output) s.input = -1;
  s.output = -1;
}

void CloseInput(ArchiveSlot& s) {
  if (s.input >= 0) {
    const services::FileSlot* f = services::GetFileSlot(s.input);
    if (f && f->used) services::FileClose(s.input);
  }
  s.input = -1;
}

// The test at ENSURE and CHECK. Without an installed one, the finished
// archive is read back in the other slot the way the repair command reads
// it: damage, or a failed protection test, fails the check.
bool TestFinishedArchive(const char* name) {
  if (gTest) return gTest(name);
  const int saved = CurrentSlotNumber();
  const int other = saved == 0 ? 1 : 0;
  if (Slot(other).open) return true;  // in use by a conversion
  // Opening and testing depend on global options and the current slot, so both are put back
  // afterwards. testAndRepair turns header damage into a flag instead of a fatal error and adds
  // the spare header comparison; backup is off so the test does not copy the archive.
  const ArchiveSettings savedOptions = ArchiveOptions;
  ArchiveOptions.testAndRepair = true;
  ArchiveOptions.timeTravel = false;
  ArchiveOptions.backup = false;
  SelectArchiveSlot(other);
  bool sound = OpenArchiveRead(name) && !CurrentSlot().damaged;
  if (sound && CurrentSlot().storedProtection) sound = TestProtection();
  if (CurrentSlot().open) CloseArchive();
  SelectArchiveSlot(saved);
  ArchiveOptions = savedOptions;
  return sound;
}

// Reads length bytes at offset of a file into the checksum; false when the
// file ends first.
bool ChecksumRange(int handle, uint32_t offset, uint32_t length, uint32_t& check) {
  std::vector<uint8_t> buf(COPY_BLOCK);
  services::FileSeek(handle, offset);
  while (length > 0) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(length, COPY_BLOCK));
    const uint16_t got = services::FileRead(buf.data(), handle, want);
    if (got != want) return false;
    check = RecoverChecksum(std::span<const uint8_t>(buf.data(), got), check);
    length -= want;
  }
  return true;
}

// The checksum of the kept bytes that identify the archive state; false
// when the file is too short to hold them.
bool KeptCheck(int handle, uint32_t cut, uint32_t& check) {
  check = 0;
  for (const SampleRange& r : RecoverSampleRanges(cut))
    if (r.length > 0 && !ChecksumRange(handle, r.offset, r.length, check)) return false;
  return true;
}

// The work name of a recover file being written; deleted when the run ends
// before it is renamed.
std::string gRecoverWork;

// The file holds what the recover file saved: its length before the
// update, the saved head and tail, and the identified kept bytes.
bool ReadsBackRestored(int file, int recover, const RecoverHeader& r, const RecoverIdentity* id) {
  bool sound = uint64_t{services::FileLength(file)} == uint64_t{r.cutOffset} + r.tailLength;
  std::array<uint8_t, ARCHIVE_HEAD_SIZE> head{};
  services::FileSeek(file, 0);
  sound = sound && services::FileRead(head.data(), file, ARCHIVE_HEAD_SIZE) == ARCHIVE_HEAD_SIZE && head == r.head;
  std::vector<uint8_t> got(COPY_BLOCK), saved(COPY_BLOCK);
  services::FileSeek(recover, RECOVER_HEADER_SIZE);
  services::FileSeek(file, r.cutOffset);
  for (uint32_t left = r.tailLength; sound && left > 0;) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(left, COPY_BLOCK));
    sound = services::FileRead(got.data(), file, want) == want &&
            services::FileRead(saved.data(), recover, want) == want &&
            std::equal(got.begin(), got.begin() + want, saved.begin());
    left -= want;
  }
  uint32_t kept = 0;
  if (sound && id) sound = KeptCheck(file, r.cutOffset, kept) && kept == id->keptCheck;
  return sound;
}

// A repair copy being written; deleted when the run ends before it is whole.
std::string gRepairCopy;

[[noreturn]] void RefuseRecoverFile(const char* recoverFile) {
  shell::FatalError(195, "%s is not an Mendrix II file, please remove it", recoverFile);
}

void AbortStage() { AbortArchiveFile(); }
void RecoverStage() { RecoverAtExit(); }

}  // namespace

std::string RecoverFileName(const std::string& archive) { return WithExtension(archive, ".KRR"); }

// A.KRX gets A.BAK, but A.bak gets A.BAC, so a backup never takes the name of its own archive. The
// extension is upper-cased for that comparison.
std::string BackupFileName(const std::string& archive) {
  const size_t sep = archive.find_last_of("\\/:");
  const size_t dot = archive.rfind('.');
  std::string ext;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) ext = archive.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return WithExtension(archive, ext == ".BAK" ? ".BAC" : ".BAK");
}

void SetArchiveTestHook(ArchiveTestFn fn) { gTest = fn; }
void SetUpdateProbe(UpdateProbeFn fn) { gProbe = fn; }
// Callers announce a step right before doing it, so an installed probe can observe the update
// between two steps.
void UpdateProbe(const char* step) {
  if (gProbe) gProbe(step);
}

void ArchiveWrite(int handle, const void* data, uint32_t count) {
  UpdateProbe("write");
  // Offsets are 32-bit: a write that would pass 4 GiB is refused, never wrapped.
  if (uint64_t{services::FileTell(handle)} + count > 0xFFFFFFFFull)
    shell::FatalError(210, "%s", ARCHIVE_TOO_LARGE);
  services::FileWrite(data, handle, count);
}

// Seeks the source once and then counts on both positions moving by themselves, so from and to
// must not be the same handle. The target is written at its current position; 20000 bytes go as
// 16384 and 3616.
void CopyArchiveBytes(int from, uint32_t offset, int to, uint32_t length) {
  std::vector<uint8_t> buf(COPY_BLOCK);
  services::FileSeek(from, offset);
  while (length > 0) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(length, COPY_BLOCK));
    const uint16_t got = services::FileRead(buf.data(), from, want);
    // A short source reads as zeros, so the copy keeps its length.
    std::fill(buf.begin() + got, buf.begin() + want, uint8_t{0});
    ArchiveWrite(to, buf.data(), want);
    length -= want;
  }
}

void RegisterArchiveExitStages() {
  shell::RegisterExitStage(shell::STAGE_CLOSE_FILES, AbortStage);
  shell::RegisterExitStage(shell::STAGE_RECOVER_FILE, RecoverStage);
}

// The result tells whether an archive was there, not whether opening worked: MODE_NEW returns
// false even when it has created its temporary file. Reading a missing archive also leaves the
// slot closed.
bool OpenArchiveFile(const char* name, uint8_t mode) {
  RegisterArchiveExitStages();
  ArchiveSlot& s = CurrentSlot();
  s.finalName = name;
  s.openMode = mode;
  s.readOnly = mode == MODE_READ;
  s.input = s.output = -1;
  s.tempName.clear();

  const bool exists = services::FileExists(name);
  if (ArchiveOptions.backup && exists && !PathHasWorkMarker(s.finalName)) {
    const std::string backup = BackupFileName(s.finalName);
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Creating backup of archive (%s)\n\r", backup.c_str());
    services::FileCopy(name, backup.c_str());
  }
  s.existed = exists && mode != MODE_NEW;
  s.open = true;

  if ((mode == MODE_READ || mode == MODE_REWRITE) && s.existed) {
    s.input = services::FileOpen(name, services::OPEN_READ | services::OPEN_MUST | services::OPEN_READ_AHEAD);
    CheckHeaders(s);
  }
  if (mode == MODE_READ && !s.existed) {
    s.open = false;
    return false;
  }
  if (mode == MODE_IN_PLACE && s.existed) {
    // Both roles share one handle and so one position. A bad header is fatal here whatever the
    // options, because this mode is about to change the original itself.
    s.input = s.output = services::FileOpen(name, services::OPEN_WRITE | services::OPEN_MUST | services::OPEN_WRITE_CACHE);
    FileHeader h;
    if (!ReadHeaderAt(s.input, 0, h))
      shell::FatalError(200, "file header is damaged, repair this archive with 'KX T'");
    s.storedProtection = h.protectedFlag != 0;
    s.dataEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{h.length} + FILE_HEADER_SIZE, 0xFFFFFFFFull));
    services::FileSeek(s.input, FILE_HEADER_SIZE);
  }
  s.wantedProtection = WantedProtection(s, mode);
  if (mode == MODE_REWRITE || mode == MODE_NEW || (mode == MODE_IN_PLACE && !s.existed)) {
    CreateTemporaryArchive(s, name);
    WriteFreshHeader(s);
    if (mode == MODE_IN_PLACE) s.openMode = MODE_NEW;  // nothing to update in place
  }
  return s.existed;
}

void WriteRecoverFile() {
  ArchiveSlot& s = CurrentSlot();
  s.recoverName = RecoverFileName(s.finalName);
  const uint32_t size = services::FileLength(s.input);
  const uint32_t cut = s.info.dirLocation.offset;
  if (cut < ARCHIVE_HEAD_SIZE || cut > size)
    shell::FatalError(200, "you should repair this archive with 'KX T'");
  const uint32_t tail = size - cut;

  if (IsWorkFile(s.finalName))
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Creating internal crash recover file ");
  else
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Creating crash recover file %s ", s.recoverName.c_str());
  shell::StartProgress(static_cast<long>(tail / COPY_BLOCK + 1), MASK_NOT_MINIMAL);

  RecoverHeader r;
  services::FileSeek(s.input, 0);
  services::FileRead(r.head.data(), s.input, ARCHIVE_HEAD_SIZE);
  r.cutOffset = cut;
  r.tailLength = tail;
  std::array<uint8_t, RECOVER_HEADER_SIZE> hb{};
  EncodeRecoverHeader(r, hb);
  RecoverIdentity id;
  id.archiveLength = size;
  id.savedCheck = RecoverChecksum(r.head);
  if (!KeptCheck(s.input, cut, id.keptCheck)) shell::FatalError(210, "update failed");

  // Written under a work name and renamed when durable, so a file with the
  // recover name is always complete.
  gRecoverWork = services::MakeTempName(s.recoverName.c_str(), false, ".TMP");
  UpdateProbe("create recover work file");
  const int out = services::FileOpen(gRecoverWork.c_str(), services::OPEN_CREATE | services::OPEN_MUST |
                                                               services::OPEN_WRITE_CACHE);
  ArchiveWrite(out, hb.data(), RECOVER_HEADER_SIZE);
  std::vector<uint8_t> buf(COPY_BLOCK);
  services::FileSeek(s.input, cut);
  for (uint32_t left = tail; left > 0;) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(left, COPY_BLOCK));
    const uint16_t got = services::FileRead(buf.data(), s.input, want);
    if (got != want) shell::FatalError(210, "update failed");
    id.savedCheck = RecoverChecksum(std::span<const uint8_t>(buf.data(), want), id.savedCheck);
    ArchiveWrite(out, buf.data(), want);
    left -= want;
    shell::StepProgress();
  }
  std::array<uint8_t, RECOVER_IDENTITY_SIZE> ib{};
  EncodeRecoverIdentity(id, ib);
  ArchiveWrite(out, ib.data(), RECOVER_IDENTITY_SIZE);
  UpdateProbe("commit recover file");
  services::FileCommit(out);
  services::FileClose(out);
  // From the rename on the recover file exists, and the run's end must
  // deal with it (until the cut below there is nothing to restore).
  s.recoverFile = true;
  UpdateProbe("rename recover file");
  services::FileReplace(gRecoverWork.c_str(), s.recoverName.c_str());
  gRecoverWork.clear();
  shell::EndProgress();
  shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");

  UpdateProbe("cut archive");
  services::FileSetLength(s.output, cut);
  services::FileSeek(s.output, cut);
}

void FinishArchiveFile() {
  ArchiveSlot& s = CurrentSlot();
  if (s.openMode == MODE_READ) {
    CloseInput(s);
    s.open = false;
    return;
  }
  // The old archive must not be held open when the new one takes its name; in place, the input is
  // the output and is still needed.
  if (s.openMode == MODE_REWRITE) CloseInput(s);

  const uint32_t size = services::FileLength(s.output);
  if (ArchiveFileSize(size, s.wantedProtection) > 0xFFFFFFFFull) shell::FatalError(210, "%s", ARCHIVE_TOO_LARGE);
  // size is the unprotected length at this point: 1000 bytes give a stored length of 987. The
  // header goes in before ProtectArchive because the records cover sector 0; the spare copy
  // follows them at the very end.
  const FileHeader h = MakeFileHeader(size - FILE_HEADER_SIZE, s.wantedProtection);
  std::array<uint8_t, FILE_HEADER_SIZE> hb{};
  EncodeFileHeader(h, hb);
  services::FileSeek(s.output, 0);
  ArchiveWrite(s.output, hb.data(), FILE_HEADER_SIZE);
  if (s.wantedProtection) {
    UpdateProbe("protect");
    ProtectArchive(s.output);
  }
  services::FileSeek(s.output, services::FileLength(s.output));
  ArchiveWrite(s.output, hb.data(), FILE_HEADER_SIZE);
  UpdateProbe("commit archive");
  services::FileCommit(s.output);
  CloseOutput(s);

  if (s.openMode == MODE_IN_PLACE) {
    SyncName(s.finalName);
    // The archive was changed under its own name, so failure cannot just drop a file; recoverFile,
    // if set, lets RecoverAtExit put the old tail back.
    if (StrictReliability() && !TestFinishedArchive(s.finalName.c_str())) shell::FatalError(210, "update failed");
    s.open = false;
    return;
  }
  // Tested under the temporary name, while the old archive is untouched. Clearing tempName
  // afterwards keeps AbortArchiveFile from deleting it again.
  if (StrictReliability() && !TestFinishedArchive(s.tempName.c_str())) {
    UpdateProbe("delete temporary archive");
    services::FileDelete(s.tempName.c_str());
    s.tempName.clear();
    shell::FatalError(210, "operation failed (archive has been restored to original state)");
  }
  // One atomic step: there is never a moment without an archive under its name.
  UpdateProbe("replace archive");
  services::FileReplace(s.tempName.c_str(), s.finalName.c_str());
  s.tempName.clear();
  SyncName(s.finalName);
  s.open = false;
}

void AbortArchiveFile() {
  auto abortSlot = [](ArchiveSlot& s) {
    // An abandoned output keeps none of its pending writes: a temporary
    // archive is deleted, an archive updated in place is restored.
    if (s.output >= 0 && services::GetFileSlot(s.output)) services::DiscardCache(s.output);
    CloseOutput(s);
    if (!s.tempName.empty()) {
      if (services::FileExists(s.tempName.c_str())) services::FileDelete(s.tempName.c_str());
      s.tempName.clear();
    }
  };
  abortSlot(Slot(0));
  abortSlot(CurrentSlot());
  for (std::string* work : {&gRecoverWork, &gRepairCopy}) {
    if (work->empty()) continue;
    if (services::FileExists(work->c_str())) services::FileDelete(work->c_str());
    work->clear();
  }
}

void BeginRepairCopy(const char* name) {
  RegisterArchiveExitStages();
  gRepairCopy = name;
}

void EndRepairCopy() { gRepairCopy.clear(); }

bool RecoverFileFits(const RecoverHeader& r, uint64_t recoverSize, uint64_t targetSize) {
  const uint64_t plain = uint64_t{RECOVER_HEADER_SIZE} + r.tailLength;
  return r.MagicValid() && (recoverSize == plain || recoverSize == plain + RECOVER_IDENTITY_SIZE) &&
         r.cutOffset >= ARCHIVE_HEAD_SIZE && r.cutOffset <= targetSize;
}

bool RecoverFileHasIdentity(const RecoverHeader& r, uint64_t recoverSize) {
  return recoverSize == uint64_t{RECOVER_HEADER_SIZE} + r.tailLength + RECOVER_IDENTITY_SIZE;
}

void RepairFromRecoverFile(const char* archive, const char* recoverFile, const char* target) {
  shell::ShowMessage(shell::MASK_ALWAYS, "\x08" "A damage recover file has been found\n\r");
  if (!ArchiveOptions.force && !shell::AskYesNo("\x06" "Repair archive?"))
    shell::FatalError(100, "user did not allow archive repair");
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x05" "Archive will be repaired with the crash recover file %s\n\r",
                     recoverFile);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Creating archive %s\n\r", target);
  if (!RestoreFromRecoverFile(archive, recoverFile, target)) {
    if (std::string(archive) != target) services::FileDelete(target);
    shell::FatalError(210, "update failed");
  }
}

bool RestoreFromRecoverFile(const char* archive, const char* recoverFile, const char* target) {
  const bool copy = std::string(archive) != target;
  if (copy) {
    BeginRepairCopy(target);
    services::FileCopy(archive, target);
  }
  const int in = services::FileOpen(recoverFile, services::OPEN_READ | services::OPEN_MUST | services::OPEN_READ_AHEAD);
  std::array<uint8_t, RECOVER_HEADER_SIZE> hb{};
  const uint16_t got = services::FileRead(hb.data(), in, RECOVER_HEADER_SIZE);
  const RecoverHeader r = DecodeRecoverHeader(hb);
  const uint32_t recoverSize = services::FileLength(in);
  const int out = services::FileOpen(target, services::OPEN_WRITE | services::OPEN_MUST | services::OPEN_WRITE_CACHE);
  // A recover file whose tail is not all there, or that does not fit the
  // archive, would damage it: refuse it like one of the wrong kind. One that
  // names the archive state it was made for must find that state's kept
  // bytes, and its own saved bytes undamaged.
  bool fits = got == RECOVER_HEADER_SIZE && RecoverFileFits(r, recoverSize, services::FileLength(out));
  const bool identified = fits && RecoverFileHasIdentity(r, recoverSize);
  RecoverIdentity id;
  if (identified) {
    std::array<uint8_t, RECOVER_IDENTITY_SIZE> ib{};
    services::FileSeek(in, RECOVER_HEADER_SIZE + r.tailLength);
    fits = services::FileRead(ib.data(), in, RECOVER_IDENTITY_SIZE) == RECOVER_IDENTITY_SIZE;
    id = DecodeRecoverIdentity(ib);
    uint32_t saved = RecoverChecksum(r.head), kept = 0;
    fits = fits && id.MagicValid() && uint64_t{id.archiveLength} == uint64_t{r.cutOffset} + r.tailLength &&
           ChecksumRange(in, RECOVER_HEADER_SIZE, r.tailLength, saved) && saved == id.savedCheck &&
           KeptCheck(out, r.cutOffset, kept) && kept == id.keptCheck;
  }
  if (!fits) {
    services::FileClose(in);
    services::FileClose(out);
    if (copy) services::FileDelete(target);
    RefuseRecoverFile(recoverFile);
  }
  // An archive the update never changed (it failed before the cut), or one
  // restored already, needs no write.
  if (ReadsBackRestored(out, in, r, identified ? &id : nullptr)) {
    services::FileClose(out);
    services::FileClose(in);
    if (copy) EndRepairCopy();
    return true;
  }
  // The cut comes first: it gives back the space the update took.
  UpdateProbe("cut for restore");
  services::FileSetLength(out, r.cutOffset);
  services::FileSeek(out, 0);
  ArchiveWrite(out, r.head.data(), ARCHIVE_HEAD_SIZE);
  services::FileSeek(out, r.cutOffset);
  services::FileSeek(in, RECOVER_HEADER_SIZE);
  std::vector<uint8_t> buf(COPY_BLOCK);
  for (uint32_t left = r.tailLength; left > 0;) {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(left, COPY_BLOCK));
    const uint16_t n = services::FileRead(buf.data(), in, want);
    if (n != want) RefuseRecoverFile(recoverFile);
    ArchiveWrite(out, buf.data(), want);
    left -= want;
  }
  UpdateProbe("commit restored archive");
  services::FileCommit(out);
  services::FileClose(out);

  // Read back what was written: only a restore that took keeps no need of
  // the recover file.
  const int check = services::FileOpen(target, services::OPEN_READ | services::OPEN_MUST | services::OPEN_READ_AHEAD);
  const bool sound = ReadsBackRestored(check, in, r, identified ? &id : nullptr);
  services::FileClose(check);
  services::FileClose(in);
  if (copy && sound) EndRepairCopy();
  return sound;
}

void RecoverAtExit() {
  for (int i = 0; i < ARCHIVE_SLOTS; ++i) {
    ArchiveSlot& s = Slot(i);
    if (!s.recoverFile) continue;
    s.recoverFile = false;  // once, even when restoring fails
    CloseOutput(s);
    CloseInput(s);
    // Not renamed into place: the archive was never cut.
    if (!services::FileExists(s.recoverName.c_str())) continue;
    // An import writes a work archive that its owner deletes when the run
    // fails: the recover file is dropped with it, whatever ended the run.
    // Anything else is restored at once, whatever ended the run; only a
    // restore that does not read back leaves the recover file for the test
    // command.
    if (!ArchiveOptions.revisionImport &&
        !RestoreFromRecoverFile(s.finalName.c_str(), s.recoverName.c_str(), s.finalName.c_str())) {
      shell::ShowMessage(shell::MASK_ALWAYS, "\x08" "A Mendrix file is present\n\r");
      shell::ShowMessage(shell::MASK_ALWAYS, "\x08" "Reconstruct the archive with 'KX T'\n\r");
      continue;
    }
    UpdateProbe("delete recover file");
    services::FileDelete(s.recoverName.c_str());
  }
}

}  // namespace krx::archive
