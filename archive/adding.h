#pragma once
// Adding files: the disk scan with its rules and prompts, the compression
// pass in master order, the compression of one version with the version
// policy (basic: one version per add; incremental: all kept), and the
// transfer of untouched versions from the old archive.
//
// Order of use for one archive (the command layer drives it):
//   open (superman) -> BeginArchiveWork -> ScanForAdding per group ->
//   [BuildMasters] -> CompressAllNew -> TransferUnchanged -> CloseArchive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/superman.h"
#include "selection/selection.h"

namespace krx::archive {

// Counters of the archive being worked on (cleared by BeginArchiveWork).
struct AddCounters {
  uint64_t smartSkippedBytes = 0;  // unchanged files recognised by time and length
  uint32_t skippedFiles = 0;       // unreadable, too large, or skipped at a break
  uint32_t scannedFiles = 0;       // versions created by the scan and kept
  uint32_t compressedFiles = 0;
  uint64_t compressedBytes = 0;    // uncompressed bytes read
  uint32_t transferredFiles = 0;
  uint64_t transferredBytes = 0;
};
extern AddCounters AddStats;

// A source file of this many bytes or more does not fit the 32-bit length
// fields; it is skipped with warning 30.
inline constexpr uint64_t SOURCE_SIZE_LIMIT = 0x100000000ull;
// Length field of a version that could not be read.
inline constexpr uint32_t SKIPPED_LENGTH = 1000000000u;
// Warnings for skipped files stop after this many.
inline constexpr uint32_t SKIP_WARNINGS_SHOWN = 15;

// Size classes of the compression and extraction order.
inline constexpr uint32_t CLASS_MEDIUM_MIN = 2000;   // 2,000 .. 9,999: first
inline constexpr uint32_t CLASS_LARGE_MIN = 10000;   // 10,000 and more: second

// Call once after an archive is opened in slot 0 and before the scan or
// selection: clears the counters and the per-version disk paths, and makes
// DisplayName show them.
void BeginArchiveWork();
// Start of a run (tests): also forgets that "Scanning" was shown.
void ResetAddRunState();

// Scans one disk directory for files matching the inclusions of `group`
// (exclusions and filters of the command apply) and files them as new
// versions (state 4) of archiveDir, or drops them by the rules. diskPath is
// the DOS directory to scan, "" for the current directory or ending in '\'
// ("SUB\", "C:\WORK\"); with the subdirectories option the scan recurses,
// creating directory nodes. depth is 0 on the first call.
void ScanForAdding(VmAddr archiveDir, std::string_view diskPath, commands::DirGroup& group,
                   int depth = 0);

// Compresses every version in state 3 or 4 into the output archive, grouped
// by master and size class (VersionsInMasterOrder).
void CompressAllNew();
// Compresses one new version; others are left alone.
void CompressVersion(VmAddr version);
// Copies every version still in state 2 from the old archive (rewrite
// mode); in place only the states change.
void TransferUnchanged();

// Versions of the current slot for which pick() is true, in master order:
// per stored master (list order) then the built-in master then none, each
// as medium, large, small.
std::vector<VmAddr> VersionsInMasterOrder(bool (*pick)(const VersionNode& v));

// The disk directory a version belongs to: the source directory of a new
// version, the destination of a selected one ("" when none). It ends in '\'
// unless empty.
std::string VersionDiskDir(VmAddr version);
// Sets it (userRef of the version holds the reference). shownDir: the same
// directory as messages show it (its real names), when that differs.
void SetVersionDiskDir(VmAddr version, std::string_view dir, std::string_view shownDir = {});
// True when the version has been given a disk directory since
// BeginArchiveWork.
bool HasVersionDiskDir(VmAddr version);
// True when it has one and it is dir (letter case aside).
bool VersionDiskDirIs(VmAddr version, std::string_view dir);

// The add filter of the text search: true when the disk file contains
// upperText (upper case) ignoring case.
bool FileContainsText(const char* path, std::string_view upperText);

}  // namespace krx::archive
