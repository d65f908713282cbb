#pragma once
// Working on stored versions in two passes: the selection pass marks the
// versions that the command's specifications match (state 7, with their
// destination), the work pass visits them in master order and extracts,
// verifies, prints, searches or confirms each. Extraction restores time
// stamps, attributes and long names, and asks before overwriting.
//
// Settings come from commands::Options and commands::Command (move mode,
// test, delete, list); an answer that changes the overwrite policy or the
// per-file prompt is written back to commands::Options for the rest of
// the command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/superman.h"
#include "selection/selection.h"

namespace krx::archive {

// Counters since BeginArchiveWork (adding.h) or ResetExtractCounters.
struct ExtractCounters {
  uint32_t selectedVersions = 0;
  uint64_t selectedBytes = 0;
  uint32_t extractedFiles = 0;  // written or smart-skipped
  uint32_t verifiedFiles = 0;
  uint32_t printedFiles = 0;
  uint32_t damagedFiles = 0;    // checksum mismatches reported
  uint32_t deletedVersions = 0;
  uint32_t lastMatches = 0;     // matches of the last searched version
};
extern ExtractCounters ExtractStats;
void ResetExtractCounters();

// Where selected files go. target is a disk directory ending in '\' (".\"
// for the current directory) or empty for commands that write no files
// (list, test, print, delete). With appendArchivePath (a "##" destination)
// each version's archive directory path follows target; otherwise, with
// the subdirectories option, the path below the file pattern's own
// archive directory does.
struct SelectTarget {
  std::string target;
  bool appendArchivePath = false;
};

// Selection pass for one group of inclusions (its directory is the archive
// path to start from; a missing path selects nothing). Marks matching
// versions state 7, or in delete mode state 8 directly unless a search or
// the per-file prompt decides later. Fatal 120 when a version is selected
// twice outside delete mode. Makes missing destination directories (asking
// as the create-directory mode says) and restores their long names.
void SelectVersions(commands::DirGroup& group, const SelectTarget& target);

enum class VersionOp {
  EXTRACT,         // write files (moves them in move mode)
  VERIFY,          // test: decompress and compare the checksum
  PRINT,           // decompress to K$$PRF.TMP and print through the viewer
  SEARCH,          // keep only versions containing Options.containsText
  CONFIRM_DELETE,  // the per-file prompt of delete: "Delete file ... ?"
  CONFIRM_INCLUDE, // the per-file prompt of listing: "Include file ... ?"
};

// Work pass: runs op for every version in state 7 (and 8 for SEARCH in
// delete mode), in master order.
void ProcessSelected(VersionOp op);

void ExtractVersion(VmAddr version);
void VerifyVersion(VmAddr version);
void PrintVersion(VmAddr version);
void SearchVersion(VmAddr version);

// Move mode after extraction: every version still in state 7 becomes
// deleted (state 8). Returns how many.
uint32_t DeleteExtractedVersions();

// Case-insensitive counter of a text in a stream delivered in pieces;
// overlapping occurrences count separately and an occurrence may span
// pieces.
class TextMatcher {
 public:
  explicit TextMatcher(std::string_view text);
  void Feed(const uint8_t* data, size_t count);
  uint32_t Count() const { return count_; }

 private:
  std::string text_;          // upper case
  std::basic_string<uint16_t> fail_;  // failure function over text_
  size_t state_ = 0;          // characters of text_ matched so far
  uint32_t count_ = 0;
};

}  // namespace krx::archive
