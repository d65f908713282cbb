#pragma once
// Tags through the interchange file the viewer edits them with, and the keep
// list of a filtered command. The locks and the banner flag are found while
// the central directory is read (superman.h: ArchiveSlot::locks, banner).
//
// Interchange file, little-endian: per entry a word (bit 15: a file version;
// bits 0-14: path length with its NUL), the NUL-terminated path ("SUB\DIR"
// for a directory, "SUB\NAME.EXT;n" for version n > 0 of a file), then
// operation bytes ended by 0: 1 drops every tag of the entry, 2 adds one
// (16-byte name, 4-byte length, data). A word 0 ends the file.
// Keep list: per entry a word with the path length (0 ends) and the path.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/superman.h"

namespace krx::archive {

inline constexpr uint16_t TAGFILE_VERSION_BIT = 0x8000;
inline constexpr uint8_t TAGOP_END = 0;
inline constexpr uint8_t TAGOP_REMOVE_ALL = 1;
inline constexpr uint8_t TAGOP_ADD = 2;
// Exported tag data is written in pieces of at most this many bytes.
inline constexpr uint32_t TAGFILE_PIECE = 1024;

// One entry of an interchange file as parsed.
struct TagFileOp {
  uint8_t op = TAGOP_REMOVE_ALL;
  std::string name;           // TAGOP_ADD: at most 15 characters
  std::vector<uint8_t> data;  // TAGOP_ADD: at most TAG_MAX_DATA bytes
  bool operator==(const TagFileOp&) const = default;
};
struct TagFileEntry {
  bool version = false;
  std::string path;
  std::vector<TagFileOp> ops;
  bool operator==(const TagFileEntry&) const = default;
};
// Parses a whole interchange file; returns nullptr, or what is wrong with it
// (then `entries` holds what came before the fault).
const char* ParseTagFile(std::span<const uint8_t> file, std::vector<TagFileEntry>& entries);

// Opens the archive read-only in the current slot, writes every entry's tags
// into file, closes the archive.
void ExportTags(const char* archive, const char* file);
// Opens the archive for an in-place update, applies file, closes it.
// Malformed data is fatal before the close, so the recover file restores
// the archive.
void ImportTags(const char* archive, const char* file);
// Applies an interchange file to the archive open in the current slot; a
// path that names nothing the archive holds is fatal. `dropped` names
// versions of the file's archive that the current one left out (salvaged
// archives): their entries are skipped and the older versions of the same
// name move up by one index for each.
void ApplyTagFile(const char* file, std::span<const std::string> dropped = {});
// The same on parsed entries.
void RenumberAfterDrops(std::vector<TagFileEntry>& entries, std::span<const std::string> dropped);
// In the archive open in the current slot: the versions the list names stay
// stored, every other stored version is deleted. A path that names no
// stored version is fatal before anything is written.
void KeepListed(const char* file);

// The version a path of the interchange file names ("DIR\NAME.EXT;n"), or
// VM_NULL when none does. The current directory is left unchanged.
VmAddr ResolveVersionPath(std::string_view path);
// The path of a version ("DIR\NAME.EXT;n") and of a directory ("DIR\SUB").
std::string VersionPathText(VmAddr version);
// realNames: the names on the host instead of the 8.3 names.
std::string DirPathText(VmAddr dir, bool realNames = false);
// The same followed by '\\' ("A\\B\\"), "" for the root.
std::string DirPrefixText(VmAddr dir, bool realNames = false);

}  // namespace krx::archive
