#include "archive/adding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "archive/extract.h"
#include "archive/eattr.h"
#include "archive/hostmeta.h"
#include "archive/longname.h"
#include "archive/masters.h"
#include "archive/safeupd.h"
#include "archive/strongcheck.h"
#include "selection/options.h"
#include "engine/checksum.h"
#include "engine/compint.h"
#include "platform/clock.h"
#include "platform/dosfs.h"
#include "platform/hostmeta.h"
#include "platform/longname.h"
#include "profiles/neuroman.h"
#include "services/llio.h"
#include "services/movelist.h"
#include "base/breaks.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::archive {

AddCounters AddStats;

namespace {

using commands::Command;
using commands::Options;
using shell::MASK_MINIMAL;
using shell::MASK_NOT_MINIMAL;
using shell::MASK_VERBOSE;

// Input bytes per progress step. A file of 40,000 bytes announces 40,000 / 16,384 + 1 = 3 steps,
// of which readFn makes 2 as the data goes by.
constexpr uint32_t COPY_BLOCK = 16384;

// Disk directories of versions; userRef is an index + 1. gLongNames, by the
// same index, holds what the scan found out about the file's long name:
// nothing (not scanned), "" (its host name is its 8.3 name) or the long name.
std::vector<std::string> gDirs;
std::vector<std::string> gShownDirs;  // "": shown as in gDirs
// Grows only in SetVersionDiskDir, together with gDirs, so one userRef serves both lists.
std::vector<std::optional<std::string>> gLongNames;
// BeginArchiveWork leaves this alone, so a run over several archives prints the plain "Scanning"
// once.
bool gScanningShown = false;

// The current directory is not shown in names.
std::string PathOfVersion(VmAddr v) {
  const uint32_t ref = LoadVersion(v).userRef;
  std::string dir = ref != 0 && ref <= gShownDirs.size() && !gShownDirs[ref - 1].empty() ? gShownDirs[ref - 1]
                                                                                        : VersionDiskDir(v);
  if (dir.compare(0, 2, ".\\") == 0) dir.erase(0, 2);
  return dir;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: toupper is defined for unsigned char values and EOF, and a plain char above
  // 127 may be negative.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// File part of a specification as written: no directory, no ";n".
std::string_view SpecFilePart(std::string_view text) {
  // The version suffix goes first, then the directory: "SUB\A.TXT;2" becomes "SUB\A.TXT" and then
  // "A.TXT". The result is a view into text, so the caller's string must outlive it.
  const size_t semi = text.rfind(';');
  if (semi != std::string_view::npos) text = text.substr(0, semi);
  const size_t cut = text.find_last_of("\\/:");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// reason, when given, follows the name in brackets ("a FIFO").
void SkipWarning(const std::string& path, const char* reason = nullptr) {
  ++AddStats.skippedFiles;
  if (AddStats.skippedFiles <= SKIP_WARNINGS_SHOWN && reason != nullptr)
    shell::ReportWarning(30, "skipped file %s (%s)", path.c_str(), reason);
  else if (AddStats.skippedFiles <= SKIP_WARNINGS_SHOWN)
    shell::ReportWarning(30, "skipped file %s", path.c_str());
  else if (AddStats.skippedFiles == SKIP_WARNINGS_SHOWN + 1)
    shell::ReportWarning(30, "skipping more than 15 files");
}

const std::optional<std::string>& ScannedLongName(const VersionNode& vn);

// File part of a specification exactly as written, ";" and all.
std::string_view SpecRawFilePart(std::string_view text) {
  const size_t cut = text.find_last_of("\\/:");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Per inclusion of the group being scanned (same order): the host file that
// its text names (exactly, else as the only one ignoring case) in the
// directory scanned, when its text holds a ';'
// or a wildcard and such a file exists ("semi;colon.txt", "quest?.txt").
// That file wins over the version separator and the wildcard.
std::vector<std::string> gExactNames;

// A plain name given alone may name a link that the DOS search does not
// show (to a directory, or to nothing): then it is such a name too.
void FindExactNames(const std::string& diskPath, const commands::DirGroup& group, bool alone) {
  gExactNames.assign(group.specs.size(), std::string());
  for (size_t i = 0; i < group.specs.size(); ++i) {
    const std::string_view raw = SpecRawFilePart(group.specs[i].text);
    if (raw.find_first_of(";?*") == std::string_view::npos) {
      std::string hostName;
      platform::HostMeta meta;
      if (alone && HostTagsWanted() && platform::HostFindName(diskPath, raw, &hostName) == 0 &&
          platform::HostGetMeta(diskPath, hostName, &meta) == 0 && meta.kind == platform::HostKind::Link)
        gExactNames[i] = hostName;
      continue;
    }
    std::string hostName;
    platform::HostMeta meta;
    if (platform::HostFindName(diskPath, raw, &hostName) == 0 && platform::HostGetMeta(diskPath, hostName, &meta) == 0 &&
        (meta.kind == platform::HostKind::File || meta.kind == platform::HostKind::Link))
      gExactNames[i] = hostName;
  }
}

const std::string& ExactNameOf(const commands::DirGroup& group, const commands::FileSpec& spec) {
  static const std::string none;
  const size_t i = static_cast<size_t>(&spec - group.specs.data());
  return i < gExactNames.size() ? gExactNames[i] : none;
}

// Whether an inclusion takes the entry: the host file its text names
// exactly (see FindExactNames), else its 8.3 name or its host name.
bool TakesEntry(const commands::DirGroup& group, const commands::FileSpec& spec, const platform::DosFindData& e) {
  if (const std::string& exact = ExactNameOf(group, spec); !exact.empty()) return e.longName == exact;
  commands::Candidate c;
  c.name = e.name;
  c.realName = e.longName;
  return commands::SpecTakesName(spec, c);
}

// The inclusions of group that take the entry, first match first.
std::vector<commands::FileSpec*> MatchingInclusions(commands::DirGroup& group, const platform::DosFindData& e,
                                                    bool singleSearch) {
  if (singleSearch) return {&group.specs.front()};  // the DOS search matched it
  std::vector<commands::FileSpec*> out;
  for (commands::FileSpec& spec : group.specs)
    if (TakesEntry(group, spec, e)) out.push_back(&spec);
  return out;
}

// Rules 2 to 7: filters that need no answer from the user.
bool DroppedByFilters(const commands::Candidate& c, const VersionNode* older, uint32_t time,
                      const std::string& path) {
  // The tests on values already at hand come first. The text search has to open and read the file,
  // so it runs last, for files that passed the others.
  if (!commands::PassesFilters(c)) return true;
  if (Options.freshen && older == nullptr) return true;
  if (Options.newFilesOnly && older != nullptr) return true;
  // An equal time also drops the file: it must be strictly later than the version in the archive.
  if (Options.newer && older != nullptr && older->entry.time >= time) return true;
  if (Options.contains && !FileContainsText(path.c_str(), Options.containsText)) return true;
  return false;
}

// Rule 1: unchanged file. True when it applies (the new version is dropped).
bool SmartSkipped(VmAddr olderAddr, const VersionNode* older, uint32_t time, uint32_t length,
                  unsigned attributes, const std::string& path) {
  // Only a version already stored in the archive can stand in for the disk file. Time and length
  // must both agree; the contents are not compared.
  if (!Options.smartSkipping || older == nullptr || older->state != VERSION_STORED) return false;
  if (older->entry.time != time || older->info.length != length) return false;
  AddStats.smartSkippedBytes += length;
  // Nothing is compressed, yet the file counts as archived: the stored version takes over its
  // present attributes, and the file still joins the move and archive bit lists below.
  VersionNode o = LoadVersion(olderAddr);
  o.entry.attributes = static_cast<uint8_t>(attributes & 0xFF);
  StoreVersion(olderAddr, o);
  if (Command.moveMode) services::QueueMovedFile(path.c_str());
  if (Options.resetArchiveBits) services::QueueArchiveBitReset(path.c_str());
  return true;
}

// Rules 8 and 9: the prompts. True when the file is dropped.
bool DroppedByPrompts(unsigned attributes, const std::string& dir, const std::string& name) {
  if (attributes & (ATTR_HIDDEN | ATTR_SYSTEM)) {
    if (Options.sysHidFiles == commands::MODE_NEVER) return true;
    if (Options.sysHidFiles == commands::MODE_ASK) {
      // With force there is no question. The first hidden or system file switches the mode to
      // MODE_ALWAYS, so later ones pass straight through.
      if (Options.force) {
        Options.sysHidFiles = commands::MODE_ALWAYS;
      } else {
        shell::BeginChoice("\x06Include hidden/system file %s%s ?", dir.c_str(), name.c_str());
        shell::AddChoice("", 'Y', "es");
        shell::AddChoice("", 'N', "o");
        shell::AddChoice("", 'A', "lways include system/hidden files");
        shell::AddChoice("N", 'e', "ver include system/hidden files");
        // Choices are numbered from 1 in the order they were added. 3 and 4 also write the answer
        // to Options, so later files are not asked about. Yes and "always" only pass this rule:
        // the query rule below may still ask about the same file.
        switch (shell::RunChoice()) {
          case 2: return true;
          case 3: Options.sysHidFiles = commands::MODE_ALWAYS; break;
          case 4: Options.sysHidFiles = commands::MODE_NEVER; return true;
          default: break;
        }
      }
    }
  }
  // After "No more files" the scan still walks the remaining entries, but each file that gets this
  // far is dropped without a question.
  if (Options.query == commands::QUERY_NO_MORE) return true;
  if (Options.query == commands::QUERY_EACH) {
    if (Options.force) {
      Options.query = commands::QUERY_OFF;
      return false;
    }
    shell::BeginChoice("\x06Include file %s%s ?", dir.c_str(), name.c_str());
    shell::AddChoice("", 'Y', "es");
    shell::AddChoice("", 'N', "o");
    shell::AddChoice("", 'A', "ll files");
    shell::AddChoice("N", 'o', " more files");
    switch (shell::RunChoice()) {
      case 2: return true;
      case 3: Options.query = commands::QUERY_OFF; break;
      case 4: Options.query = commands::QUERY_NO_MORE; return true;
      default: break;
    }
  }
  return false;
}

void ScanFile(VmAddr archiveDir, const std::string& diskPath, std::string_view relativeDir,
              commands::DirGroup& group, const platform::DosFindData& e, bool singleSearch) {
  const Name11 name = TextToName11(e.name);
  std::array<char, 11> field;
  std::copy(name.begin(), name.end(), field.begin());
  const std::vector<commands::FileSpec*> specs = MatchingInclusions(group, e, singleSearch);
  if (specs.empty()) return;
  const bool explicitName =
      std::any_of(specs.begin(), specs.end(), [](const commands::FileSpec* s) { return s->explicitName; });
  const std::string fieldText(field.begin(), field.end());
  commands::Candidate c;
  c.relativeDir = relativeDir;
  c.name = fieldText;
  c.realName = e.longName;
  c.attributes = e.attributes;
  c.dateTime = e.dateTime;
  if (commands::IsExcluded(group.directory, c, explicitName)) return;
  for (commands::FileSpec* spec : specs) spec->matched = true;

  // A file of the current directory named like a DOS device keeps a
  // ".\\" in front: the file layers take only bare names as devices.
  const std::string fileDir = diskPath.empty() && services::IsDeviceFileName(e.name) ? ".\\" : diskPath;
  const std::string path = fileDir + e.name;
  // With host tags a symbolic link is stored as a link: no data, its own
  // time, the target in a tag.
  const bool asLink = e.isLink && HostTagsWanted();
  platform::HostMeta linkMeta;
  if (asLink && platform::HostGetMeta(fileDir, e.longName, &linkMeta) != 0) {
    SkipWarning(path, "unreadable link");
    return;
  }
  if (!asLink && e.hostSize >= SOURCE_SIZE_LIMIT) {
    SkipWarning(path, "4 GiB or larger, more than an archive can hold");
    return;
  }
  const uint32_t dateTime = asLink ? platform::HostTimeToDosDateTime(static_cast<std::time_t>(linkMeta.mtimeSec))
                                   : e.dateTime;
  const unsigned attributes = asLink ? platform::DOS_ATTR_ARCHIVE : e.attributes;

  SetCurrentDir(archiveDir);
  VmAddr olderAddr = VM_NULL;
  VersionNode olderNode;
  const VmAddr nameNode = FindName(name);
  if (!services::VmIsNull(nameNode) && VersionCount(nameNode) > 0) {
    olderAddr = VersionAt(nameNode, 0);
    olderNode = LoadVersion(olderAddr);
    // Named twice in one command: the first scan has it already. Another
    // host entry that shows under the same 8.3 name (a link outside the
    // view beside a file of that name) is named, never dropped silently.
    if (olderNode.state == VERSION_NEW) {
      const std::optional<std::string>& first = ScannedLongName(olderNode);
      const std::string firstName = first && !first->empty() ? *first : Name11ToText(olderNode.entry.name);
      if (first && firstName != e.longName) SkipWarning(diskPath + e.longName, "its 8.3 name is taken");
      return;
    }
  }
  const VersionNode* older = services::VmIsNull(olderAddr) ? nullptr : &olderNode;
  const uint32_t length = asLink ? 0 : static_cast<uint32_t>(e.hostSize);

  const bool moveMode = Command.moveMode;
  if (!moveMode && SmartSkipped(olderAddr, older, dateTime, length, attributes, path)) return;
  if (DroppedByFilters(c, older, dateTime, path)) return;
  if (moveMode && SmartSkipped(olderAddr, older, dateTime, length, attributes, path)) return;
  const bool real = RealNamesShown() && !e.longName.empty();
  if (DroppedByPrompts(attributes, diskPath, real ? shell::VisibleName(e.longName) : e.name)) return;

  SetCurrentDir(archiveDir);
  const VmAddr v = AddVersion(name);
  VersionNode vn = LoadVersion(v);
  if (asLink && !StoreHostLinkTag(vn.tags, fileDir, e.longName)) {
    vn.state = VERSION_DELETED;
    StoreVersion(v, vn);
    SkipWarning(path, "unreadable link");
    return;
  }
  StoreHostModeTag(vn.tags, fileDir, e.longName, path);
  vn.entry.time = dateTime;
  vn.entry.attributes = static_cast<uint8_t>(attributes & 0x27);
  vn.info.length = length;
  vn.compress.masterId = MASTER_BUILTIN;
  vn.compress.method = Options.method;
  vn.state = VERSION_NEW;
  StoreVersion(v, vn);
  SetVersionDiskDir(v, fileDir);
  vn = LoadVersion(v);
  gLongNames[vn.userRef - 1] = e.longName == e.name ? std::string() : e.longName;
  // A link has no data to analyse (reading it would follow it).
  if (!asLink) AttachToMaster(v, vn);
  StoreVersion(v, vn);
  ++AddStats.scannedFiles;
}

// FIFOs, devices and sockets that the specifications take are not in the
// DOS view: each is named in a warning, never left out silently.
void WarnSpecialFiles(const std::string& diskPath, commands::DirGroup& group, bool singleSearch) {
  std::vector<std::pair<std::string, platform::HostKind>> special;
  if (platform::HostListSpecial(diskPath, &special) != 0) return;
  for (const auto& [hostName, kind] : special) {
    platform::DosFindData e;
    e.longName = hostName;
    e.name = platform::AliasCandidate(hostName);
    std::array<char, 11> field;
    const Name11 name = TextToName11(e.name);
    std::copy(name.begin(), name.end(), field.begin());
    bool taken = false;
    if (singleSearch) {
      const std::string_view file = SpecFilePart(group.specs.front().text);
      taken = commands::PatternMatches(group.specs.front().pattern, field.data()) || SameTextNoCase(file, hostName);
    } else {
      taken = !MatchingInclusions(group, e, false).empty();
    }
    if (!taken) continue;
    const char* reason = kind == platform::HostKind::Fifo         ? "a FIFO"
                         : kind == platform::HostKind::Socket     ? "a socket"
                         : kind == platform::HostKind::BlockDevice ? "a block device"
                                                                   : "a character device";
    SkipWarning(diskPath + hostName, reason);
  }
}

// Size class rank: medium first, then large, then small.
int SizeClass(uint32_t length) {
  // The large limit is tested first, so the second test sees only lengths below 10,000: 5,000
  // bytes gives 0, 50,000 gives 1 and 100 gives 2.
  if (length >= CLASS_LARGE_MIN) return 1;
  if (length >= CLASS_MEDIUM_MIN) return 0;
  return 2;
}

// What the scan found out about a version's long name (see gLongNames).
const std::optional<std::string>& ScannedLongName(const VersionNode& vn) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::optional<std::string> unknown;
  if (vn.userRef == 0 || vn.userRef > gLongNames.size()) return unknown;
  return gLongNames[vn.userRef - 1];
}

bool IsNewState(const VersionNode& v) { return v.state == 3 || v.state == VERSION_NEW; }

const char* WidthNote(uint16_t method) {
  switch (method) {
    case 30: case 40: return " (8 bit)";
    case 31: case 41: return " (16 bit)";
    case 32: case 42: return " (24 bit)";
    case 33: case 43: return " (32 bit)";
    default: return "";
  }
}

}  // namespace

// ---- per-version disk directories ----

void BeginArchiveWork() {
  AddStats = AddCounters{};
  ResetExtractCounters();
  gDirs.clear();
  gShownDirs.clear();
  gLongNames.clear();
  SetVersionPathSource(&PathOfVersion);
}

void ResetAddRunState() {
  BeginArchiveWork();
  gScanningShown = false;
}

std::string VersionDiskDir(VmAddr version) {
  const uint32_t ref = LoadVersion(version).userRef;
  // References start at 1, so 0 means no directory; one beyond the end of the list is treated the
  // same way.
  if (ref == 0 || ref > gDirs.size()) return {};
  return gDirs[ref - 1];
}

bool HasVersionDiskDir(VmAddr version) {
  const uint32_t ref = LoadVersion(version).userRef;
  return ref != 0 && ref <= gDirs.size();
}

bool VersionDiskDirIs(VmAddr version, std::string_view dir) {
  return HasVersionDiskDir(version) && SameTextNoCase(VersionDiskDir(version), dir);
}

void SetVersionDiskDir(VmAddr version, std::string_view dir, std::string_view shownDir) {
  VersionNode vn = LoadVersion(version);
  if (vn.userRef != 0 && vn.userRef <= gDirs.size()) {
    gDirs[vn.userRef - 1] = std::string(dir);
    gShownDirs[vn.userRef - 1] = std::string(shownDir);
    return;
  }
  gDirs.emplace_back(dir);
  gShownDirs.emplace_back(shownDir);
  gLongNames.emplace_back();
  vn.userRef = static_cast<uint32_t>(gDirs.size());
  StoreVersion(version, vn);
}

// ---- scan ----

void ScanForAdding(VmAddr archiveDir, std::string_view diskPathIn, commands::DirGroup& group, int depth) {
  if (group.specs.empty()) return;
  const std::string diskPath(diskPathIn);
  const bool subdirs = Options.subdirectories != 0;
  FindExactNames(diskPath, group, !subdirs && group.specs.size() == 1);
  const bool exactName = std::any_of(gExactNames.begin(), gExactNames.end(), [](const std::string& n) { return !n.empty(); });
  const bool singleSearch = !subdirs && group.specs.size() == 1 && !exactName;
  const std::string search = diskPath + (singleSearch ? group.specs.front().file
                                                      : std::string("*.*"));

  std::string shown = diskPath.empty() ? std::string(".\\") : diskPath;
  const std::string& tmp = ArchiveOptions.workDirectory;
  if (!tmp.empty() && shown.compare(0, tmp.size(), tmp) == 0) shown = "(tmp)" + shown.substr(tmp.size());
  shell::ShowMessage(MASK_VERBOSE, "\x07Scanning %s\x07 ", shown.c_str());
  if (!gScanningShown && shell::OutputLevel() == shell::LEVEL_NORMAL) {
    shell::ShowMessage(shell::LEVEL_NORMAL, "\x07Scanning\x07 ");
  }
  gScanningShown = true;

  // The whole directory first: recursion and prompts never run inside an
  // open search.
  std::vector<platform::DosFindData> entries;
  platform::DosFindData f;
  const bool links = HostTagsWanted();
  const unsigned mask = platform::DOS_ATTR_HIDDEN | platform::DOS_ATTR_SYSTEM | platform::DOS_ATTR_DIRECTORY |
                        (links ? platform::DOS_FIND_LINKS : 0u);
  int err = platform::DosFindFirst(search, mask, &f);
  while (err == 0) {
    if (f.name != "." && f.name != "..") entries.push_back(f);
    err = platform::DosFindNext(&f);
  }
  platform::DosFindClose(&f);
  shell::PollBreak();

  const std::string_view relativeDir =
      std::string_view(diskPath).substr(std::min(diskPath.size(), group.directory.size()));
  // A link to a directory is a link (stored as one with host tags), never
  // a directory to walk.
  auto isDirectory = [links](const platform::DosFindData& e) {
    return (e.attributes & platform::DOS_ATTR_DIRECTORY) && !(links && e.isLink);
  };
  commands::NoteRealNames(group, [&entries](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [name](const platform::DosFindData& e) {
      return !(e.attributes & platform::DOS_ATTR_DIRECTORY) && e.longName == name;
    });
  });
  for (const platform::DosFindData& e : entries) {
    if (isDirectory(e) || (e.isLink && !links && (e.attributes & platform::DOS_ATTR_DIRECTORY))) continue;
    ScanFile(archiveDir, diskPath, relativeDir, group, e, singleSearch);
    shell::PollBreak();
  }
  WarnSpecialFiles(diskPath, group, singleSearch);
  if (!subdirs) return;
  for (const platform::DosFindData& e : entries) {
    if (!isDirectory(e) || e.isLink) continue;
    const Name11 name = TextToName11(e.name);
    SetCurrentDir(archiveDir);
    VmAddr sub = FindSubdir(name);
    if (services::VmIsNull(sub)) {
      SetCurrentDir(archiveDir);
      sub = AddSubdir(name);
    }
    DirNode d = LoadDir(sub);
    d.entry.time = e.dateTime;
    d.entry.attributes = static_cast<uint8_t>(e.attributes & 0xFF);
    d.state = DIR_FROM_DISK;
    const std::string subPath = diskPath + e.name;
    RemoveTag(d.tags, TAG_LONG_NAME);
    StoreKnownLongNameTag(d.tags, e.longName == e.name ? std::string_view() : std::string_view(e.longName));
    StoreEaTag(d.tags, subPath.c_str(), false);
    StoreHostModeTag(d.tags, diskPath, e.longName, subPath);
    StoreDir(sub, d);
    ScanForAdding(sub, subPath + "\\", group, depth + 1);
  }
}

// ---- compression ----

std::vector<VmAddr> VersionsInMasterOrder(bool (*pick)(const VersionNode& v)) {
  ArchiveSlot& slot = CurrentSlot();
  // Rank of a master: stored masters in list order, then 0, then 1.
  const size_t masters = slot.masters.size();
  // Three buckets per rank, one for each size class. With 2 stored masters there are 12, and a
  // version of 5,000 bytes under the built-in master lands in bucket 2 * 3 + 0 = 6.
  std::vector<std::vector<VmAddr>> buckets((masters + 2) * 3);
  ForEachVersion([&](VmAddr, VmAddr v, uint32_t) {
    const VersionNode vn = LoadVersion(v);
    if (!pick(vn)) return;
    size_t rank;
    if (vn.compress.masterId == MASTER_BUILTIN) {
      rank = masters;
    } else if (vn.compress.masterId == MASTER_NONE) {
      rank = masters + 1;
    } else {
      const int32_t i = FindMasterIndex(vn.compress.masterId);
      // An id that is not in the master list is ranked with the built-in master.
      rank = i < 0 ? masters : static_cast<size_t>(i);
    }
    // Appending keeps the order of ForEachVersion among versions of the same master and size
    // class.
    buckets[rank * 3 + static_cast<size_t>(SizeClass(vn.info.length))].push_back(v);
  });
  std::vector<VmAddr> out;
  for (auto& b : buckets) out.insert(out.end(), b.begin(), b.end());
  return out;
}

void CompressAllNew() {
  // The list is complete before the first version is compressed, because CompressVersion changes
  // the very states that IsNewState tests.
  const std::vector<VmAddr> list = VersionsInMasterOrder(&IsNewState);
  // CompressVersion reads the phase for each version: once it is ADD_PHASE_SKIP, the remaining
  // files are marked as skipped without being opened.
  shell::AddPhase = shell::ADD_PHASE_COMPRESSING;
  {
    // The pass only reads the files the scan found: what their directories
    // and the current directory were checked to be holds for a while.
    platform::DosCallSequence calls;
    for (VmAddr v : list) CompressVersion(v);
  }
  shell::AddPhase = shell::ADD_PHASE_OFF;
}

void CompressVersion(VmAddr v) {
  VersionNode vn = LoadVersion(v);
  if (!IsNewState(vn)) return;
  ArchiveSlot& slot = CurrentSlot();
  const std::string dir = VersionDiskDir(v);
  const std::string nameText = Name11ToText(vn.entry.name);
  const std::string path = dir + nameText;

  // A file that lies whole in its master is held in memory since the
  // master was built: it is not opened again.
  const profiles::WholeFile* held = profiles::MasterAvailable(vn.compress.masterId)
                                        ? profiles::FindWholeFile(vn.compress.masterId, v)
                                        : nullptr;
  const bool inMemory = held != nullptr && held->length > 0;
  const bool skipRest = shell::AddPhase == shell::ADD_PHASE_SKIP;
  // A link stored as a link has no data: it is never opened.
  const bool isLink = !services::VmIsNull(FindTag(vn.tags, TAG_HOST_LINK));
  int in = -1;
  if (!skipRest && !inMemory && !isLink)
    in = services::FileOpen(path.c_str(), services::OPEN_READ | services::OPEN_SILENT | services::OPEN_READ_AHEAD);
  if (skipRest || (!inMemory && !isLink && in < 0)) {
    vn.state = VERSION_DELETED;
    vn.info.length = SKIPPED_LENGTH;
    StoreVersion(v, vn);
    SkipWarning(path);
    return;
  }

  vn.location = Location{1, services::FileTell(slot.output)};
  // The long name the scan found is not stored yet: shown from the scan.
  const std::optional<std::string>& scannedName = ScannedLongName(vn);
  const std::string display = RealNamesShown() && scannedName && !scannedName->empty()
                                  ? shell::VisibleName(PathOfVersion(v) + *scannedName)
                                  : DisplayName(v, 0);
  shell::ShowMessage(MASK_NOT_MINIMAL, "\x07" "Compressing %s ", display.c_str());
  shell::ShowMessage(MASK_MINIMAL, "Add %s ", display.c_str());
  shell::StartProgress(static_cast<long>(vn.info.length / COPY_BLOCK + 1), MASK_NOT_MINIMAL);
  if (Command.moveMode && isLink) {
    const std::optional<std::string>& known = ScannedLongName(vn);
    services::QueueMovedLink(dir, known && !known->empty() ? *known : nameText);
  } else if (Command.moveMode) {
    services::QueueMovedFile(path.c_str());
  }
  if (Options.resetArchiveBits && !isLink) services::QueueArchiveBitReset(path.c_str());

  const uint16_t runMethod = Options.method;
  uint16_t method = runMethod;
  // A master that could not be built or loaded is not used.
  if (!profiles::MasterAvailable(vn.compress.masterId)) {
    vn.compress.masterId = FallbackMaster();
    vn.master = -1;
  }
  uint32_t written = 0;
  const int out = slot.output;
  engine::WriteFn writeFn = [&](const uint8_t* buffer, uint16_t count) {
    ArchiveWrite(out, buffer, count);
    written += count;
  };
  // A file that lies whole in its master is one match of it.
  uint32_t wholeLength = 0;
  uint16_t wholeChecksum = 0;
  const bool whole =
      profiles::CompressWholeFile(runMethod, vn.compress.masterId, v, writeFn, &wholeLength, &wholeChecksum);
  if (whole) method = runMethod < 11 ? runMethod : engine::METHOD_STANDARD;
  // Invariant: what is held in memory is compressed from there.
  if (whole != inMemory) shell::IntegrityFailure("SUPERMAN", __LINE__);
  if (!whole && (runMethod == engine::METHOD_TIGHT || runMethod == engine::METHOD_SUPER_TIGHT)) {
    engine::ReadAtFn readAt = [in](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
      services::FileSeek(in, offset);
      uint32_t got = 0;
      while (got < length) {
        const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(length - got, 32768));
        const uint16_t n = services::FileRead(buffer + got, in, want);
        got += n;
        if (n < want) break;
      }
      return got;
    };
    method = engine::ChooseDeltaMethod(nameText, runMethod, vn.info.length, readAt);
    services::FileSeek(in, 0);
  }

  uint32_t sinceStep = 0;
  bool atEnd = in < 0;
  // The strong check is taken from the bytes as the compressor gets them.
  const bool strong = StrongCheckWanted();
  uint32_t crc = engine::CRC32C_START;
  engine::ReadFn readFn = [&](uint8_t* buffer, uint16_t max) -> uint16_t {
    // A short read of a regular file is its end: no read after it.
    if (atEnd) return 0;
    const uint16_t n = services::FileRead(buffer, in, max);
    if (n < max) atEnd = true;
    if (strong) crc = engine::Crc32cUpdate(crc, buffer, n);
    sinceStep += n;
    while (sinceStep >= COPY_BLOCK) {
      sinceStep -= COPY_BLOCK;
      shell::StepProgress();
    }
    return n;
  };
  if (whole) {
    vn.info.length = wholeLength;
    vn.info.checksum = wholeChecksum;
    if (strong) StoreStrongCheck(vn.tags, held->crc);
  } else {
    engine::CompressStream(method, readFn, writeFn, vn.compress.masterId);
    vn.info.length = engine::InputByteCount();
    vn.info.checksum = engine::ChecksumResult(engine::InputChecksum());
    if (strong) StoreStrongCheck(vn.tags, engine::Crc32cResult(crc));
  }
  shell::EndProgress();

  vn.compress.compressedLength = written;
  vn.compress.method = method;
  if (in >= 0) services::FileClose(in);
  // The rest of the line goes out in one piece: DONE, the width note and
  // the notes of the tags stored.
  const bool notes = (MASK_NOT_MINIMAL & shell::OutputLevel()) != 0;
  std::string line = "\x05" "DONE\x07";
  if (notes && !whole && (runMethod == engine::METHOD_TIGHT || runMethod == engine::METHOD_SUPER_TIGHT))
    line += WidthNote(method);
  const std::optional<std::string>& scanned = ScannedLongName(vn);
  const bool longName =
      scanned ? StoreKnownLongNameTag(vn.tags, *scanned) : StoreLongNameTag(vn.tags, path.c_str(), false);
  if (notes && longName) line += "\x07 [stored Win95 longname]";
  if (StoreEaTag(vn.tags, path.c_str(), false) && notes) line += "\x07 [stored OS/2 EA]";
  line += "\n\r";
  shell::ShowMessage(shell::MASK_ALWAYS, "%s", line.c_str());
  if (ArchiveOptions.revisionImport) services::FileDelete(path.c_str());

  vn.state = VERSION_PRESENT;
  StoreVersion(v, vn);
  ++AddStats.compressedFiles;
  AddStats.compressedBytes += vn.info.length;

  // Basic mode: the new version replaces the stored current one.
  if (!Options.incremental) {
    for (VmAddr o = vn.next; !services::VmIsNull(o);) {
      VersionNode on = LoadVersion(o);
      if (on.state == VERSION_DELETED) {
        o = on.next;
        continue;
      }
      if (on.state == VERSION_STORED) {
        on.state = VERSION_DELETED;
        StoreVersion(o, on);
      }
      break;
    }
  }
  shell::PollBreak();
}

void TransferUnchanged() {
  ArchiveSlot& slot = CurrentSlot();
  const bool inPlace = slot.openMode == MODE_IN_PLACE;
  uint32_t lastTick = platform::BiosTicks();
  auto show = [&] {
    shell::ShowOnConsole(MASK_NOT_MINIMAL, "\x07Transferred %lu files (%s bytes) from old to new archive\r",
                         static_cast<unsigned long>(AddStats.transferredFiles),
                         shell::FormatGrouped(static_cast<int64_t>(AddStats.transferredBytes)).c_str());
  };
  ForEachVersion([&](VmAddr, VmAddr v, uint32_t) {
    VersionNode vn = LoadVersion(v);
    if (vn.state != VERSION_STORED) return;
    vn.state = VERSION_PRESENT;
    if (!inPlace) {
      // The copy starts at this position, so it is taken first. vn.location must still point into
      // the old archive during the copy and changes only afterwards.
      const uint32_t at = services::FileTell(slot.output);
      CopyArchiveBytes(slot.input, vn.location.offset, slot.output, vn.compress.compressedLength);
      vn.location = Location{1, at};
    }
    StoreVersion(v, vn);
    ++AddStats.transferredFiles;
    AddStats.transferredBytes += vn.info.length;
    const uint32_t now = platform::BiosTicks();
    // Many files can pass within one BIOS tick, of which there are about 18 a second. The display
    // and the break check run at most once per tick.
    if (now != lastTick) {
      lastTick = now;
      show();
      shell::PollBreak();
    }
  });
  // The count shown last may lag behind because of the tick test, so the final figures are shown
  // once more.
  if (AddStats.transferredFiles > 0) {
    show();
    shell::ShowOnConsole(MASK_NOT_MINIMAL, "\n");
  }
}

bool FileContainsText(const char* path, std::string_view upperText) {
  const int in = services::FileOpen(path, services::OPEN_READ | services::OPEN_SILENT | services::OPEN_READ_AHEAD);
  // A file that cannot be opened counts as not containing the text, so DroppedByFilters drops it
  // without a warning.
  if (in < 0) return false;
  TextMatcher m(upperText);
  std::array<uint8_t, 512> block;
  for (;;) {
    const uint16_t n = services::FileRead(block.data(), in, static_cast<uint16_t>(block.size()));
    if (n == 0) break;
    m.Feed(block.data(), n);
    // The first hit settles the answer, so the rest of a long file is not read.
    if (m.Count() > 0) break;
  }
  services::FileClose(in);
  return m.Count() > 0;
}

}  // namespace krx::archive
