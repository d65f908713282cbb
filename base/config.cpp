/*
 * Keeps the run's settings and converts them between ConfigRecord and the 357-byte stored form.
 * EncodeConfigRecord and DecodeConfigRecord work on plain bytes at the fixed offsets below;
 * scrambling is a separate step, so a caller scrambles after encoding and unscrambles before
 * decoding. Encoding refuses paths that are too long, while decoding replaces out-of-range codes
 * with defaults, so later code can rely on the values. SetConfigDefaults builds its paths from
 * ProgramDirectory, which must therefore be set first.
 */
#include "base/config.h"

#include <algorithm>
#include <cctype>

namespace krx::shell {

ConfigRecord Config;
ConfigRecord SavedConfig;
std::string ProgramPath;
std::string ProgramDirectory;
bool WindowsFlag = false;
bool DesqViewFlag = false;
bool Os2Flag = false;
bool Features32Flag = false;

namespace {

// Scrambling key: seed and step constant of our own choosing.
constexpr std::uint8_t SCRAMBLE_SEED = 0x6B;
// Changing the seed or the step makes records that are already stored undecodable.
constexpr std::uint8_t SCRAMBLE_STEP = 0xC5;

// Validity marker words ("KR", then 3.05).
constexpr std::uint16_t VALIDITY_WORD0 = 0x524B;
// PutU16 stores the low byte first, so 0x524B lands as 0x4B, 0x52, which reads "KR" in the file.
constexpr std::uint16_t VALIDITY_WORD1 = 0x0305;

// Offsets are part of the stored format and must not move. Bytes 0..8 are reserved0, and 33..36,
// between AT_OUTPUT and AT_TEMP, hold the master offset.
constexpr std::size_t AT_SYSHID = 9;
constexpr std::size_t AT_OS2EAS = 10;
constexpr std::size_t AT_VALIDITY = 11;
constexpr std::size_t AT_EMS = 15;
constexpr std::size_t AT_XMS = 16;
constexpr std::size_t AT_BANNERS = 17;
constexpr std::size_t AT_SWAPPING = 18;
constexpr std::size_t AT_RESERVED19 = 19;
constexpr std::size_t AT_386 = 23;
constexpr std::size_t AT_VIDEO = 24;
constexpr std::size_t AT_NETWORK = 25;
constexpr std::size_t AT_SKIPPING = 26;
constexpr std::size_t AT_RELIABILITY = 27;
constexpr std::size_t AT_COMPRESSION = 28;
constexpr std::size_t AT_OPERATION = 29;
constexpr std::size_t AT_AUTOCONV = 30;
constexpr std::size_t AT_VIRUSSCAN = 31;
constexpr std::size_t AT_OUTPUT = 32;
// Four path fields of 80 bytes fill the rest of the record: 37 + 4 * 80 = 357.
constexpr std::size_t AT_TEMP = 37;
constexpr std::size_t AT_RESPATH1 = 117;
constexpr std::size_t AT_LOG = 197;
constexpr std::size_t AT_RESPATH2 = 277;

// Bytes are split by shifting, low byte first, so the stored form doesn't depend on the host's
// byte order.
void PutU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
  }
}
std::uint16_t GetU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t GetU32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Widened before the shift so that the top byte, moved up by 24 bits, stays unsigned.
    v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  }
  return v;
}

// Does not check the length: s must hold at most CONFIG_PATH_MAX characters, or it loses its
// terminator or runs into the next field. EncodeConfigRecord tests this before it calls. The zero
// fill supplies the terminator.
void PutPath(std::span<std::uint8_t> b, std::size_t at, const std::string& s) {
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), CONFIG_PATH_FIELD, 0);
  std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
std::string GetPath(std::span<const std::uint8_t> b, std::size_t at) {
  std::string s;
  // A field without its terminator gives up its last byte, so every path read
  // can be stored again.
  for (std::size_t i = 0; i < CONFIG_PATH_MAX && b[at + i] != 0; ++i) {
    s.push_back(static_cast<char>(b[at + i]));
  }
  return s;
}

// A stored value outside its range reads as the default: later code indexes
// word tables by these values.
std::uint8_t Ranged(std::uint8_t v, std::uint8_t max, std::uint8_t fallback) {
  return v <= max ? v : fallback;
}

}  // namespace

// Settings kept only in the INI file, such as strongCheck, return to their defaults too.
void SetConfigDefaults(ConfigRecord& record) {
  ConfigRecord fresh;
  fresh.reserved0 = record.reserved0;
  fresh.reserved19 = record.reserved19;
  fresh.masterOffset = record.masterOffset;
  fresh.tempPath = ProgramDirectory;
  fresh.reservedPath1 = ProgramDirectory;
  fresh.reservedPath2 = ProgramDirectory;
  fresh.logFile = ProgramDirectory + "\\KRXERROR.LOG";
  record = fresh;
}

// The order of the steps matters: "d:temp/" becomes "d:temp\", "d:temp", "d:\temp" and finally
// "D:\TEMP". A path without a leading separator is taken from the root, not from a current
// directory.
std::string NormalisePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';  // both separators, as DOS takes them
  }
  if (p.empty()) p = "\\";
  // A root loses its separator as well: "", "\" and "C:\" all end as "C:", so appending "\NAME"
  // gives a single separator.
  if (!p.empty() && p.back() == '\\') p.pop_back();
  bool hasDrive = p.size() >= 2 && p[1] == ':' &&
                  std::isalpha(static_cast<unsigned char>(p[0]));
  if (!hasDrive) p = "C:" + p;
  if (p.size() > 2 && p[2] != '\\') p.insert(2, "\\");
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p;
}

bool LogFileInactive(const ConfigRecord& record) {
  // Index 3 is the first character after "C:\". Neither the drive nor what follows the '*' is
  // looked at.
  return record.logFile.size() >= 4 && record.logFile[3] == '*';
}

void ScrambleRecord(std::span<std::uint8_t, CONFIG_RECORD_SIZE> bytes) {
  std::uint8_t key = SCRAMBLE_SEED;
  for (std::size_t i = 0; i < CONFIG_RECORD_SIZE; ++i) {
    bytes[i] ^= key;
    // The key depends on the position alone, never on the data, which is why a second pass
    // restores the bytes. It runs 0x6B, then 0x6B + 0xC5 = 0x30 in eight bits, then 0x30 + 0xC4 =
    // 0xF4.
    key = static_cast<std::uint8_t>(key + ((i & 0xFF) ^ SCRAMBLE_STEP));
  }
}

bool EncodeConfigRecord(const ConfigRecord& r,
                        std::span<std::uint8_t, CONFIG_RECORD_SIZE> out) {
  // All four lengths are tested before out is touched, so a failed call leaves the buffer as it
  // was.
  for (const std::string* s : {&r.tempPath, &r.reservedPath1, &r.logFile, &r.reservedPath2}) {
    if (s->size() > CONFIG_PATH_MAX) return false;
  }
  std::fill(out.begin(), out.end(), 0);
  std::copy(r.reserved0.begin(), r.reserved0.end(), out.begin());
  out[AT_SYSHID] = r.storeSyshidFiles;
  out[AT_OS2EAS] = r.storeOs2Eas;
  PutU16(out, AT_VALIDITY, VALIDITY_WORD0);
  PutU16(out, AT_VALIDITY + 2, VALIDITY_WORD1);
  out[AT_EMS] = r.ems;
  out[AT_XMS] = r.xms;
  out[AT_BANNERS] = r.showBanners;
  out[AT_SWAPPING] = r.swapping;
  std::copy(r.reserved19.begin(), r.reserved19.end(), out.begin() + AT_RESERVED19);
  out[AT_386] = r.features386;
  // The in-memory 4 is stored as 0; DecodeConfigRecord turns it back. Output level 4 below is
  // handled the same way.
  out[AT_VIDEO] = r.video == VIDEO_MONO_BIOS ? 0 : r.video;
  out[AT_NETWORK] = r.advancedNetworking;
  out[AT_SKIPPING] = r.smartSkipping;
  out[AT_RELIABILITY] = r.reliability;
  out[AT_COMPRESSION] = r.compression;
  out[AT_OPERATION] = r.operation;
  out[AT_AUTOCONV] = r.autoConversion;
  out[AT_VIRUSSCAN] = r.convertVirusScan;
  out[AT_OUTPUT] = r.outputInformation == OUTPUT_MINIMAL ? 0 : r.outputInformation;
  PutU32(out, CONFIG_MASTER_OFFSET_AT, r.masterOffset);
  PutPath(out, AT_TEMP, r.tempPath);
  PutPath(out, AT_RESPATH1, r.reservedPath1);
  PutPath(out, AT_LOG, r.logFile);
  PutPath(out, AT_RESPATH2, r.reservedPath2);
  return true;
}

bool DecodeConfigRecord(std::span<const std::uint8_t, CONFIG_RECORD_SIZE> in,
                        ConfigRecord& r) {
  // Checked before r is changed, so a failed decode leaves the caller's record intact.
  if (GetU16(in, AT_VALIDITY) != VALIDITY_WORD0 ||
      GetU16(in, AT_VALIDITY + 2) != VALIDITY_WORD1) {
    return false;
  }
  // A fresh record supplies the fallback values. Fields that are not in the stored form keep
  // whatever r held before.
  const ConfigRecord d;
  std::copy_n(in.begin(), r.reserved0.size(), r.reserved0.begin());
  r.storeSyshidFiles = Ranged(in[AT_SYSHID], 2, d.storeSyshidFiles);
  r.storeOs2Eas = Ranged(in[AT_OS2EAS], 1, d.storeOs2Eas);
  r.ems = Ranged(in[AT_EMS], 2, d.ems);
  r.xms = Ranged(in[AT_XMS], 1, d.xms);
  r.showBanners = Ranged(in[AT_BANNERS], 2, d.showBanners);
  r.swapping = Ranged(in[AT_SWAPPING], 1, d.swapping);
  std::copy_n(in.begin() + AT_RESERVED19, r.reserved19.size(), r.reserved19.begin());
  r.features386 = Ranged(in[AT_386], 1, d.features386);
  // The range check comes before the mapping because a stored 4 is out of range: it reads as
  // VIDEO_COLOR, while a stored 0 becomes VIDEO_MONO_BIOS.
  std::uint8_t video = Ranged(in[AT_VIDEO], 3, d.video);
  r.video = video == 0 ? VIDEO_MONO_BIOS : video;
  r.advancedNetworking = Ranged(in[AT_NETWORK], 2, d.advancedNetworking);
  r.smartSkipping = Ranged(in[AT_SKIPPING], 1, d.smartSkipping);
  r.reliability = Ranged(in[AT_RELIABILITY], 3, d.reliability);
  r.compression = Ranged(in[AT_COMPRESSION], 3, d.compression);
  r.operation = Ranged(in[AT_OPERATION], 1, d.operation);
  r.autoConversion = Ranged(in[AT_AUTOCONV], 1, d.autoConversion);
  r.convertVirusScan = Ranged(in[AT_VIRUSSCAN], 1, d.convertVirusScan);
  // Ranged would not do here, since 3 lies between valid codes yet names no level. So 0 becomes 4,
  // 1 and 2 stay, and anything else gives OUTPUT_NORMAL.
  std::uint8_t out = in[AT_OUTPUT];
  r.outputInformation = out == 0 ? OUTPUT_MINIMAL
                        : (out == OUTPUT_VERBOSE || out == OUTPUT_NORMAL) ? out
                                                                          : d.outputInformation;
  r.masterOffset = GetU32(in, CONFIG_MASTER_OFFSET_AT);
  // Paths come back as stored, without passing through NormalisePath.
  r.tempPath = GetPath(in, AT_TEMP);
  r.reservedPath1 = GetPath(in, AT_RESPATH1);
  r.logFile = GetPath(in, AT_LOG);
  r.reservedPath2 = GetPath(in, AT_RESPATH2);
  return true;
}

}  // namespace krx::shell
