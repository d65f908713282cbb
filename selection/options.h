#pragma once
// The option record of one command, read by every archive operation, and the
// per-command values the command line sets beside it. Both are reset before
// each command, so nothing of one command's options reaches the next.

#include <cstdint>
#include <string>
#include <string_view>

namespace krx::commands {

// Protect mode.
inline constexpr std::uint8_t PROTECT_KEEP = 0;
inline constexpr std::uint8_t PROTECT_ADD = 1;
inline constexpr std::uint8_t PROTECT_REMOVE = 2;
// Method numbers the options select.
inline constexpr std::uint16_t METHOD_FAST = 2;
inline constexpr std::uint16_t METHOD_NORMAL = 3;
inline constexpr std::uint16_t METHOD_TIGHT = 4;
inline constexpr std::uint16_t METHOD_STIGHT = 5;
inline constexpr std::uint16_t METHOD_MULTIMEDIA = 24;
inline constexpr std::uint16_t METHOD_MULTIMEDIA_1 = 30;  // TM1..TM8: 30..37
// Prompt modes: ask before conversion, overwrite, create directory, system
// and hidden files.
inline constexpr std::uint8_t MODE_ASK = 1;
inline constexpr std::uint8_t MODE_ALWAYS = 2;
inline constexpr std::uint8_t MODE_NEVER = 3;
// Query.
inline constexpr std::uint8_t QUERY_OFF = 0;
inline constexpr std::uint8_t QUERY_EACH = 1;
inline constexpr std::uint8_t QUERY_NO_MORE = 2;  // "no more files" answered
// DOS attribute bits of the excluded-attribute set.
inline constexpr std::uint8_t EFA_READ_ONLY = 0x01;
inline constexpr std::uint8_t EFA_HIDDEN = 0x02;
inline constexpr std::uint8_t EFA_SYSTEM = 0x04;
inline constexpr std::uint8_t EFA_ARCHIVE = 0x20;

inline constexpr std::size_t CONTAINS_FIELD = 50;  // 49 characters and a zero

struct CommandOptions {
  std::uint8_t force = 0;
  std::uint8_t protectMode = PROTECT_KEEP;
  std::uint16_t method = METHOD_NORMAL;
  std::uint8_t subdirectories = 0;
  std::uint8_t archiveSearch = 0;
  std::uint8_t incremental = 0;
  std::uint8_t smartSkipping = 0;
  std::uint8_t askConversion = MODE_ASK;   // 1 ask, 2 do not ask
  std::uint8_t overwriteMode = MODE_ASK;   // 1 ask, 2 always, 3 never
  std::uint8_t createDirMode = MODE_ASK;   // 1 ask, 2 always
  std::uint8_t sysHidFiles = MODE_ASK;     // 1 ask, 2 include, 3 never
  std::uint8_t timeTravel = 0;
  std::uint32_t timeTravelMoment = 0;      // DOS date-time, date high
  std::uint8_t noLock = 0;
  std::uint8_t freshen = 0;
  std::uint8_t extractWithPaths = 0;
  std::uint8_t print = 0;
  std::uint8_t contains = 0;
  std::string containsText;                // at most 49 characters
  std::uint8_t excludedAttributes = 0;     // EFA_* bits
  std::uint8_t archiveBitOnly = 0;
  std::uint8_t excludeEarlier = 0;
  std::uint32_t excludeEarlierMoment = 0;
  std::uint8_t excludeLater = 0;
  std::uint32_t excludeLaterMoment = 0;
  std::uint8_t query = QUERY_OFF;
  std::uint8_t newer = 0;
  std::uint8_t newFilesOnly = 0;
  std::uint8_t resetArchiveBits = 0;
  std::uint8_t backup = 0;
  std::uint8_t listFile = 0;
  std::string listFileName;                // $GLF target

  bool operator==(const CommandOptions&) const = default;
};

// What a command sets besides CommandOptions.
struct CommandValues {
  bool moveMode = false;
  // Destination as stored: "" none, "PATH\", "#PATH\" for ##PATH and "#"
  // for ## alone (see DestinationKind).
  bool hasDestination = false;
  std::string destination;
  bool volumeLabel = false;      // !VLAB given
  char labelDrive = 0;           // 'A'..'Z', 0: the current drive
  std::string filterFile;        // !FILTER= name, empty when none
  bool timeStampNewest = false;  // !TSN
  bool testFlag = false;
  bool verboseList = false;      // V: unversioned specifications match all
  bool listCommand = false;      // L, V, $GLF: specifications start matched
  bool deleteCommand = false;    // D: no target directories
};

// Kinds of destination.
enum class DestinationKind {
  None,        // no '#'
  Plain,       // #PATH
  PathPlusSource,  // ##PATH: PATH followed by each file's source path
  SourceOnly,  // ## alone: each file's own source path
};
DestinationKind GetDestinationKind();
// The path part of the destination: "PATH\" for #PATH and ##PATH, "" else.
std::string DestinationPath();

// Records the '#' destination (text without the '#'): one per command
// (fatal 120 for a second), a bare drive gets ".", a missing trailing '\'
// is added; "##" alone is kept as "#". The destination's drive becomes the
// volume-label drive when none is chosen yet.
void SetDestination(std::string_view text);

extern CommandOptions Options;
extern CommandValues Command;

// Restores the configuration from its saved copy, then resets Options from
// it and Command to its defaults.
void ResetCommandOptions();

}  // namespace krx::commands
