/*
 * Loads the settings and writes them back. They live in two places: a scrambled record at the end
 * of the program file, and the keys of an INI file. ReadConfiguration decodes the record and lets
 * the INI keys override it; when a path key is missing or the record was never configured, it
 * writes the defaults to both places through WriteConfiguration. The changes for plain output come
 * after that, so they are not part of what it writes.
 */
#include "shell/configio.h"

#include <array>
#include <cctype>

#include "base/hostfile.h"
#include "base/inifile.h"
#include "base/messages.h"
#include "base/screen.h"

namespace krx::shell {

namespace {

constexpr const char* SEC_VARIOUS = "VARIOUS";
constexpr const char* SEC_GENERAL = "KRX-GENERAL-OPTIONS";
constexpr const char* SEC_SYSTEM = "KRX-SYSTEM-OPTIONS";
constexpr const char* KEY_TEMP = "TEMPORARY-FILES";
constexpr const char* KEY_LOG = "LOGFILE";
// Optional: read when present, never written, so files without it stay as
// they are and mean ON.
constexpr const char* KEY_STRONG_CHECK = "STRONG-CHECK";
constexpr const char* KEY_HOST_TAGS = "HOST-TAGS";
constexpr const char* KEY_LONG_NAMES_SHOWN = "SHOW-LONG-NAMES";
// The log name a record carries when it was never configured.
constexpr std::string_view LOG_PLACEHOLDER = "F:\\KX\\SOURCE";

// The position of a word in its row is the value stored in the record, so words must not be
// reordered; empty strings are unused places. Where the last flag is true, the first word is
// stored as 4 instead of 0: MINIMAL gives 4, VERBOSE gives 1.
const IniKeyInfo WORD_KEYS[] = {
    {SEC_GENERAL, "COMPRESSION", {"FAST", "NORMAL", "TIGHT", "S-TIGHT"}, &ConfigRecord::compression, false},
    {SEC_GENERAL, "OPERATION", {"BASIC", "INCREMENTAL", "", ""}, &ConfigRecord::operation, false},
    {SEC_GENERAL, "RELIABILITY", {"DETECT", "PROTECT", "ENSURE", "CHECK"}, &ConfigRecord::reliability, false},
    {SEC_GENERAL, "AUTO-CONVERSION", {"OFF", "ON", "", ""}, &ConfigRecord::autoConversion, false},
    {SEC_GENERAL, "CONVERT-VIRUS-SCAN", {"OFF", "ON", "", ""}, &ConfigRecord::convertVirusScan, false},
    {SEC_GENERAL, "SMART-SKIPPING", {"OFF", "ON", "", ""}, &ConfigRecord::smartSkipping, false},
    {SEC_GENERAL, "OUTPUT-INFORMATION", {"MINIMAL", "VERBOSE", "NORMAL", ""}, &ConfigRecord::outputInformation, true},
    {SEC_GENERAL, "SHOW-BANNERS", {"ASK", "ON", "OFF", ""}, &ConfigRecord::showBanners, false},
    {SEC_GENERAL, "STORE-OS/2-EAS", {"OFF", "ON", "", ""}, &ConfigRecord::storeOs2Eas, false},
    {SEC_GENERAL, "STORE-SYSHID-FILES", {"OFF", "ON", "ASK", ""}, &ConfigRecord::storeSyshidFiles, false},
    {SEC_SYSTEM, "VIDEO", {"MONO-BIOS", "COLOR", "MONO", "COLOR-BIOS"}, &ConfigRecord::video, true},
    {SEC_SYSTEM, "SWAPPING", {"OFF", "ON", "", ""}, &ConfigRecord::swapping, false},
    {SEC_SYSTEM, "EMS", {"OFF", "4.0+", "ANY", ""}, &ConfigRecord::ems, false},
    {SEC_SYSTEM, "XMS", {"OFF", "ON", "", ""}, &ConfigRecord::xms, false},
    {SEC_SYSTEM, "386+FEATURES", {"OFF", "ON", "", ""}, &ConfigRecord::features386, false},
    {SEC_SYSTEM, "ADVANCED-NETWORKING", {"OFF", "ON", "AUTO", ""}, &ConfigRecord::advancedNetworking, false},
};

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because toupper is undefined for negative values, which a plain char
    // can hold.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void CannotWrite() {
  SetBusyWith("updating configuration");
  FatalError(105, "cannot write to %s\n\r", ProgramPath.c_str());
}

}  // namespace

const IniKeyInfo* IniWordKeys(std::size_t* count) {
  *count = std::size(WORD_KEYS);
  return WORD_KEYS;
}

// Returns true when a path key is missing or unusable, which makes ReadConfiguration start from
// the defaults. A word that is not in its row is treated like an absent key: the record keeps its
// value.
bool ApplyIniKeys(ConfigRecord& record) {
  bool rewrite = false;
  std::string temp = IniGet(SEC_VARIOUS, KEY_TEMP);
  if (!temp.empty() && temp != "?") {
    record.tempPath = NormalisePath(temp);
  } else {
    rewrite = true;
  }
  std::string log = IniGet(SEC_SYSTEM, KEY_LOG);
  // "*" is the documented way to ask for no log file, short as it is.
  if (log.size() > 2 || log == "*") {
    record.logFile = NormalisePath(log);
  } else {
    record.logFile = ProgramDirectory + "\\KRXERROR.LOG";
    rewrite = true;
  }
  for (const IniKeyInfo& k : WORD_KEYS) {
    std::string value = IniGet(k.section, k.key);
    if (value.empty()) continue;
    for (std::uint8_t i = 0; i < 4; ++i) {
      if (k.words[i][0] != '\0' && SameText(value, k.words[i])) {
        record.*k.field = (i == 0 && k.zeroMeansFour) ? 4 : i;
        break;
      }
    }
  }
  return rewrite;
}

void StoreIniKeys(const ConfigRecord& record) {
  IniSet(SEC_VARIOUS, KEY_TEMP, record.tempPath);
  IniSet(SEC_SYSTEM, KEY_LOG, record.logFile);
  for (const IniKeyInfo& k : WORD_KEYS) {
    // Reverses the mapping of ApplyIniKeys, so a stored 4 becomes the first word again where the
    // row allows it. A value still above 3 has no word and would index past the row.
    std::uint8_t index = record.*k.field;
    if (k.zeroMeansFour && index == 4) index = 0;
    if (index > 3) IntegrityFailure("MAIN", 0x1A4);
    IniSet(k.section, k.key, k.words[index]);
  }
}

void ReadConfiguration() {
  SetConfigDefaults(Config);
  std::array<std::uint8_t, CONFIG_RECORD_SIZE> stored{};
  TailResult read = ReadFileTail(ProgramPath, stored);
  if (read == TailResult::CANNOT_OPEN) {
    FatalError(105, "cannot read configuration from %s", ProgramPath.c_str());
  }
  // Scrambling is its own inverse: WriteConfiguration makes the same call after encoding.
  ScrambleRecord(stored);
  if (read != TailResult::OK || !DecodeConfigRecord(stored, Config)) {
    SetConfigDefaults(Config);
    FatalError(105, "%s is damaged", ProgramPath.c_str());
  }
  // Decided before ApplyIniKeys replaces the log name it depends on.
  bool neverConfigured = Config.logFile.size() < 3 || Config.logFile == LOG_PLACEHOLDER;

  IniOpen("TROVEK.INI");
  if (IniDisabled()) {
    // The record alone decides; one that was never configured stands for
    // the defaults, which are not written anywhere.
    if (neverConfigured) SetConfigDefaults(Config);
  } else {
    bool rewrite = ApplyIniKeys(Config) || neverConfigured;
    if (rewrite) {
      // The defaults replace everything read so far, from the record as well as from the INI file.
      SetConfigDefaults(Config);
      WriteConfiguration();
    }
    // Read after the possible reset, so these three keys still count when the defaults have just
    // been written. Text other than OFF or ON leaves the current value.
    const std::string strong = IniGet(SEC_GENERAL, KEY_STRONG_CHECK);
    if (SameText(strong, "OFF")) Config.strongCheck = CFG_OFF;
    if (SameText(strong, "ON")) Config.strongCheck = CFG_ON;
    const std::string hostTags = IniGet(SEC_GENERAL, KEY_HOST_TAGS);
    if (SameText(hostTags, "OFF")) Config.hostTags = CFG_OFF;
    if (SameText(hostTags, "ON")) Config.hostTags = CFG_ON;
    const std::string shown = IniGet(SEC_GENERAL, KEY_LONG_NAMES_SHOWN);
    if (SameText(shown, "OFF")) Config.longNamesShown = CFG_OFF;
    if (SameText(shown, "ON")) Config.longNamesShown = CFG_ON;
  }
  IniSave();
  if (PlainOutput) {
    Config.video = VIDEO_MONO_BIOS;
    Config.outputInformation = OUTPUT_MINIMAL;
  }
  // The copy includes the changes made for plain output.
  SavedConfig = Config;
}

void WriteConfiguration() {
  StoreIniKeys(Config);
  IniSave();
  std::array<std::uint8_t, CONFIG_RECORD_SIZE> stored{};
  if (!EncodeConfigRecord(Config, stored)) {
    // The encoder gives no reason for a failure, so the path over the limit is searched for here;
    // if it is none of these three, the fourth is named.
    for (const std::string* p : {&Config.tempPath, &Config.logFile, &Config.reservedPath1}) {
      if (p->size() > CONFIG_PATH_MAX) {
        FatalError(105, "%s is too long for the configuration (at most %zu characters)",
                   p->c_str(), CONFIG_PATH_MAX);
      }
    }
    FatalError(105, "%s is too long for the configuration", Config.reservedPath2.c_str());
  }
  ScrambleRecord(stored);
  if (ReplaceFileTail(ProgramPath, stored) != TailResult::OK) CannotWrite();
}

}  // namespace krx::shell
