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

// File kinds by the first four bytes.
enum : int {
  FILE_MISSING = 0,    // missing or not openable
  FILE_OURS = 1,       // "KRX" 1Ah
  FILE_FOREIGN = 2,    // anything else: taken as a foreign archive
  FILE_UNKNOWN = 3,    // anything else while the dump command runs; an empty file
  FILE_ENCRYPTED = 4,  // "KRE"
};
int IdentifyArchive(const std::string& name);
// Set while the dump command runs (foreign files are then of unknown kind).
extern bool DumpCommandRunning;
// Set while the convert command runs: its failures are errors 65 and the
// next archive follows; elsewhere (automatic conversion) they are fatal 205.
extern bool WithinConvertCommand;

// Same drive, directory and name with extension .KRX (.PKX when KRX_PKC is ON).
std::string ConvertedName(const std::string& name);

// Converts a foreign archive (mode 0), optimises (mode 1) or salvages
// (mode 2) one archive. A conversion returns the new archive's name; empty
// when nothing was converted.
std::string Rebuild(const std::string& name, int mode);

// "(12.5% reduction, 87.5% left)" without colour code and line end.
std::string ReductionText(uint32_t oldSize, uint32_t newSize);

// Where the result goes: an atomic rename over the archive; when the work
// file lies on another file system it is first copied to a work name beside
// the archive, so the archive is never missing.
void ReplaceArchiveWith(const char* work, const char* archive);

}  // namespace krx::commands
