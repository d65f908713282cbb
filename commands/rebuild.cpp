/*
 * Writes an archive anew, either from one in this program's own format or from the tree that
 * external expanders unpack from a foreign one. An own archive is read from a work copy and goes
 * through a temporary directory into an empty target, pass by pass; directories, label and tags
 * travel separately. Options, command values and the selection are global, so they are saved on
 * entry and overwritten on the way. Work files are registered before they are created, so that an
 * aborted run can remove them. At the end the sizes mostly decide whether the target replaces the
 * archive.
 */
#include "commands/rebuild.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/adding.h"
#include "archive/extract.h"
#include "archive/safeupd.h"
#include "archive/superman.h"
#include "archive/tagman.h"
#include "commands/dispatch.h"
#include "selection/options.h"
#include "selection/selection.h"
#include "platform/dosenv.h"
#include "platform/dosfs.h"
#include "profiles/neuroman.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/viewer.h"
#include "base/breaks.h"
#include "base/config.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::commands {

using shell::FatalError;
using shell::MASK_ALWAYS;
using shell::MASK_NOT_MINIMAL;
using shell::ShowMessage;

// Shared with the optimise command, which sets the pass flags before each call; Rebuild keeps the
// sizes in it from one pass to the next.
SuperOptimizeState SuperOptimize;
// While true, IdentifyArchive does not report a file as foreign, so no conversion follows from it.
bool DumpCommandRunning = false;
// Decides in ConversionFailure between an error that lets the run go on and a fatal one.
bool WithinConvertCommand = false;

namespace {

// Work files of a rebuild; the exit stage removes whatever is left.
struct WorkFiles {
  std::vector<std::string> files;
  // Empty when there is no directory to remove; it must be cleared whenever the directory is gone.
  std::string directory;
  // Slot of the archive held open during a rebuild, -1 when none is.
  int sourceSlot = -1;
};
// A single global instance, because the exit stage calls RemoveWorkFiles without arguments.
WorkFiles work;

// What the rebuild carries from the source into the target besides the
// files: every directory record (also those that hold no file, which no
// extraction recreates) and the volume label.
struct CarriedDir {
  // An index and not an address, since the records outlive the closed source archive and addresses
  // differ in the target.
  size_t parent;  // index into the list, NO_PARENT for the root
  archive::Name11 name;
  uint8_t attributes;
  uint32_t time;
};
constexpr size_t NO_PARENT = static_cast<size_t>(-1);
struct Carried {
  std::vector<CarriedDir> dirs;  // parents before their subdirectories
  std::array<uint8_t, 11> label{};
};
Carried carried;

// Depth first, each directory stored before its children. A root with A (holding B) and C gives A
// with NO_PARENT, B with parent 0, C with NO_PARENT. A directory in the empty state is left out
// together with everything below it.
void CollectDirs(archive::VmAddr dir, size_t parent) {
  for (archive::VmAddr s = archive::LoadDir(dir).firstSubdir; s != archive::VM_NULL;) {
    const archive::DirNode d = archive::LoadDir(s);
    if (d.state != archive::DIR_EMPTY) {
      carried.dirs.push_back({parent, d.entry.name, d.entry.attributes, d.entry.time});
      CollectDirs(s, carried.dirs.size() - 1);
    }
    s = d.nextSibling;
  }
}

// Finds the subdirectory or makes it. Finding matters because the list is carried into the target
// twice, and the second time the directories are already there.
archive::VmAddr SubdirOf(archive::VmAddr parent, const archive::Name11& name) {
  for (archive::VmAddr s = archive::LoadDir(parent).firstSubdir; s != archive::VM_NULL;) {
    const archive::DirNode d = archive::LoadDir(s);
    if (d.entry.name == name) return s;
    s = d.nextSibling;
  }
  // AddSubdir gets only a name, so the parent must be made the current directory first.
  archive::SetCurrentDir(parent);
  return archive::AddSubdir(name);
}

// Into the target open in the current slot: the label and every directory
// of the source, with the source's attributes and time (the scan gave them
// those of the work directory) and without the tags the scan gave them (the
// tag file puts the source's back).
void CarryIntoTarget() {
  archive::CurrentSlot().endInfo.label = carried.label;
  // Runs parallel to carried.dirs. Parents come first in that list, so made[c.parent] is already
  // filled when a child needs it.
  std::vector<archive::VmAddr> made(carried.dirs.size(), archive::VM_NULL);
  for (size_t i = 0; i < carried.dirs.size(); ++i) {
    const CarriedDir& c = carried.dirs[i];
    const archive::VmAddr parent = c.parent == NO_PARENT ? archive::RootDir() : made[c.parent];
    made[i] = SubdirOf(parent, c.name);
    archive::DirNode d = archive::LoadDir(made[i]);
    d.entry.attributes = c.attributes;
    d.entry.time = c.time;
    // Done on the loaded record before StoreDir writes it back, so that the stored directory no
    // longer refers to the freed tags.
    archive::FreeTagList(d.tags);
    archive::StoreDir(made[i], d);
  }
  archive::SetCurrentDir(archive::VM_NULL);
}

// Works as the exit stage and may run at any point of a rebuild: each part checks whether there is
// something to do and then resets its record, so a second call does nothing.
void RemoveWorkFiles() {
  // The source is closed before the files are deleted.
  if (work.sourceSlot >= 0) {
    services::FileClose(work.sourceSlot);
    work.sourceSlot = -1;
  }
  for (const std::string& f : work.files)
    if (services::FileExists(f.c_str())) services::FileDelete(f.c_str());
  work.files.clear();
  if (!work.directory.empty()) services::RemoveDirectoryTree(work.directory.c_str());
  work.directory.clear();
}

void Register(const std::string& name) {
  shell::RegisterExitStage(shell::STAGE_OPTIMIZE_FILES, RemoveWorkFiles);
  work.files.push_back(name);
}

// Drops the name only and leaves the file alone. Needed once a file has become the archive, or
// when it was never created.
void Forget(const std::string& name) {
  work.files.erase(std::remove(work.files.begin(), work.files.end(), name), work.files.end());
}

// The name stays registered until the file is gone, so a run that ends during the deletion can
// still try again at exit.
void DeleteWork(const std::string& name) {
  if (services::FileExists(name.c_str())) services::FileDelete(name.c_str());
  Forget(name);
}

std::string TempName(const char* extension) {
  return services::MakeTempName(services::TemporaryLocation(), true, extension);
}

// Copies the source into a new work file: two further attempts with new
// names when creating fails, the last one asking until it works or the user
// aborts. Registered before each attempt.
std::string MakeWorkCopy(const std::string& source, const char* extension = ".KRX") {
  constexpr int ATTEMPTS = 3;
  std::string name;
  int out = -1;
  for (int attempt = 1; out < 0; ++attempt) {
    name = TempName(extension);
    Register(name);
    const uint16_t flags = services::OPEN_CREATE | services::OPEN_WRITE_CACHE |
                           (attempt < ATTEMPTS ? services::OPEN_SILENT : services::OPEN_MUST);
    out = services::FileOpen(name.c_str(), flags);
    // Nothing was created under this name, so the exit stage must not delete a file that may
    // belong to someone else.
    if (out < 0) Forget(name);
  }
  const int in = services::FileOpen(source.c_str(), services::OPEN_READ | services::OPEN_READ_AHEAD |
                                                        services::OPEN_MUST);
  // The read call takes a 16-bit count, so the file is copied in pieces: 40000 bytes go as 16384,
  // 16384 and 7232.
  constexpr uint16_t PIECE = 16384;
  std::vector<uint8_t> buffer(PIECE);
  for (uint32_t left = services::FileLength(in); left > 0;) {
    const uint16_t got = services::FileRead(buffer.data(), in, static_cast<uint16_t>(std::min<uint32_t>(left, PIECE)));
    // A file that ends before its reported length would otherwise keep the loop running for ever.
    if (got == 0) break;
    services::FileWrite(buffer.data(), out, got);
    left -= got;
    shell::PollBreak();
  }
  services::FileClose(in);
  services::FileClose(out);
  return name;
}

// A directory of our own, so its removal is ours alone (the shared work
// directory of the directory manager is removed again at exit).
// Registered before it is made.
void MakeRebuildDirectory() {
  const std::string name = TempName(".TMP");
  std::string full;
  // The full path is wanted because the current directory changes during a conversion; if it
  // cannot be found, the name is used as it is.
  if (platform::DosFullPath(name, &full) != 0) full = name;
  shell::RegisterExitStage(shell::STAGE_OPTIMIZE_FILES, RemoveWorkFiles);
  work.directory = full;
  if (!services::CreateDirectory(full.c_str())) {
    // The directory was not made, so the exit stage must not try to remove it.
    work.directory.clear();
    FatalError(185, "failed to create directory %s", full.c_str());
  }
}

uint32_t LengthOf(const std::string& name) {
  const int slot = services::FileOpen(name.c_str(), services::OPEN_READ | services::OPEN_UNCACHED |
                                                        services::OPEN_MUST);
  const uint32_t n = services::FileLength(slot);
  services::FileClose(slot);
  return n;
}

std::string Grouped(uint32_t n) { return shell::FormatGrouped(static_cast<int64_t>(n)); }

// The settings every extraction and scan of the rebuild runs with.
void RebuildOptions(const CommandOptions& command) {
  // Starts from default options and takes over only force, method and protection mode, so that
  // filters and other options of the user cannot keep files out of the rebuild. The selection is
  // emptied too; specifications must therefore be added after this call.
  CommandOptions o;
  o.force = command.force;
  o.method = command.method;
  o.protectMode = command.protectMode;
  o.askConversion = MODE_ALWAYS;
  o.subdirectories = 1;
  o.smartSkipping = 0;
  o.sysHidFiles = MODE_ALWAYS;
  o.overwriteMode = MODE_ALWAYS;
  o.createDirMode = MODE_ALWAYS;
  o.incremental = 1;
  o.noLock = 1;
  Options = o;
  Inclusions.groups.clear();
  Exclusions.groups.clear();
}

// Versions a salvage left out, as the tag file of the source names them.
std::vector<std::string> droppedVersions;

// Extracts the versions of the copy that pick() accepts among those a
// specification selects, then adds the work directory to the target behind
// the versions already there. Damaged versions are left out.
template <typename Pick>
void RebuildPass(const std::string& copy, const std::string& target, const char* spec, Pick pick,
                 bool salvage) {
  // One pass has two halves that share the work directory: extract from the copy, then scan the
  // directory into the target. The copy must be closed first, as both use the current slot.
  const std::string dir = work.directory + "\\";
  Inclusions.groups.clear();
  AddSpecification(spec, true);
  archive::ArchiveOptions.timeTravel = false;
  archive::ArchiveOptions.workDirectory = dir;
  archive::OpenArchiveRead(copy.c_str());
  archive::BeginArchiveWork();
  archive::ResetExtractCounters();
  for (DirGroup& group : Inclusions.groups)
    archive::SelectVersions(group, archive::SelectTarget{dir, false});
  std::vector<archive::VmAddr> chosen;
  archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t) {
    // pick gets the number of versions stored under the file's name. A version it refuses goes
    // back to stored, otherwise ProcessSelected would extract it too.
    archive::VersionNode vn = archive::LoadVersion(v);
    if (vn.state != archive::VERSION_SELECTED) return;
    if (pick(archive::VersionCount(vn.name))) {
      chosen.push_back(v);
    } else {
      vn.state = archive::VERSION_STORED;
      archive::StoreVersion(v, vn);
    }
  });
  // Extracted versions stay selected; a damaged one goes back to stored.
  Command.moveMode = true;
  profiles::BuildMasters();
  archive::ProcessSelected(archive::VersionOp::EXTRACT);
  // Switched off again before the second half, so that adding to the target does not run in move
  // mode.
  Command.moveMode = false;
  for (archive::VmAddr v : chosen) {
    const archive::VersionNode vn = archive::LoadVersion(v);
    if (vn.state == archive::VERSION_SELECTED) continue;
    // Outside a salvage a damaged version stops everything. The user's archive has not been
    // replaced at this point, so nothing is lost.
    if (!salvage) FatalError(200, "you should repair this archive with 'KX T'");
    // Noted while the copy is still open, because the path is built from its records. ApplyTagFile
    // gets the list later to skip the tags of these versions.
    droppedVersions.push_back(archive::VersionPathText(v));
    // Whatever was written for a damaged version is deleted, or the scan below would add it to the
    // target as a good file. A name that does not pass SafeName11 is not used as a path.
    const std::string file = archive::VersionDiskDir(v) + archive::Name11ToText(vn.entry.name);
    if (archive::SafeName11(vn.entry.name) && services::FileExists(file.c_str()))
      services::FileDelete(file.c_str());
  }
  archive::CloseArchive();

  Inclusions.groups.clear();
  AddSpecification(dir + "*.*", true);
  archive::ArchiveOptions.importOldest = true;
  archive::ArchiveOptions.revisionImport = true;
  // The target got its protection when it was created; the passes leave that as it is.
  archive::ArchiveOptions.protect = archive::PROTECT_KEEP;
  archive::OpenArchiveInPlace(target.c_str());
  archive::CurrentSlot().endInfo.label = carried.label;
  archive::BeginArchiveWork();
  AddInclusionsAtRoot();
  archive::CloseArchive();
  // Both import flags are global, so they are cleared before other archive work uses the same
  // settings.
  archive::ArchiveOptions.importOldest = false;
  archive::ArchiveOptions.revisionImport = false;
}

void ShowSizes(uint32_t oldSize, uint32_t newSize) {
  ShowMessage(MASK_ALWAYS, "\x05Old = %s bytes, ", Grouped(oldSize).c_str());
  ShowMessage(MASK_ALWAYS, "new = %s bytes ", Grouped(newSize).c_str());
  ShowMessage(MASK_ALWAYS, "%s\r\n", ReductionText(oldSize, newSize).c_str());
}

// The extension of name with its dot ("" when it has none).
std::string ExtensionOf(const std::string& name) {
  // A dot in front of the last separator belongs to a directory: in "C:\A.B\FILE" the dot is at 4
  // and the separator at 6, so the result is empty.
  const size_t cut = name.find_last_of("\\/:");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return {};
  return name.substr(dot);
}

// True when the directory holds an entry whose name does not begin with '.'.
bool HoldsExpandedEntry(const std::string& dir) {
  platform::DosFindData f;
  // Directories, hidden and system entries count as well, since an archive may unpack to nothing
  // else. The test on '.' leaves out the entries "." and "..".
  const unsigned mask = platform::DOS_ATTR_DIRECTORY | platform::DOS_ATTR_HIDDEN |
                        platform::DOS_ATTR_SYSTEM;
  bool found = false;
  for (int rc = platform::DosFindFirst(dir + "\\*.*", mask, &f); rc == 0 && !found;
       rc = platform::DosFindNext(&f))
    found = !f.longName.empty() && f.longName[0] != '.';
  platform::DosFindClose(&f);
  return found;
}

// Errors 65 inside the convert command, fatal 205 in automatic conversion.
template <typename... Args>
void ConversionFailure(const char* format, Args... args) {
  // Inside the convert command this returns, so the caller has to clean up and return an empty
  // name itself.
  if (WithinConvertCommand)
    shell::ReportError(65, format, args...);
  else
    FatalError(205, format, args...);
}

void RemoveRebuildDirectory() {
  ShowMessage(MASK_NOT_MINIMAL, "\x07Removing temporary files/directories ");
  shell::StartProgress(-1, MASK_NOT_MINIMAL);
  services::RemoveDirectoryTree(work.directory.c_str());
  // Cleared only after the removal, so that an interrupted one is finished by the exit stage.
  work.directory.clear();
  shell::EndProgress();
  ShowMessage(MASK_NOT_MINIMAL, "\n\r");
}

// A foreign archive: the viewer's expanders unpack a copy of it into a
// temporary directory, whose whole tree then becomes the new archive. The
// foreign archive itself is never changed.
std::string Convert(const std::string& name, const CommandOptions& command) {
  const std::string newName = ConvertedName(name);
  // Checked before any work is done, so an existing file of that name is never overwritten.
  if (services::FileExists(newName.c_str())) {
    ConversionFailure("cannot convert %s to %s, %s already exists", name.c_str(), newName.c_str(),
                      newName.c_str());
    return {};
  }
  MakeRebuildDirectory();
  // The copy keeps the foreign extension, because its name is all that the choice of the expander
  // gets.
  std::string copy = MakeWorkCopy(name, ExtensionOf(name).c_str());
  std::string fullCopy;
  // The current directory is about to change, so a relative name would no longer lead to the copy.
  // The registration is exchanged along with it, so that the exit stage finds the file as well.
  if (platform::DosFullPath(copy, &fullCopy) == 0 && fullCopy != copy) {
    Forget(copy);
    Register(fullCopy);
    copy = fullCopy;
  }
  services::ChangeDirectory(work.directory.c_str());
  ShowMessage(MASK_NOT_MINIMAL, "\x04" "Expanding archive %s\n\r", name.c_str());
  ShowMessage(MASK_NOT_MINIMAL, "\x07   \n\r");
  shell::RunViewer(shell::ExpandersLine(copy));
  shell::RunViewer(shell::VIEWER_AFTER_CONVERT);
  // Needed before the archive names are used again, since they may be relative to the start
  // directory.
  services::RestoreStartPosition();

  // The viewer's calls give no result that is looked at here; an empty directory is the only sign
  // of failure.
  if (!HoldsExpandedEntry(work.directory)) {
    ConversionFailure("something went wrong during decompression of %s", name.c_str());
    DeleteWork(copy);
    services::RemoveDirectoryTree(work.directory.c_str());
    work.directory.clear();
    return {};
  }
  ShowMessage(MASK_NOT_MINIMAL, "\x05" "Archive %s has been successfully expanded\n\r", name.c_str());
  if (shell::Config.convertVirusScan == shell::CFG_ON) {
    ShowMessage(MASK_NOT_MINIMAL, "\x04Testing files (virus checking etc.)\n\r");
    ShowMessage(MASK_NOT_MINIMAL, "\x07   \n\r");
    services::ChangeDirectory(work.directory.c_str());
    shell::RunViewer(shell::VIEWER_VIRUS_SCAN);
    services::RestoreStartPosition();
  }

  // Clears the selection, so it has to come before AddSpecification. The incremental mode it sets
  // is turned off again for the new archive.
  RebuildOptions(command);
  Options.incremental = 0;
  archive::ArchiveOptions.timeTravel = false;
  archive::ArchiveOptions.importOldest = false;
  archive::ArchiveOptions.revisionImport = false;
  // A converted archive is protected only on request; there is no earlier state of its own to
  // keep.
  archive::ArchiveOptions.protect = command.protectMode == PROTECT_ADD ? archive::PROTECT_ON
                                                                       : archive::PROTECT_OFF;
  archive::SelectArchiveSlot(0);
  archive::CreateArchive(newName.c_str());
  archive::BeginArchiveWork();
  AddSpecification(work.directory + "\\*.*", true);
  AddInclusionsAtRoot();
  archive::TransferUnchanged();
  archive::CloseArchive();
  RemoveRebuildDirectory();
  DeleteWork(copy);
  // The new archive is flushed to disk before the run reports success.
  shell::SetBusyWith("secure storage of result archive");
  services::FlushSystemCache(newName.c_str());
  shell::SetBusyWith(nullptr);

  const uint32_t oldSize = LengthOf(name);
  const uint32_t newSize = LengthOf(newName);
  ShowMessage(MASK_ALWAYS, "\x05Old = %s bytes, ", Grouped(oldSize).c_str());
  ShowMessage(MASK_ALWAYS, "new = %s bytes ", Grouped(newSize).c_str());
  // A converted archive may be larger than the foreign one, and the reduction would then be
  // negative, so it is left out.
  if (newSize < oldSize)
    ShowMessage(MASK_ALWAYS, "%s\r\n", ReductionText(oldSize, newSize).c_str());
  else
    ShowMessage(MASK_ALWAYS, "\r\n");
  return newName;
}

}  // namespace

int IdentifyArchive(const std::string& name) {
  platform::DosHandle h = platform::DOS_INVALID_HANDLE;
  if (platform::DosOpen(name, platform::DOS_ACCESS_READ | platform::DOS_SHARE_DENY_NONE, &h) != 0)
    return FILE_MISSING;
  // Looks at the first bytes only and not at the extension. A file that cannot be opened or read
  // counts as missing.
  uint8_t head[4] = {};
  uint32_t got = 0;
  const int rc = platform::DosRead(h, head, sizeof head, &got);
  platform::DosClose(h);
  if (rc != 0) return FILE_MISSING;
  // The count is compared too, because a shorter file leaves the rest of head at zero.
  if (got >= 4 && std::memcmp(head, archive::ARCHIVE_MAGIC.data(), 4) == 0) return FILE_OURS;
  if (got >= 3 && std::memcmp(head, "KRE", 3) == 0) return FILE_ENCRYPTED;
  // Nothing at all cannot be an archive of any kind.
  if (got == 0 || DumpCommandRunning) return FILE_UNKNOWN;
  return FILE_FOREIGN;
}

std::string ConvertedName(const std::string& name) {
  const std::string extension = profiles::PkcSwitchOn() ? ".PKX" : ".KRX";
  const std::string own = ExtensionOf(name);
  // "DATA.ABC" becomes "DATA.KRX", or "DATA.PKX" with the switch on; a name without extension gets
  // one added.
  return name.substr(0, name.size() - own.size()) + extension;
}

std::string ReductionText(uint32_t oldSize, uint32_t newSize) {
  uint64_t o = oldSize;
  uint64_t n = newSize;
  // Scales both sizes down together, which hardly changes their ratio. For 2000000 and 500000 they
  // become 200000 and 50000, left is 250 and the text "(75.0% reduction, 25.0% left)".
  while (o > 1000000 || n > 1000000) {
    o /= 10;
    n /= 10;
  }
  // In thousandths, for one decimal place. An old size of 0 would divide by zero and is shown as
  // 100.0% left.
  const long left = o == 0 ? 1000 : static_cast<long>(n * 1000 / o);
  const long reduction = 1000 - left;
  char text[80];
  std::snprintf(text, sizeof text, "(%ld.%1ld%% reduction, %ld.%1ld%% left)", reduction / 10,
                reduction % 10, left / 10, left % 10);
  return text;
}

// Puts the work file in the archive's place by renaming, so that the archive's name leads to the
// old or the new file and not to a half-written one. The caller must have closed the archive and
// flushed the work file.
void ReplaceArchiveWith(const char* workName, const char* archiveName) {
  archive::UpdateProbe("replace archive");
  int err = platform::DosReplaceFile(workName, archiveName);
  if (err == 0) {
    // The rename itself must also reach the disk, and it is recorded in the directory.
    platform::DosSyncDirectoryOf(archiveName);
    return;
  }
  if (err != platform::DOSERR_NOT_SAME_DEVICE) {
    services::FileReplace(workName, archiveName);  // prompts, then fatal 175
    return;
  }
  // Another file system: copy beside the archive first, then rename there.
  const std::string beside = services::MakeTempName(archiveName, false, ".TMP");
  Register(beside);
  services::FileCopy(workName, beside.c_str());
  // The copy's data goes to disk before the rename; otherwise a crash could leave the archive's
  // name on incomplete data.
  services::FlushSystemCache(beside.c_str());
  archive::UpdateProbe("replace archive");
  services::FileReplace(beside.c_str(), archiveName);
  Forget(beside);
  // Deleted last: until the rename has succeeded this is the only other complete result.
  services::FileDelete(workName);
}

// Returns the name of the new archive for a conversion and an empty string otherwise, also after
// success; a caller cannot tell from it whether an optimise or salvage replaced the file.
std::string Rebuild(const std::string& name, int mode) {
  const CommandOptions savedOptions = Options;
  const CommandValues savedCommand = Command;
  SpecList savedInclusions = Inclusions;
  SpecList savedExclusions = Exclusions;
  const archive::ArchiveSettings savedSettings = archive::ArchiveOptions;
  const bool testing = Command.testFlag;
  // Moves the saved lists back, so it can be called only once in each run of this function.
  auto restore = [&] {
    services::RestoreStartPosition();
    Options = savedOptions;
    Command = savedCommand;
    Inclusions = std::move(savedInclusions);
    Exclusions = std::move(savedExclusions);
    archive::ArchiveOptions = savedSettings;
  };

  // A salvage skips the identification and the pre-test, since the file may have a damaged header
  // and would fail both.
  if (mode != REBUILD_SALVAGE) {
    switch (IdentifyArchive(name)) {
      case FILE_MISSING: FatalError(130, "file %s does not exist", name.c_str());
      case FILE_UNKNOWN: shell::ReportError(65, "file %s has an unknown format", name.c_str()); return {};
      case FILE_ENCRYPTED: FatalError(125, "file %s is encrypted with Cyphrel", name.c_str());
      case FILE_FOREIGN: {
        const std::string converted = Convert(name, savedOptions);
        restore();
        return converted;
      }
      default: break;
    }
    // Reached only for an archive already in this program's format, which leaves a conversion
    // nothing to do.
    if (mode == REBUILD_CONVERT) {
      ConversionFailure("file %s is already in KRX format", name.c_str());
      return {};
    }
    if (StrictReliability()) PreTestArchive(name);
  }
  archive::SelectArchiveSlot(0);

  // The copy every pass reads; the archive stays open for reading.
  const std::string copy = MakeWorkCopy(name);
  // Kept open until the passes are done and its length is taken, then closed before the file is
  // replaced.
  work.sourceSlot = services::FileOpen(name.c_str(), services::OPEN_READ | services::OPEN_UNCACHED |
                                                         services::OPEN_MUST);

  ShowMessage(MASK_NOT_MINIMAL, "\x04" "Analyzing archive depth\n\r");
  archive::ArchiveOptions.timeTravel = false;
  archive::OpenArchiveRead(copy.c_str());
  // The locks are checked as soon as they can be read. So far only the work copy exists, and the
  // exit stage removes it.
  if (archive::CurrentSlot().locks[archive::LOCK_OPT])
    FatalError(140, "archive is protected against optimizing");
  if (savedOptions.protectMode == PROTECT_REMOVE && archive::CurrentSlot().locks[archive::LOCK_UNP])
    FatalError(140, "archive is protected against removal of damage protection");
  // Read now because the copy is closed below, while the target's protection is chosen later.
  const bool sourceProtected = archive::CurrentSlot().storedProtection;
  carried = Carried{};
  carried.label = archive::CurrentSlot().endInfo.label;
  CollectDirs(archive::RootDir(), NO_PARENT);
  // The largest number of versions under one name: counts of 1 and 3 give depth 3 and highest
  // revision 2. An archive without files gives 0, which is handled apart because depth - 1 would
  // wrap around.
  uint32_t depth = 0;
  archive::ForEachVersion([&](archive::VmAddr, archive::VmAddr v, uint32_t) {
    depth = std::max(depth, archive::VersionCount(archive::LoadVersion(v).name));
  });
  archive::CloseArchive();
  if (depth == 0)
    ShowMessage(MASK_NOT_MINIMAL, "\x04" "Archive contains no revisions\n\r");
  else
    ShowMessage(MASK_NOT_MINIMAL, "\x04Highest revision number is %ld\n\r", static_cast<long>(depth - 1));

  const std::string target = TempName(".KRX");
  Register(target);
  const std::string tags = TempName(".TAG");
  Register(tags);
  ShowMessage(MASK_NOT_MINIMAL, "\x04" "Saving archive tags\n\r");
  // Extracting to disk and scanning in again loses the tags, so they are saved in a file and
  // applied after the last pass.
  archive::ExportTags(copy.c_str(), tags.c_str());

  ShowMessage(MASK_NOT_MINIMAL, "\x04" "Creating empty target archive\n\r");
  services::RestoreStartPosition();
  RebuildOptions(savedOptions);
  // An explicit option to add or remove protection wins; without one the target gets what the
  // source had.
  archive::ArchiveOptions.protect =
      savedOptions.protectMode == PROTECT_ADD      ? archive::PROTECT_ON
      : savedOptions.protectMode == PROTECT_REMOVE ? archive::PROTECT_OFF
      : sourceProtected                            ? archive::PROTECT_ON
                                                   : archive::PROTECT_OFF;
  // Remembered because the passes overwrite the setting with PROTECT_KEEP.
  const uint8_t targetProtect = archive::ArchiveOptions.protect;
  archive::CreateArchive(target.c_str());
  // Makes the directories before the files arrive. It is repeated after the passes, whose scans
  // give them the attributes, time and tags of the work directories.
  CarryIntoTarget();
  archive::CloseArchive();
  MakeRebuildDirectory();

  const bool salvage = mode == REBUILD_SALVAGE;
  droppedVersions.clear();
  // Files with several versions are rebuilt one revision at a time: depth 3 runs "*.*;0", "*.*;1"
  // and "*.*;2". With depth 1 the loop is left out and the last pass does all the work.
  if (depth > 1) {
    for (uint32_t r = 0; r < depth; ++r) {
      ShowMessage(MASK_NOT_MINIMAL, "\x04Processing revision %ld files \n\r", static_cast<long>(r));
      const std::string spec = "*.*;" + std::to_string(r);
      RebuildPass(copy, target, spec.c_str(), [](uint32_t count) { return count > 1; }, salvage);
    }
  }
  ShowMessage(MASK_NOT_MINIMAL, "\x04Processing revision free files \n\r");
  // Names with exactly one version, which the loop above passed over, so no version is taken
  // twice.
  RebuildPass(copy, target, "*.*", [](uint32_t count) { return count == 1; }, salvage);

  RemoveRebuildDirectory();
  ShowMessage(MASK_NOT_MINIMAL, "\x04" "Restoring archive tags\n\r");
  archive::ArchiveOptions.protect = targetProtect;
  archive::ArchiveOptions.revisionImport = true;
  archive::OpenArchiveInPlace(target.c_str());
  CarryIntoTarget();
  // The tags of the versions a salvage left out have nothing to go to; the
  // older versions of their names move up.
  archive::ApplyTagFile(tags.c_str(), droppedVersions);
  droppedVersions.clear();
  archive::CloseArchive();
  archive::ArchiveOptions.revisionImport = false;
  DeleteWork(copy);
  const uint32_t oldSize = services::FileLength(work.sourceSlot);
  services::FileClose(work.sourceSlot);
  work.sourceSlot = -1;
  const uint32_t newSize = LengthOf(target);

  // The target is flushed before it takes the archive's place and the result again afterwards. Its
  // name is forgotten only once the replacement has succeeded.
  auto keep = [&] {
    shell::SetBusyWith("secure storage of tmp archive");
    services::FlushSystemCache(target.c_str());
    ReplaceArchiveWith(target.c_str(), name.c_str());
    Forget(target);
    shell::SetBusyWith("secure storage of result archive");
    services::FlushSystemCache(name.c_str());
    shell::SetBusyWith(nullptr);
  };
  const bool pkc = archive::ArchiveOptions.pkc;
  if (!SuperOptimize.active) {
    // A result that is not smaller is thrown away and the archive stays as it was, except in a
    // test, which needs the salvaged content, or with pkc set.
    if (newSize >= oldSize && !testing && !pkc) {
      shell::ReportWarning(15, "archive size (%s bytes) has not changed", Grouped(oldSize).c_str());
      DeleteWork(target);
    } else {
      keep();
      if (!testing && newSize < oldSize) ShowSizes(oldSize, newSize);
    }
  } else {
    // The sizes run across the passes. From 1000 bytes, a first pass giving 950 is kept; a second
    // giving 960 is compared with 950 and deleted; the last pass then reports 1000 to 950.
    if (SuperOptimize.firstPass) SuperOptimize.sizeBeforeFirst = SuperOptimize.bestSize = oldSize;
    if (newSize < oldSize || pkc)
      keep();
    else
      DeleteWork(target);
    if (newSize < SuperOptimize.bestSize) SuperOptimize.bestSize = newSize;
    if (SuperOptimize.lastPass) {
      if (SuperOptimize.bestSize >= SuperOptimize.sizeBeforeFirst)
        shell::ReportWarning(15, "archive size (%s bytes) has not changed",
                             Grouped(SuperOptimize.sizeBeforeFirst).c_str());
      else
        ShowSizes(SuperOptimize.sizeBeforeFirst, SuperOptimize.bestSize);
    }
  }

  work.files.clear();
  services::RestoreStartPosition();
  // DeleteWork needs only the name, so the tag file is still removed although the list is already
  // empty.
  DeleteWork(tags);
  // Last of all, so that the calling command goes on with its own options, selection and start
  // directory.
  restore();
  return {};
}

}  // namespace krx::commands
