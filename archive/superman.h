#pragma once
// The archive manager: two archive slots, the central directory of each as
// a tree of directory, name and version nodes in virtual memory, reading it
// from an archive and writing it back, and the four ways of opening an
// archive and the one way of closing it.
//
// Nodes are fixed-size blocks in virtual memory addressed by handles; a node
// is copied out with Load* and back with Store*, so no pointer into virtual
// memory is held across another access.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/format.h"
#include "services/vmem.h"

namespace krx::archive {

using services::VM_NULL;
using services::VmAddr;

inline constexpr int ARCHIVE_SLOTS = 2;

// Open modes.
enum : uint8_t { MODE_READ = 0, MODE_REWRITE = 1, MODE_IN_PLACE = 2, MODE_NEW = 3 };
// Directory states.
enum : uint8_t { DIR_CREATED = 0, DIR_FROM_ARCHIVE = 1, DIR_FROM_DISK = 2, DIR_EMPTY = 3 };
// Version states.
enum : uint8_t {
  VERSION_STORED = 2,
  VERSION_NEW = 4,
  VERSION_PRESENT = 5,
  VERSION_SELECTED = 7,
  VERSION_DELETED = 8,
};
// Index of a deleted version; as an argument of DisplayName: the version's own index.
inline constexpr uint32_t NO_VERSION = 4000000000u;
// The command's damage-protection wish.
enum : uint8_t { PROTECT_KEEP = 0, PROTECT_ON = 1, PROTECT_OFF = 2 };
// Lock flags found while reading.
enum : int { LOCK_BAS, LOCK_DEL, LOCK_ADD, LOCK_OPT, LOCK_UNP, LOCK_REV, LOCK_COUNT };

// Tag data is held in chunks of this many bytes.
inline constexpr uint32_t TAG_CHUNK_BYTES = 1000;
inline constexpr uint32_t TAG_SINGLE_CHUNK_MAX = 900;

// A refusal of our own: the 32-bit offsets of the format end at 4 GiB.
inline constexpr const char* ARCHIVE_TOO_LARGE =
    "update failed (the archive would pass the 4 GiB limit of the format)";

// What the command layer decides for the archive operations; set before an
// archive is opened.
struct ArchiveSettings {
  bool testAndRepair = false;  // damage is reported, not fatal
  bool timeTravel = false;     // versions later than travelMoment are invisible
  uint32_t travelMoment = 0;   // DOS date-time
  uint16_t method = 4;         // the run's method
  uint8_t protect = PROTECT_KEEP;
  bool backup = false;
  bool force = false;
  bool importOldest = false;     // AddVersion puts new versions last (oldest)
  bool revisionImport = false;   // a recover file left at exit is dropped, not restored
  bool pkc = false;              // KRX_PKC is ON: masters compressed without a master
  bool pcpSet = false;           // KRX_PCP is set
  uint16_t pcpId = 0;            // identity of the loaded private profile
  std::string workDirectory;     // shown as "(tmp)" in display names
  uint32_t cdirLimit = CDIR_MAX_LENGTH;  // most bytes a central directory expands to
  bool longNames = true;         // long names kept and given back
};
extern ArchiveSettings ArchiveOptions;

// Statistics of the last read or write.
struct ArchiveStats {
  uint32_t fileRecords = 0;
  uint32_t dirRecords = 0;
  uint64_t loadedLength = 0;  // uncompressed lengths of the loaded versions
  uint64_t totalLength = 0;   // lengths of all file records
  uint32_t newestTime = 0;
};

// A master known to the archive, keyed by its identifier.
struct MasterEntry {
  MasterRecord record;
  bool stored = false;        // its record was read from the archive
  bool builtThisRun = false;  // compressed into the output by the master builder
};

class SectorReader;

struct ArchiveSlot {
  bool open = false;
  int input = -1;
  int output = -1;
  std::string tempName;
  std::string finalName;
  uint8_t openMode = MODE_READ;
  bool readOnly = false;
  bool recoverFile = false;
  std::string recoverName;
  bool existed = false;
  bool damaged = false;
  uint32_t permissions = 0;  // of the archive that is replaced
  ArchiveInfo info;
  EndInfo endInfo;
  bool storedProtection = false;
  bool wantedProtection = false;
  uint32_t dataEnd = 0;  // L + 13 as read
  VmAddr root = VM_NULL;
  VmAddr current = VM_NULL;
  uint32_t nextDirIndex = 1;
  std::vector<MasterEntry> masters;
  // Directories by dir index, so a lookup needs no walk of the tree; the
  // walk is used only when an archive repeats an index.
  std::unordered_map<uint32_t, VmAddr> dirsByIndex;
  bool dirIndexRepeated = false;
  // Name nodes by directory handle and 8.3 name (the first of a repeated
  // name), so finding a name needs no walk of the directory's list.
  std::unordered_map<std::string, VmAddr> namesByDir;
  // First subdirectory of each name under a directory (same key form).
  std::unordered_map<std::string, VmAddr> subdirsByDir;
  ArchiveStats stats;
  bool banner = false;
  bool locks[LOCK_COUNT] = {};
  // Checked reads of a protected input, made on the first decompression.
  std::shared_ptr<SectorReader> sectorReader;
};

// ---- nodes ----

struct DirNode {
  VmAddr parent = VM_NULL;
  VmAddr nextSibling = VM_NULL;
  VmAddr firstSubdir = VM_NULL;
  VmAddr lastSubdir = VM_NULL;
  VmAddr firstName = VM_NULL;
  VmAddr lastName = VM_NULL;
  VmAddr subdirCursor = VM_NULL;
  VmAddr nameCursor = VM_NULL;
  EntryInfo entry;
  VmAddr tags = VM_NULL;
  uint32_t dirIndex = 0;
  uint8_t state = DIR_CREATED;
};

struct NameNode {
  VmAddr prev = VM_NULL;
  VmAddr next = VM_NULL;
  VmAddr versions = VM_NULL;  // newest first
  VmAddr dir = VM_NULL;
};

struct VersionNode {
  VmAddr next = VM_NULL;  // next older version
  VmAddr dir = VM_NULL;
  VmAddr name = VM_NULL;
  int32_t master = -1;    // index into the slot's masters, -1 none
  VmAddr masterLink = VM_NULL;
  EntryInfo entry;
  FileInfo info;
  CompressInfo compress;
  Location location;
  VmAddr tags = VM_NULL;
  uint8_t state = VERSION_NEW;
  uint32_t userRef = 0;  // free for the adding and extracting layers
};

struct TagNode {
  TagHeader header;
  VmAddr firstChunk = VM_NULL;
  VmAddr next = VM_NULL;
  // A tag of one chunk keeps its data without the trailing zero bytes
  // (long-name tags are mostly padding); this many bytes are in the chunk.
  uint16_t chunkBytes = 0;
};

DirNode LoadDir(VmAddr a);
void StoreDir(VmAddr a, const DirNode& n);
NameNode LoadName(VmAddr a);
void StoreName(VmAddr a, const NameNode& n);
VersionNode LoadVersion(VmAddr a);
void StoreVersion(VmAddr a, const VersionNode& n);
TagNode LoadTag(VmAddr a);

// ---- tags ----

// Puts a new tag at the head of the list.
void AddTag(VmAddr& head, std::string_view name, std::span<const uint8_t> data);
// Puts a new tag at the tail.
void AppendTag(VmAddr& head, std::string_view name, std::span<const uint8_t> data);
VmAddr FindTag(VmAddr head, std::string_view name);
std::vector<uint8_t> TagData(VmAddr tag);
bool RemoveTag(VmAddr& head, std::string_view name);
void FreeTagList(VmAddr& head);
uint32_t TagCount(VmAddr head);

// ---- slots ----

void SelectArchiveSlot(int slot);
int CurrentSlotNumber();
ArchiveSlot& CurrentSlot();
ArchiveSlot& Slot(int slot);

// ---- opening and closing (current slot) ----

bool OpenArchiveRead(const char* name);
bool OpenArchiveRewrite(const char* name);
void CreateArchive(const char* name);
bool OpenArchiveInPlace(const char* name);
void CloseArchive();
// Frees the tree, the tags and the master table of the current slot.
void ReleaseTree();

void ReadCentralDirectory();
void WriteCentralDirectory();

// ---- tree ----

void SetCurrentDir(VmAddr dir);  // VM_NULL: the root
VmAddr ParentDir();
VmAddr CurrentDir();
VmAddr RootDir();
VmAddr FirstSubdir();
VmAddr NextSubdir();
VmAddr FirstName();
VmAddr NextName();
bool FindDirByIndex(uint32_t index);
VmAddr FindName(const Name11& name);
// The first subdirectory of the current directory with this 8.3 name, or
// none (kept in an index, so large directories need no walk).
VmAddr FindSubdir(const Name11& name);
VmAddr AddSubdir(const Name11& name);
VmAddr AddVersion(const Name11& name);
uint32_t VersionCount(VmAddr name);
VmAddr VersionAt(VmAddr name, uint32_t n);
uint32_t VersionIndex(VmAddr version);
// Walks from the root along directory names separated by '\', '/' or blanks.
VmAddr FindPath(std::string_view path, bool create);
// The same for a path a user typed, without creating: '\' or '/' separate
// the parts, each the real (long) name of a directory as stored, exactly or
// else ignoring case, or its 8.3 name. VM_NULL when a part is missing.
VmAddr FindRealPath(std::string_view path);
VmAddr FindVersionByName(std::string_view path);
std::string DisplayName(VmAddr version, uint32_t n);
// Path text of a version for display (disk or destination directory).
using VersionPathFn = std::string (*)(VmAddr version);
void SetVersionPathSource(VersionPathFn fn);
using VersionVisitor = std::function<void(VmAddr dir, VmAddr version, uint32_t index)>;
void ForEachVersion(const VersionVisitor& visit);
void MarkEmptyDirs();
void ShowArchiveSummary(bool updated);
// "contains 2 files (1,234 bytes) and 1 directory", or "is empty".
std::string SummaryText(uint32_t files, uint64_t bytes, uint32_t dirs);

// 8.3 name to NAME.EXT and back (blank padded, upper case).
std::string Name11ToText(const Name11& n);
Name11 TextToName11(std::string_view text);
// A stored name that stays one component inside its directory when used on
// the disk: not empty, not "." or "..", no separator, colon or control byte.
bool SafeName11(const Name11& n);

// Masters of the current slot.
int32_t FindMasterIndex(uint32_t masterId);
int32_t GetMasterIndex(uint32_t masterId);  // created when missing

// Hook for masters built in this run: compress entry's data into the output
// and fill its CompressInfo and Location. Installed by the master builder.
using StoreMasterFn = void (*)(MasterEntry& entry, int output);
void SetStoreMasterHook(StoreMasterFn fn);

}  // namespace krx::archive
