#pragma once
// Rebuilding an archive through a temporary directory: every revision of
// every file is extracted and added again, newest revision first, into a new
// archive that replaces the old one only when it is smaller (optimising), or
// always (salvaging the repair copy of the test command). The source archive
// is held open and never changed until the final rename over it.

#include <cstdint>
#include <string>

namespace krx::commands {

enum : int { REBUILD_CONVERT = 0, REBUILD_OPTIMIZE = 1, REBUILD_SALVAGE = 2 };

// Passes of a super-optimising run (O<n>).
struct SuperOptimizeState {
  bool active = false;
  bool firstPass = false;
  bool lastPass = false;
  uint32_t sizeBeforeFirst = 0;
  uint32_t bestSize = 0;
};
extern SuperOptimizeState SuperOptimize;

// Optimises (mode 1) or salvages (mode 2) one archive of our format.
void Rebuild(const std::string& name, int mode);

// "(12.5% reduction, 87.5% left)" without colour code and line end.
std::string ReductionText(uint32_t oldSize, uint32_t newSize);

// Where the result goes: an atomic rename over the archive; when the work
// file lies on another file system it is first copied to a work name beside
// the archive, so the archive is never missing.
void ReplaceArchiveWith(const char* work, const char* archive);

}  // namespace krx::commands
