#pragma once
// Loading and storing the settings: the record in the executable's tail,
// then TROVEK.INI over it key by key; both written back when needed.

#include <string>
#include <string_view>

#include "base/config.h"

namespace krx::shell {

// Reads the record from the program file (ProgramPath) and TROVEK.INI into
// Config, rebuilding both when the INI is missing or incomplete, and copies
// the result into SavedConfig. Fatal error 105 when the program file cannot
// be read or its record is damaged.
void ReadConfiguration();

// Writes every key to TROVEK.INI and the record into the program file.
// Fatal error 105 when the program file cannot be written.
void WriteConfiguration();

// Reads the INI keys into record (no defaults, no rewrite); true when a
// rewrite is needed because TEMPORARY-FILES or LOGFILE is missing.
bool ApplyIniKeys(ConfigRecord& record);
// Writes every key of record into the open INI, in the written order.
void StoreIniKeys(const ConfigRecord& record);

// The INI word of a setting's value, as written (two-word keys write "" for
// the values 2 and 3). Exposed for the configuration menu and tests.
struct IniKeyInfo {
  const char* section;
  const char* key;
  const char* words[4];
  std::uint8_t ConfigRecord::*field;
  bool zeroMeansFour;  // VIDEO and OUTPUT-INFORMATION keep 4 as word 0
};
// Every word-valued key, in the order they are written.
const IniKeyInfo* IniWordKeys(std::size_t* count);

}  // namespace krx::shell
