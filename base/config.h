#pragma once
// The settings record of kx: its fields, defaults, the scrambled 357-byte
// form kept in the executable's tail, and the run-wide copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace krx::shell {

inline constexpr std::size_t CONFIG_RECORD_SIZE = 357;
// The build writes these 20 bytes just before the record: they tell a
// program that reads a kx's record (the self-extracting-archive builder)
// that the record is laid out as here.
inline constexpr std::string_view KX_BUILD_MARK = "KARVEX-KX RECORD 1\r\n";
static_assert(KX_BUILD_MARK.size() == 20);
// Each stored path field is 80 bytes, zero-terminated: at most 79 characters.
inline constexpr std::size_t CONFIG_PATH_FIELD = 80;
inline constexpr std::size_t CONFIG_PATH_MAX = CONFIG_PATH_FIELD - 1;
// Offset of the master-block offset field inside the stored record.
inline constexpr std::size_t CONFIG_MASTER_OFFSET_AT = 33;

// Value codes as kept in memory. MONO-BIOS and MINIMAL are 4 in memory and
// 0 in the stored record and the INI words.
inline constexpr std::uint8_t CFG_OFF = 0;
inline constexpr std::uint8_t CFG_ON = 1;
inline constexpr std::uint8_t CFG_ASK_SYSHID = 2;  // STORE-SYSHID-FILES: 0 OFF, 1 ON, 2 ASK
inline constexpr std::uint8_t EMS_OFF = 0;
inline constexpr std::uint8_t EMS_40 = 1;
inline constexpr std::uint8_t EMS_ANY = 2;
inline constexpr std::uint8_t BANNERS_ASK = 0;
inline constexpr std::uint8_t BANNERS_ON = 1;
inline constexpr std::uint8_t BANNERS_OFF = 2;
inline constexpr std::uint8_t VIDEO_COLOR = 1;
inline constexpr std::uint8_t VIDEO_MONO = 2;
inline constexpr std::uint8_t VIDEO_COLOR_BIOS = 3;
inline constexpr std::uint8_t VIDEO_MONO_BIOS = 4;
inline constexpr std::uint8_t NETWORK_OFF = 0;
inline constexpr std::uint8_t NETWORK_ON = 1;
inline constexpr std::uint8_t NETWORK_AUTO = 2;
inline constexpr std::uint8_t RELIABILITY_DETECT = 0;
inline constexpr std::uint8_t RELIABILITY_PROTECT = 1;
inline constexpr std::uint8_t RELIABILITY_ENSURE = 2;
inline constexpr std::uint8_t RELIABILITY_CHECK = 3;
inline constexpr std::uint8_t COMPRESSION_FAST = 0;
inline constexpr std::uint8_t COMPRESSION_NORMAL = 1;
inline constexpr std::uint8_t COMPRESSION_TIGHT = 2;
inline constexpr std::uint8_t COMPRESSION_STIGHT = 3;
inline constexpr std::uint8_t OPERATION_BASIC = 0;
inline constexpr std::uint8_t OPERATION_INCREMENTAL = 1;
// Output levels are the bits of the verbosity mask.
inline constexpr std::uint8_t OUTPUT_VERBOSE = 1;
inline constexpr std::uint8_t OUTPUT_NORMAL = 2;
inline constexpr std::uint8_t OUTPUT_MINIMAL = 4;

// The settings of kx. Field comments give the INI key; values as above.
// The stored form's validity marker (bytes 11..14) is written by Encode.
struct ConfigRecord {
  std::array<std::uint8_t, 9> reserved0{};  // stored bytes 0..8, kept as read
  std::uint8_t storeSyshidFiles = CFG_ASK_SYSHID;  // STORE-SYSHID-FILES 0 OFF 1 ON 2 ASK
  std::uint8_t storeOs2Eas = 0;             // STORE-OS/2-EAS
  std::uint8_t ems = EMS_40;                // EMS
  std::uint8_t xms = CFG_ON;                // XMS
  std::uint8_t showBanners = BANNERS_ASK;   // SHOW-BANNERS
  std::uint8_t swapping = CFG_ON;           // SWAPPING
  std::array<std::uint8_t, 4> reserved19{};  // stored bytes 19..22
  std::uint8_t features386 = CFG_ON;        // 386+FEATURES
  std::uint8_t video = VIDEO_COLOR;         // VIDEO 1..4
  std::uint8_t advancedNetworking = NETWORK_ON;  // ADVANCED-NETWORKING
  std::uint8_t smartSkipping = CFG_ON;      // SMART-SKIPPING
  std::uint8_t reliability = RELIABILITY_DETECT;  // RELIABILITY
  std::uint8_t compression = COMPRESSION_NORMAL;  // COMPRESSION
  std::uint8_t operation = OPERATION_BASIC;       // OPERATION
  std::uint8_t autoConversion = CFG_OFF;    // AUTO-CONVERSION
  std::uint8_t convertVirusScan = CFG_OFF;  // CONVERT-VIRUS-SCAN
  std::uint8_t outputInformation = OUTPUT_NORMAL;  // OUTPUT-INFORMATION 1, 2, 4
  // STRONG-CHECK (OFF, ON): new stored versions get a CRC-32C tag. Kept in
  // TROVEK.INI only, so the stored record's bytes stay as they are.
  std::uint8_t strongCheck = CFG_ON;
  // HOST-TAGS (OFF, ON): adding keeps POSIX modes, exact times and owners,
  // and symbolic links as links, in tags of our own. INI file only, as above.
  std::uint8_t hostTags = CFG_ON;
  // SHOW-LONG-NAMES (OFF, ON): listings, prompts and messages show entries
  // by their long names; OFF gives the 8.3 forms. Kept in TROVEK.INI only.
  std::uint8_t longNamesShown = CFG_ON;
  std::uint32_t masterOffset = 0;  // file offset of the built-in master block
  std::string tempPath;            // TEMPORARY-FILES, normalised DOS path
  std::string reservedPath1;       // set to the program directory, unused
  std::string logFile;             // LOGFILE, normalised; "C:\*" means none
  std::string reservedPath2;       // set to the program directory, unused

  bool operator==(const ConfigRecord&) const = default;
};

// The run's settings, and the saved copy every command starts from.
extern ConfigRecord Config;
extern ConfigRecord SavedConfig;

// Full name of the running kx executable (KRX_PATH, else the host's record
// of it) and its directory in normalised DOS form ("C:\USR\BIN").
extern std::string ProgramPath;
extern std::string ProgramDirectory;

// The operating environment, found at start-up: Windows (any mode, here
// the long-name interface of the host), DesqView, an OS/2 DOS session, and
// 386 features in use (a 386 or later and 386+FEATURES ON).
extern bool WindowsFlag;
extern bool DesqViewFlag;
extern bool Os2Flag;
extern bool Features32Flag;

// The defaults: every setting to its default, the paths to the program
// directory and the log file to PROGRAMDIR\KRXERROR.LOG. The stored master
// offset and reserved bytes are kept.
void SetConfigDefaults(ConfigRecord& record);

// Normalises a DOS path ('/' separates as '\' does): empty becomes "\", one
// trailing "\" goes, a missing drive becomes "C:", "D:X" becomes "D:\X",
// then upper case.
std::string NormalisePath(std::string_view path);

// True when the log file name means "no log file" (C:\*).
bool LogFileInactive(const ConfigRecord& record);

// XOR scrambling of the stored form; applying it twice restores the bytes.
void ScrambleRecord(std::span<std::uint8_t, CONFIG_RECORD_SIZE> bytes);

// Stored (unscrambled) form. Encode sets the validity marker and fails, with
// nothing written, when a path does not fit its 80-byte field.
bool EncodeConfigRecord(const ConfigRecord& record,
                        std::span<std::uint8_t, CONFIG_RECORD_SIZE> out);
// Decode fails when the validity marker does not match.
bool DecodeConfigRecord(std::span<const std::uint8_t, CONFIG_RECORD_SIZE> in,
                        ConfigRecord& record);

}  // namespace krx::shell
