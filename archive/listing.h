#pragma once
// Listing the versions the selection pass marked (state 7): the plain list,
// the verbose list, the machine-readable dump and the list file, with the
// per-directory summaries, the footers and the compression-ratio line.

#include <cstdint>
#include <string>

#include "selection/selection.h"

namespace krx::archive {

enum class ListForm { PLAIN, VERBOSE, DUMP, LIST_FILE };

// Counters of the last ListArchive.
struct ListCounters {
  uint32_t versions = 0;  // versions listed
  uint32_t names = 0;     // distinct names listed
  uint64_t bytes = 0;     // their uncompressed lengths
};
extern ListCounters ListStats;

// Lists the current slot's archive for each group of specs (its archive
// path, and with the subdirectories option everything below it, depth
// first), then the footer of the form. LIST_FILE writes the names into
// listFile (created first, closed at the end).
void ListArchive(commands::SpecList& specs, ListForm form, const std::string& listFile = {});

// The ratio line for total length of all files and archive length, without
// its colour code and line end ("compression ratio = 1:2.50  (60.0%
// reduction, 40.0% left)" in the plain spacing, wide spacing for the
// verbose form); empty when no line is printed (ratio 1:1.00 or worse).
std::string CompressionRatioText(uint64_t totalLength, uint64_t archiveLength, bool verbose);

// The constants mixed into the dump's CHECK value.
inline constexpr uint16_t DUMP_CHECK_HIGH_KEY = 0x5A3C;
inline constexpr uint16_t DUMP_CHECK_LOW_KEY = 0xC35A;
// CHECK=%04X%08lX of a version's checksum and length.
std::string DumpCheckText(uint16_t checksum, uint32_t length);

}  // namespace krx::archive
