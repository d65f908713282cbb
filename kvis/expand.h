#pragma once
// Unpacking the archives of other programs into a folder: the built-in
// reader (libarchive) for the formats it knows, a configured program for
// the others. Nothing is written outside the folder: absolute names, names
// that climb with "..", drive letters and links are left out and named.

#include <string>
#include <string_view>
#include <vector>

#include "kvis/settings.h"

namespace krx::kvis {

// The components of an entry name that may be written below the folder;
// false for an absolute name, a drive, a ".." part or nothing left. Both
// '/' and '\' separate (archives made on DOS use '\').
bool SafeEntryParts(std::string_view name, std::vector<std::string>* parts);

struct ExpandResult {
  bool readable = false;             // the archive could be read to its end
  int written = 0;                   // files and directories made
  std::vector<std::string> refused;  // entries left out, with the reason
};

// Unpacks the archive (a host path) into the folder (a host path) with the
// built-in reader.
ExpandResult ExpandBuiltIn(const std::string& archive, const std::string& folder);
// Unpacks with the command line (%a the archive) in a private folder inside
// folder, then moves what it made into folder.
ExpandResult ExpandWithCommand(const std::string& command, const std::string& archive,
                               const std::string& folder);
// Chooses by the settings and the archive's first bytes.
ExpandResult Expand(const Settings& settings, const std::string& archive,
                    const std::string& folder);

// Runs a command line (split into words; %a and %f replaced by value).
// Returns the exit code, or -1 when the program is not found.
int RunCommandLine(std::string_view line, std::string_view value);
// True when the command line's program exists along PATH.
bool CommandAvailable(std::string_view line);

}  // namespace krx::kvis
