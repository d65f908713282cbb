#include "archive/extract.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "archive/adding.h"
#include "archive/eattr.h"
#include "archive/hostmeta.h"
#include "archive/longname.h"
#include "archive/masters.h"
#include "archive/protect.h"
#include "archive/strongcheck.h"
#include "archive/tagman.h"
#include "selection/options.h"
#include "engine/compint.h"
#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/hostmeta.h"
#include "platform/longname.h"
#include "profiles/neuroman.h"
#include "services/dirman.h"
#include "services/llio.h"
#include "services/spawn.h"
#include "base/breaks.h"
#include "base/exitprog.h"
#include "base/messages.h"
#include "base/screen.h"
#include "services/viewer.h"

namespace krx::archive {

ExtractCounters ExtractStats;

namespace {
void ForgetPendingLinks();
}  // namespace

void ResetExtractCounters() {
  ExtractStats = ExtractCounters{};
  ForgetPendingLinks();
}

// ---- text matcher ----

namespace {
char Upper(uint8_t c) { return static_cast<char>(std::toupper(c)); }
}  // namespace

TextMatcher::TextMatcher(std::string_view text) {
  for (char c : text) text_ += Upper(static_cast<uint8_t>(c));
  fail_.assign(text_.size() + 1, 0);
  // fail_[i]: length of the longest proper border of text_[0, i).
  for (size_t i = 1, k = 0; i < text_.size(); ++i) {
    while (k > 0 && text_[i] != text_[k]) k = fail_[k];
    if (text_[i] == text_[k]) ++k;
    fail_[i + 1] = static_cast<uint16_t>(k);
  }
}

void TextMatcher::Feed(const uint8_t* data, size_t count) {
  if (text_.empty()) return;
  for (size_t i = 0; i < count; ++i) {
    const char c = Upper(data[i]);
    while (state_ > 0 && c != text_[state_]) state_ = fail_[state_];
    if (c == text_[state_]) ++state_;
    if (state_ == text_.size()) {
      ++count_;
      state_ = fail_[state_];
    }
  }
}

namespace {

using commands::Command;
using commands::Options;
using shell::MASK_ALWAYS;
using shell::MASK_MINIMAL;
using shell::MASK_NOT_MINIMAL;

constexpr const char* PRINT_WORK_FILE = "K$$PRF.TMP";
constexpr uint32_t PROGRESS_BLOCK = 16384;

// An existing file that is overwritten stays until its replacement is
// complete and checked: the data goes to this work file beside it first.
// The exit sequence removes it when a run ends in between.
std::string gPendingWork;

void RemovePendingWork() {
  if (gPendingWork.empty()) return;
  platform::DosDelete(gPendingWork);
  gPendingWork.clear();
}

// A new file being written under its long name, and the 8.3 name it goes
// to when the run ends before the file is complete.
std::string gFreshLong;
std::string gFreshShort;

void MoveFreshToShortName() {
  if (gFreshLong.empty()) return;
  platform::DosRename(gFreshLong, gFreshShort);
  gFreshLong.clear();
}

void SetFreshUnderLongName(const std::string& longPath, const std::string& shortPath) {
  shell::RegisterExitStage(shell::STAGE_TEMP_FILES, &MoveFreshToShortName);  // kept once
  gFreshLong = longPath;
  gFreshShort = shortPath;
}

void SetState(VmAddr v, uint8_t state) {
  VersionNode vn = LoadVersion(v);
  vn.state = state;
  StoreVersion(v, vn);
}

// A skipped version: kept in the archive.
void Skip(VmAddr v) { SetState(v, VERSION_STORED); }

// After a version was handled: back to stored, except that move mode keeps
// extracted versions selected so the command removes them afterwards.
void Done(VmAddr v) {
  if (!Command.moveMode) SetState(v, VERSION_STORED);
}

std::string StripDrive(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
  return std::string(path);
}

// Decompresses a version from the archive input into sink; returns whether
// the output checksum and length agree with the stored ones, the strong
// check too when the version has one, and every sector read was sound.
bool Decompress(const VersionNode& vn, const engine::WriteFn& sink) {
  // A master missing from the archive or not loadable: the version is damaged.
  if (!profiles::MasterAvailable(vn.compress.masterId)) return false;
  ArchiveSlot& slot = CurrentSlot();
  const int in = slot.input;
  SectorReader* sectors = InputSectors(slot);
  bool sectorsSound = true;
  services::FileSeek(in, vn.location.offset);
  uint32_t at = vn.location.offset;
  uint32_t left = vn.compress.compressedLength;
  uint32_t sinceStep = 0;
  engine::ReadFn readFn = [&](uint8_t* buffer, uint16_t max) -> uint16_t {
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(max, left));
    if (want == 0) return 0;
    const uint16_t n = sectors ? static_cast<uint16_t>(sectors->Read(at, buffer, want, &sectorsSound))
                               : services::FileRead(buffer, in, want);
    at += n;
    left -= n;
    sinceStep += n;
    while (sinceStep >= PROGRESS_BLOCK) {
      sinceStep -= PROGRESS_BLOCK;
      shell::StepProgress();
    }
    return n;
  };
  const VmAddr strongTag = FindStrongCheck(vn.tags);
  const bool strong = !services::VmIsNull(strongTag);
  uint32_t crc = engine::CRC32C_START;
  uint32_t produced = 0;
  engine::WriteFn counted = [&](const uint8_t* b, uint16_t n) {
    produced += n;
    if (strong) crc = engine::Crc32cUpdate(crc, b, n);
    sink(b, n);
  };
  shell::StartProgress(static_cast<long>(vn.compress.compressedLength / PROGRESS_BLOCK + 1), MASK_NOT_MINIMAL);
  engine::DecompressStream(vn.compress.method, readFn, counted, vn.compress.masterId, vn.info.length);
  shell::EndProgress();
  // A stored master read from a sector beyond repair has wrong bytes.
  if (sectors && vn.compress.masterId >= MASTER_FIRST_STORED) {
    const int32_t m = FindMasterIndex(vn.compress.masterId);
    if (m >= 0) {
      const MasterRecord& r = slot.masters[static_cast<size_t>(m)].record;
      if (!sectors->RangeSound(r.location.offset, r.compress.compressedLength)) sectorsSound = false;
    }
  }
  return sectorsSound && produced == vn.info.length &&
         engine::ChecksumResult(engine::OutputChecksum()) == vn.info.checksum &&
         (!strong || StrongCheckAgrees(strongTag, engine::Crc32cResult(crc)));
}

void ReportDamage(const char* context, const std::string& name, bool fatalUnlessRepair) {
  ++ExtractStats.damagedFiles;
  CurrentSlot().damaged = true;
  shell::SetBusyWith(context, name.c_str());
  shell::ReportError(90, "file is damaged");
  if (fatalUnlessRepair && !ArchiveOptions.testAndRepair)
    shell::FatalError(200, "you should repair this archive with 'KX T'");
}

// The four-choice per-file prompt. 1 yes, 2 no, 3 all, 4 no more.
int AskPerFile(const char* title) {
  shell::BeginChoice("%s", title);
  shell::AddChoice("", 'Y', "es");
  shell::AddChoice("", 'N', "o");
  shell::AddChoice("", 'A', "ll files");
  shell::AddChoice("N", 'o', " more files");
  return shell::RunChoice();
}

// Per-file prompt mode: true when the version is to be handled.
bool PerFileYes(const std::string& title) {
  if (Options.query == commands::QUERY_NO_MORE) return false;
  if (Options.query != commands::QUERY_EACH) return true;
  if (Options.force) {
    Options.query = commands::QUERY_OFF;
    return true;
  }
  switch (AskPerFile(title.c_str())) {
    case 2: return false;
    case 3: Options.query = commands::QUERY_OFF; return true;
    case 4: Options.query = commands::QUERY_NO_MORE; return false;
    default: return true;
  }
}

// A line typed at the keyboard (or one key per line of standard input),
// ended by Enter.
std::string ReadTypedLine() {
  std::string line;
  for (;;) {
    const int key = shell::ReadKey();
    if (key == '\r' || key == '\n') break;
    if (key == 8) {
      if (!line.empty()) {
        line.pop_back();
        shell::ShowMessage(MASK_ALWAYS, "\b \b");
      }
      continue;
    }
    if (key == 27) return {};
    if (key < 0x20 || key > 0x7E) continue;
    line += static_cast<char>(key);
    shell::ShowMessage(MASK_ALWAYS, "%c", key);
  }
  shell::ShowMessage(MASK_ALWAYS, "\n\r");
  return line;
}

bool EntryExists(const std::string& path, platform::DosEntryInfo* info) {
  return platform::DosLookup(path, info) == 0;
}

// "Rename existing file" of the overwrite dialogue.
void RenameExisting(const std::string& target) {
  shell::ShowMessage(MASK_ALWAYS, "\x06Rename existing file to : \x07");
  std::string newName = ReadTypedLine();
  if (newName.empty()) return;
  if (newName.find_first_of("\\/:") == std::string::npos) {
    const size_t cut = target.find_last_of("\\/");
    if (cut != std::string::npos) newName = target.substr(0, cut + 1) + newName;
  }
  platform::DosEntryInfo info;
  if (EntryExists(newName, &info)) {
    shell::ReportError(63, "%s already exists", newName.c_str());
    return;
  }
  const int err = platform::DosRename(target, newName);
  if (err != 0 || EntryExists(target, &info))
    shell::ReportError(63, "failed to rename %s to %s", target.c_str(), newName.c_str());
}

enum class Overwrite { GO, APPEND, SKIP };

// exists: what the caller's look-up of target found; after a Rename the
// target is looked up again. *asked tells whether the user was asked.
// ownName: the host name the entry's file has ("" when only the DOS name
// decides); a file found under another name is not the target.
Overwrite OverwriteDialogue(const std::string& target, const std::string& ownName, const std::string& shown,
                            bool exists, bool* asked) {
  platform::DosEntryInfo info;
  for (; exists; exists = EntryExists(target, &info) && (ownName.empty() || info.hostName == ownName)) {
    uint8_t mode = Options.overwriteMode;
    if (mode == commands::MODE_ASK && Options.force) mode = commands::MODE_ALWAYS;
    if (mode == commands::MODE_ALWAYS) return Overwrite::GO;
    if (mode == commands::MODE_NEVER) {
      shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Skipping %s (already exists)\n\r", shown.c_str());
      return Overwrite::SKIP;
    }
    *asked = true;
    shell::BeginChoice("\x06Overwrite file %s ?", shown.c_str());
    shell::AddChoice("", 'Y', "es");
    shell::AddChoice("", 'N', "o");
    shell::AddChoice("", 'A', "lways overwrite files");
    shell::AddChoice("N", 'e', "ver overwrite files");
    shell::AddChoice("Append ", 't', "o existing file");
    shell::AddChoice("", 'R', "ename existing file");
    switch (shell::RunChoice()) {
      case 1: return Overwrite::GO;
      case 2: return Overwrite::SKIP;
      case 3: Options.overwriteMode = commands::MODE_ALWAYS; return Overwrite::GO;
      case 4: Options.overwriteMode = commands::MODE_NEVER; return Overwrite::SKIP;
      case 5: return Overwrite::APPEND;
      default: RenameExisting(target); break;
    }
  }
  return Overwrite::GO;
}

// A host name that the file layer takes as one plain name: no wildcards,
// no control characters, no backslash, no device name as its base.
bool UsableHostName(const std::string& name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '*' || c == '?' || c == '\\') return false;
  return !services::IsDeviceFileName(name);
}

// The long name of an entry's tag when a new file can be created under
// it directly: long names on, a sound tag, a name other than the 8.3 name,
// and nothing in it that the file layer treats apart (wildcards, control
// characters, a device name as its base). nullopt otherwise; the file is
// then created under its 8.3 name and renamed as before.
std::optional<std::string> LongNameToCreate(VmAddr tags, const std::string& shortName) {
  if (!ArchiveOptions.longNames || !platform::LongNamesAvailable()) return std::nullopt;
  const VmAddr tag = FindTag(tags, TAG_LONG_NAME);
  if (services::VmIsNull(tag)) return std::nullopt;
  std::optional<std::string> name = LongNameFromTagData(TagData(tag));
  if (!name || *name == shortName) return std::nullopt;
  if (!UsableHostName(*name) || services::IsDeviceFileName(shortName)) return std::nullopt;
  return name;
}

// The host name an extracted file ends with: its long name, else its 8.3
// name. "" when long names are off: the DOS name alone then decides.
std::string OwnHostName(const VersionNode& vn) {
  if (!ArchiveOptions.longNames || !platform::LongNamesAvailable()) return {};
  const std::string longName = StoredLongName(vn.tags);
  return longName.empty() ? Name11ToText(vn.entry.name) : longName;
}

// A name in a disk directory (ending in '\\', ".\\" for the current one).
// A name in the current directory keeps its ".\\" when it is a DOS device
// name (AUX.C, CON): the file layers take only bare names as devices, and
// an entry of an archive is always a host file.
std::string JoinDiskPath(const std::string& dir, const std::string& name) {
  if (dir == ".\\" && !services::IsDeviceFileName(name)) return name;
  return dir + name;
}

// The DOS path that finds the host entry hostName of dir: its 8.3 alias,
// which every name has (one holding '\\' cannot be spelt otherwise).
// fallback when the entry is not found.
std::string DosPathOfHostName(const std::string& dir, const std::string& hostName, const std::string& fallback) {
  std::string alias;
  if (hostName.empty() || platform::HostAliasOf(dir, hostName, &alias) != 0) return fallback;
  return JoinDiskPath(dir.empty() ? std::string(".\\") : dir, alias);
}

// Mode, exact time and owner from the entry's host tag, once the entry has
// its final name and attributes.
void FinishHostMode(VmAddr tags, const std::string& path, const std::string& shown) {
  if (!RestoreHostMode(tags, path)) {
    shell::SetBusyWith("mode of %s", shown.c_str());
    shell::ReportError(90, "file is damaged");
  }
}

// Links are made after every file of the command is written, so no file of
// the archive is ever written through one; directories get their modes
// and times last, the deepest first, so a read-only one takes its files.
struct PendingLink {
  std::string dir;
  std::string hostName;
  std::string target;
  std::string shown;
  platform::HostMeta meta;
  bool replaceFile = false;
};
std::vector<PendingLink> gPendingLinks;
std::vector<std::pair<std::string, VmAddr>> gPendingDirModes;

void ForgetPendingLinks() {
  gPendingLinks.clear();
  gPendingDirModes.clear();
}

void MakePendingLinks() {
  for (const PendingLink& l : gPendingLinks) {
    if (platform::HostMakeLink(l.dir, l.hostName, l.target, l.meta.mtimeSec, l.meta.mtimeNsec, l.replaceFile) != 0)
      shell::ReportError(80, "cannot write to %s, file skipped", l.shown.c_str());
  }
  gPendingLinks.clear();
  for (auto it = gPendingDirModes.rbegin(); it != gPendingDirModes.rend(); ++it)
    FinishHostMode(it->second, it->first, it->first);
  gPendingDirModes.clear();
}

// freshFile: created just now, so it already reads as archive-only;
// timeSet: its time stamp was set through its handle.
void SetTimeAndAttributes(const std::string& path, const VersionNode& vn, bool freshFile = false,
                          bool timeSet = false) {
  if (!timeSet) platform::DosSetPathTime(path, vn.entry.time);
  const unsigned attributes = vn.entry.attributes & platform::DOS_ATTR_CHANGEABLE;
  if (freshFile && attributes == platform::DOS_ATTR_ARCHIVE) return;
  platform::DosSetAttributes(path, attributes);
}

void DeleteVersion(VmAddr v) {
  const std::string name = DisplayName(v, NO_VERSION);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Deleting %s\n\r", name.c_str());
  shell::ShowMessage(MASK_MINIMAL, "\x07" "Delete %s\n\r", name.c_str());
  SetState(v, VERSION_DELETED);
  ++ExtractStats.deletedVersions;
}

bool PickSelected(const VersionNode& v) { return v.state == VERSION_SELECTED; }
bool PickSelectedOrDeleted(const VersionNode& v) {
  return v.state == VERSION_SELECTED || v.state == VERSION_DELETED;
}

// relative: the path below the group's directory, of 8.3 names; shownRelative:
// the same of real names, for messages.
void SelectIn(VmAddr dir, commands::DirGroup& group, const SelectTarget& target, const std::string& relative,
              const std::string& shownRelative, int depth) {
  const bool subdirs = Options.subdirectories != 0;
  std::string diskDir;
  std::string shownDir;
  if (!target.target.empty()) {
    diskDir = target.target + (target.appendArchivePath ? DirPrefixText(dir) : relative);
    if (RealNamesShown())
      shownDir = target.target + (target.appendArchivePath ? DirPrefixText(dir, true) : shownRelative);
    if (shownDir == diskDir) shownDir.clear();
    std::string bare = diskDir;
    while (bare.size() > 1 && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
    if (bare != "." && !bare.empty() && !(bare.size() == 2 && bare[1] == ':') &&
        !services::DirectoryExists(bare.c_str())) {
      if ((Options.force || Options.createDirMode == commands::MODE_ALWAYS) &&
          services::GetCreateMode() == services::CREATE_ASK)
        services::SetCreateMode(services::CREATE_ALWAYS);
      const DirNode d = LoadDir(dir);
      // A directory of its own name is made under its stored long name at
      // once. The files below go there by its 8.3 name, so one that does
      // not answer to it is made again as before: under the 8.3 name, and
      // renamed.
      const size_t cut = bare.find_last_of("\\/:");
      const std::string shortName = Name11ToText(d.entry.name);
      std::optional<std::string> longName, longPath;
      if (bare.substr(cut == std::string::npos ? 0 : cut + 1) == shortName)
        longName = LongNameToCreate(d.tags, shortName);
      if (longName) longPath = bare.substr(0, cut == std::string::npos ? 0 : cut + 1) + *longName;
      bool madeLong = false;
      if (!services::AskCreateDirectory(bare.c_str(), longPath ? longPath->c_str() : nullptr, &madeLong)) return;
      if (madeLong) {
        platform::DosEntryInfo made;
        if (platform::DosLookup(bare, &made) != 0 || made.hostName != *longName) {
          platform::DosRemoveDirectory(*longPath);
          if (!services::CreateDirectory(bare.c_str())) return;
        }
      }
      if (!services::VmIsNull(d.tags)) {
        RestoreEas(d.tags, bare.c_str(), false);
        RestoreLongName(d.tags, bare.c_str());
      }
    }
    const DirNode node = LoadDir(dir);
    if (bare != "." && !bare.empty() && !services::VmIsNull(FindTag(node.tags, TAG_HOST_MODE))) {
      const std::string longName = StoredLongName(node.tags);
      const size_t cut = bare.find_last_of("\\/");
      const std::string parent = cut == std::string::npos ? std::string(".\\") : bare.substr(0, cut + 1);
      gPendingDirModes.emplace_back(ArchiveOptions.longNames ? DosPathOfHostName(parent, longName, bare) : bare,
                                    node.tags);
    }
  }

  const bool deleteMode = Command.deleteCommand;
  const bool decideLater = deleteMode && (Options.contains || Options.query == commands::QUERY_EACH);
  const DirNode d = LoadDir(dir);
  // Real names first: a name typed exactly as one of them takes that entry alone.
  std::vector<std::vector<VmAddr>> byName;
  std::unordered_map<VmAddr, std::string> realNames;
  std::unordered_set<std::string> present;
  for (VmAddr n = d.firstName; !services::VmIsNull(n);) {
    const NameNode nn = LoadName(n);
    std::vector<VmAddr>& versions = byName.emplace_back();
    for (VmAddr v = nn.versions; !services::VmIsNull(v);) {
      const VersionNode vn = LoadVersion(v);
      if (vn.state != VERSION_DELETED) {
        versions.push_back(v);
        present.insert(realNames[v] = RealName(vn.tags, vn.entry.name));
      }
      v = vn.next;
    }
    n = nn.next;
  }
  commands::NoteRealNames(group, [&present](std::string_view name) { return present.count(std::string(name)) > 0; });
  for (const std::vector<VmAddr>& versions : byName) {
    for (size_t i = versions.size(); i-- > 0;) {
      const VmAddr v = versions[i];
      const VersionNode vn = LoadVersion(v);
      const std::string field(vn.entry.name.begin(), vn.entry.name.end());
      commands::Candidate c;
      c.relativeDir = relative;
      c.name = field;
      c.realName = realNames[v];
      c.version = static_cast<uint32_t>(i);
      c.attributes = vn.entry.attributes;
      c.dateTime = vn.entry.time;
      if (commands::SelectCandidate(group, c) == nullptr) continue;
      // Named again for the same target: selected once. Another target is
      // a double reference; only versions that get a target can get two.
      if (vn.state == VERSION_SELECTED) {
        if (!deleteMode && !target.target.empty() && HasVersionDiskDir(v) &&
            !VersionDiskDirIs(v, diskDir))
          shell::FatalError(120, "double reference to single file, please simplify command line");
        continue;
      }
      if (!target.target.empty()) SetVersionDiskDir(v, diskDir, shownDir);
      if (!deleteMode || decideLater) {
        SetState(v, VERSION_SELECTED);
        ++ExtractStats.selectedVersions;
        ExtractStats.selectedBytes += vn.info.length;
      } else {
        DeleteVersion(v);
      }
    }
  }
  if (!subdirs) return;
  for (VmAddr s = d.firstSubdir; !services::VmIsNull(s);) {
    const DirNode sd = LoadDir(s);
    if (sd.state != DIR_EMPTY) {
      if (!SafeName11(sd.entry.name)) {
        shell::SetBusyWith("directory %s", Name11ToText(sd.entry.name).c_str());
        shell::ReportError(90, "file is damaged");
      } else {
        SelectIn(s, group, target, relative + Name11ToText(sd.entry.name) + "\\",
                 shownRelative + RealName(sd.tags, sd.entry.name) + "\\", depth + 1);
      }
    }
    s = sd.nextSibling;
  }
}

}  // namespace

void SelectVersions(commands::DirGroup& group, const SelectTarget& target) {
  const VmAddr saved = CurrentDir();
  const VmAddr start = FindRealPath(StripDrive(group.directory));
  if (!services::VmIsNull(start)) SelectIn(start, group, target, "", "", 0);
  SetCurrentDir(saved);
}

void ProcessSelected(VersionOp op) {
  bool (*pick)(const VersionNode&) = &PickSelected;
  if (op == VersionOp::SEARCH && Command.deleteCommand) pick = &PickSelectedOrDeleted;
  const bool decompresses = op == VersionOp::EXTRACT || op == VersionOp::VERIFY || op == VersionOp::PRINT ||
                            op == VersionOp::SEARCH;
  if (decompresses) LoadMastersOf(pick);
  const std::vector<VmAddr> list = VersionsInMasterOrder(pick);
  // Extraction's host calls are one call sequence across files: what one
  // file's look-ups checked (the current directory, a folder's listing)
  // holds for the next, for at most 50 ms and until a key is read.
  std::optional<platform::DosCallSequence> calls;
  if (op == VersionOp::EXTRACT) calls.emplace();
  for (VmAddr v : list) {
    const VersionNode vn = LoadVersion(v);
    if (!pick(vn)) continue;
    switch (op) {
      case VersionOp::EXTRACT: ExtractVersion(v); break;
      case VersionOp::VERIFY: VerifyVersion(v); break;
      case VersionOp::PRINT: PrintVersion(v); break;
      case VersionOp::SEARCH: SearchVersion(v); break;
      case VersionOp::CONFIRM_DELETE:
      case VersionOp::CONFIRM_INCLUDE: {
        const char* verb = op == VersionOp::CONFIRM_DELETE ? "Delete" : "Include";
        const std::string title = std::string("\x06") + verb + " file " + DisplayName(v, NO_VERSION) + " ?";
        const bool yes = PerFileYes(title);
        if (op == VersionOp::CONFIRM_DELETE) {
          if (yes) DeleteVersion(v);
          else Skip(v);
        } else if (!yes) {
          Skip(v);
        }
        break;
      }
    }
    shell::PollBreak();
  }
  if (op == VersionOp::EXTRACT) MakePendingLinks();
}

namespace {
// A new file that holds its sound data under its final name: time stamp,
// attributes and extended attributes, and the line ends OK.
void FinishNewFile(VmAddr v, const VersionNode& vn, const std::string& path, bool timeSet) {
  SetTimeAndAttributes(path, vn, true, timeSet);
  RestoreEas(vn.tags, path.c_str(), true);
  FinishHostMode(vn.tags, path, DisplayName(v, NO_VERSION));
  shell::ShowMessage(MASK_ALWAYS, "\x05OK\n\r");
  ++ExtractStats.extractedFiles;
  Done(v);
}

}  // namespace

namespace {
// A version stored as a symbolic link: its (empty) data is checked, the
// overwrite rules apply to what is at its name, and the link is made at the
// end of the command.
void ExtractLink(VmAddr v, const VersionNode& vn, const std::string& dir, const std::string& target,
                 const std::string& linkTarget) {
  const std::string shown = DisplayName(v, NO_VERSION);
  if (linkTarget.empty()) {
    ReportDamage("decompressing %s", shown, false);
    Skip(v);
    return;
  }
  const std::string ownName = OwnHostName(vn);
  const std::string hostName = ownName.empty() ? Name11ToText(vn.entry.name) : ownName;
  const std::string diskDir = dir.empty() ? std::string(".\\") : dir;
  platform::HostMeta there;
  const bool exists = platform::HostGetMeta(diskDir, hostName, &there) == 0;
  if (exists && there.kind == platform::HostKind::Directory) {
    shell::ReportError(80, "cannot write to %s, file skipped", target.c_str());
    Skip(v);
    return;
  }
  bool asked = false;
  if (exists && OverwriteDialogue(target, ownName, shown, true, &asked) == Overwrite::SKIP) {
    Skip(v);
    return;
  }
  if (!PerFileYes("\x06" "Extract file " + shown + " ?")) {
    Skip(v);
    return;
  }
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Decompressing %s ", shown.c_str());
  shell::ShowMessage(MASK_MINIMAL, "\x07" "Extract %s", shown.c_str());
  uint64_t bytes = 0;
  if (!Decompress(vn, [&bytes](const uint8_t*, uint16_t n) { bytes += n; }) || bytes != 0) {
    shell::ShowMessage(MASK_ALWAYS, "\n\r");
    ReportDamage("decompressing %s", shown, true);
    Skip(v);
    return;
  }
  PendingLink link;
  link.dir = diskDir;
  link.hostName = hostName;
  link.target = linkTarget;
  link.shown = JoinDiskPath(diskDir, hostName);
  const VmAddr modeTag = FindTag(vn.tags, TAG_HOST_MODE);
  if (!services::VmIsNull(modeTag)) {
    const std::vector<uint8_t> data = TagData(modeTag);
    if (std::optional<platform::HostMeta> meta = DecodeHostMode(data)) link.meta = *meta;
  }
  if (link.meta.mtimeSec == 0 && link.meta.mtimeNsec == 0)
    link.meta.mtimeSec = platform::DosDateTimeToHostTime(vn.entry.time);
  link.replaceFile = exists;
  gPendingLinks.push_back(std::move(link));
  shell::ShowMessage(MASK_ALWAYS, "\x05OK\n\r");
  ++ExtractStats.extractedFiles;
  Done(v);
}
}  // namespace

void ExtractVersion(VmAddr v) {
  VersionNode vn = LoadVersion(v);
  if (vn.state != VERSION_SELECTED) return;
  const std::string shown = DisplayName(v, NO_VERSION);
  if (!SafeName11(vn.entry.name)) {
    ReportDamage("decompressing %s", shown, false);
    Skip(v);
    return;
  }
  const std::string dir = VersionDiskDir(v);
  bool badLink = false;
  if (std::optional<std::string> link = StoredLinkTarget(vn.tags, &badLink); link || badLink) {
    ExtractLink(v, vn, dir, JoinDiskPath(dir, Name11ToText(vn.entry.name)), badLink ? std::string() : *link);
    return;
  }
  // The entry's file is its real name on this host: looked up by it, and
  // when it is there, every later step works on it by that name. A DOS
  // look-up ignores case, so the 8.3 name could reach another host file
  // (readme.txt beside README.TXT, or the file of a case twin just written).
  const std::string ownName = OwnHostName(vn);
  const std::string ownPath = JoinDiskPath(dir, ownName);
  const bool byRealName = !ownName.empty() && UsableHostName(ownName);
  std::string target = JoinDiskPath(dir, Name11ToText(vn.entry.name));

  // The look-ups up to the create are one short run of host calls, and so
  // are those after the data is written.
  std::optional<platform::DosCallSequence> calls(std::in_place);
  platform::DosEntryInfo disk;
  bool exists = EntryExists(byRealName ? ownPath : target, &disk);
  // Another host file that the look-up found ignoring case is left alone:
  // this entry is written to a work file and given its own host name.
  bool beside = exists && !(disk.attributes & platform::DOS_ATTR_DIRECTORY) && !ownName.empty() &&
                disk.hostName != ownName;
  if (beside) exists = false;
  if (exists && byRealName) target = ownPath;
  if (exists && (disk.attributes & platform::DOS_ATTR_DIRECTORY)) {
    shell::ReportError(80, "cannot write to %s, file skipped", target.c_str());
    Skip(v);
    return;
  }
  if (Options.smartSkipping && exists && disk.dateTime == vn.entry.time && disk.hostSize == vn.info.length) {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Smart skipping %s ", shown.c_str());
    SetTimeAndAttributes(target, vn);
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x05OK\n\r");
    ++ExtractStats.extractedFiles;
    Done(v);
    return;
  }
  if (exists && Options.newFilesOnly) {
    Skip(v);
    return;
  }
  if (exists && Options.newer && disk.dateTime >= vn.entry.time) {
    Skip(v);
    return;
  }
  bool asked = false;
  const Overwrite how = OverwriteDialogue(target, ownName, shown, exists, &asked);
  if (how == Overwrite::SKIP) {
    Skip(v);
    return;
  }
  if (Options.query == commands::QUERY_EACH && !Options.force) asked = true;
  if (!PerFileYes("\x06" "Extract file " + shown + " ?")) {
    Skip(v);
    return;
  }

  const bool append = how == Overwrite::APPEND;
  // Without a question in between, the first look-up still holds.
  platform::DosEntryInfo now;
  bool replace = !append && !beside && exists;
  if (asked && !append && !beside) {
    // A rename answer may have taken the file away, or left a case twin.
    replace = EntryExists(target, &now);
    if (replace && !ownName.empty() && now.hostName != ownName) {
      replace = false;
      beside = !(now.attributes & platform::DOS_ATTR_DIRECTORY);
    }
  }
  std::string written = target;
  // A new file whose stored long name is free is created under it at once.
  bool underLongName = false;
  if (!append && !replace && !beside) {
    if (const std::optional<std::string> name = LongNameToCreate(vn.tags, Name11ToText(vn.entry.name))) {
      const std::string longPath = JoinDiskPath(dir, *name);
      platform::DosEntryInfo taken;
      if (!EntryExists(longPath, &taken)) {
        written = longPath;
        underLongName = true;
      }
    }
  }
  if (replace || beside) {
    shell::RegisterExitStage(shell::STAGE_TEMP_FILES, &RemovePendingWork);  // kept once
    written = services::MakeTempName(target.c_str(), false, ".TMP");
    gPendingWork = written;
  }
  int out = -1;
  if (append) {
    out = services::FileOpen(target.c_str(), services::OPEN_WRITE | services::OPEN_SILENT | services::OPEN_WRITE_CACHE);
    if (out >= 0) services::FileSeek(out, services::FileLength(out));
  } else {
    // A name just found free has no attributes to clear.
    const uint16_t create = services::OPEN_CREATE | services::OPEN_SILENT | services::OPEN_WRITE_CACHE |
                            (replace || beside ? 0 : services::OPEN_ABSENT);
    if (underLongName) SetFreshUnderLongName(written, target);
    out = services::FileOpen(written.c_str(), create);
    if (out < 0 && underLongName) {
      // The long name may be one the disk cannot take: the 8.3 name first,
      // and the rename afterwards decides.
      gFreshLong.clear();
      underLongName = false;
      written = target;
      out = services::FileOpen(written.c_str(), create);
    }
  }
  if (out < 0) {
    gPendingWork.clear();
    gFreshLong.clear();
    shell::ReportError(80, "cannot write to %s, file skipped", target.c_str());
    Skip(v);
    return;
  }

  calls.reset();
  shell::ShowMessage(MASK_NOT_MINIMAL, append ? "\x07" "Appending to %s " : "\x07" "Decompressing %s ", shown.c_str());
  shell::ShowMessage(MASK_MINIMAL, "\x07" "Extract %s", shown.c_str());
  const bool sound = Decompress(vn, [out](const uint8_t* b, uint16_t n) { services::FileWrite(b, out, n); });
  // A new file, or the work file that replaces an old one, gets its time
  // stamp through its handle once its data is written out, which spares a
  // look-up of its name (the replacing rename keeps it).
  const bool fresh = !append && !replace;
  bool timeSet = false;
  if (!append) {
    services::CacheOff(out);
    timeSet = platform::DosSetFileTime(services::GetFileSlot(out)->handle, vn.entry.time) == 0;
  }
  services::FileClose(out);
  calls.emplace();
  if (underLongName) {
    // Only complete data carries the long name: damaged data stays under
    // the 8.3 name, as a file that never got its long name.
    if (!sound) MoveFreshToShortName();
    gFreshLong.clear();
    if (sound) {
      FinishNewFile(v, vn, written, timeSet);
      return;
    }
  }
  if (beside) {
    if (sound && platform::RenameLongAsNewFile(written, ownName) == 0) {
      gPendingWork.clear();
      FinishNewFile(v, vn, DosPathOfHostName(dir, ownName, ownPath), timeSet);
      return;
    }
    RemovePendingWork();  // damaged data, or a name the disk refused
    shell::ShowMessage(MASK_ALWAYS, "\n\r");
    if (sound) {
      shell::ReportError(80, "cannot write to %s, file skipped", ownPath.c_str());
    } else {
      ReportDamage("decompressing %s", shown, true);
    }
    Skip(v);
    return;
  }
  if (replace) {
    if (!sound) {
      RemovePendingWork();  // the existing file stays as it was
    } else {
      const int err = platform::DosReplaceFile(written, target);
      gPendingWork.clear();
      if (err != 0) {
        platform::DosDelete(written);
        shell::ShowMessage(MASK_ALWAYS, "\n\r");
        shell::ReportError(80, "cannot write to %s, file skipped", target.c_str());
        Skip(v);
        return;
      }
    }
  }
  // What replaced an old file is a new file with the old one's host name
  // and permission bits: archive-only unless the old one was read-only.
  const platform::DosEntryInfo& old = asked ? now : disk;
  const bool replacedPlain = replace && !(old.attributes & platform::DOS_ATTR_READ_ONLY);
  if (sound || !replace)
    SetTimeAndAttributes(target, vn, fresh || replacedPlain, ((fresh && !underLongName) || replace) && timeSet);
  if (!sound) {
    shell::ShowMessage(MASK_ALWAYS, "\n\r");
    ReportDamage("decompressing %s", shown, true);
    Skip(v);
    return;
  }
  RestoreEas(vn.tags, target.c_str(), true);
  const std::string longName = StoredLongName(vn.tags);
  if (!replace || longName != old.hostName) RestoreLongName(vn.tags, target.c_str());
  FinishHostMode(vn.tags, ArchiveOptions.longNames ? DosPathOfHostName(dir, longName, target) : target, shown);
  shell::ShowMessage(MASK_ALWAYS, "\x05OK\n\r");
  ++ExtractStats.extractedFiles;
  Done(v);
}

void VerifyVersion(VmAddr v) {
  const VersionNode vn = LoadVersion(v);
  const std::string shown = DisplayName(v, NO_VERSION);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Verifying %s ", shown.c_str());
  const bool sound = Decompress(vn, [](const uint8_t*, uint16_t) {});
  if (sound) {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x05OK\n\r");
    ++ExtractStats.verifiedFiles;
  } else {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
    ReportDamage("verifying file %s", shown, false);
  }
  SetState(v, VERSION_STORED);
}

void PrintVersion(VmAddr v) {
  const VersionNode vn = LoadVersion(v);
  const std::string shown = DisplayName(v, NO_VERSION);
  if (!PerFileYes("\x06Print file " + shown + " ?")) {
    SetState(v, VERSION_STORED);
    return;
  }
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Printing file %s ", shown.c_str());
  shell::ShowMessage(MASK_MINIMAL, "\x07Print %s ", shown.c_str());
  const int out = services::FileOpen(PRINT_WORK_FILE, services::OPEN_CREATE | services::OPEN_MUST | services::OPEN_WRITE_CACHE);
  const bool sound = Decompress(vn, [out](const uint8_t* b, uint16_t n) { services::FileWrite(b, out, n); });
  services::FileClose(out);
  if (!sound) {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
    ReportDamage("printing file %s", shown, false);
  } else {
    services::RunCommand(shell::VIEWER_PRINT_FILE);
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x05OK\n\r");
    ++ExtractStats.printedFiles;
  }
  services::FileDelete(PRINT_WORK_FILE);
  SetState(v, VERSION_STORED);
}

void SearchVersion(VmAddr v) {
  const VersionNode vn = LoadVersion(v);
  const std::string shown = DisplayName(v, NO_VERSION);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07Searching file %s ", shown.c_str());
  TextMatcher m(Options.containsText);
  const bool sound = Decompress(vn, [&m](const uint8_t* b, uint16_t n) { m.Feed(b, n); });
  if (!sound) {
    shell::ShowMessage(MASK_NOT_MINIMAL, "\n\r");
    ReportDamage("decompressing %s", shown, true);
  }
  ExtractStats.lastMatches = m.Count();
  if (m.Count() == 0) {
    shell::ShowMessage(MASK_NOT_MINIMAL, " NO MATCHES\n\r");
    SetState(v, VERSION_STORED);
    return;
  }
  if (m.Count() == 1)
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x05 1 MATCH\n\r\x07");
  else
    shell::ShowMessage(MASK_NOT_MINIMAL, "\x05 %ld MATCHES\n\r\x07", static_cast<long>(m.Count()));
  if (Command.deleteCommand) {
    // The per-file prompt, when on, decides in its own pass.
    if (Options.query == commands::QUERY_EACH) SetState(v, VERSION_SELECTED);
    else DeleteVersion(v);
  }
}

uint32_t DeleteExtractedVersions() {
  uint32_t n = 0;
  ForEachVersion([&n](VmAddr, VmAddr v, uint32_t) {
    if (LoadVersion(v).state == VERSION_SELECTED) {
      SetState(v, VERSION_DELETED);
      ++n;
    }
  });
  ExtractStats.deletedVersions += n;
  return n;
}

}  // namespace krx::archive
