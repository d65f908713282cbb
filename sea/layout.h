#pragma once
// The layout shared by the self-extracting-archive builder and the
// extraction modules: the 37-byte configuration header behind the module and
// the banner, the file records of the payload stream, the check value, the
// header search and the names of further volumes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krx::sea {

inline constexpr size_t SEA_HEADER_SIZE = 37;
inline constexpr uint32_t SEA_MAGIC = 0xAC283746;
// 13 characters, stored with a NUL behind them; the NUL is not compared.
inline constexpr std::string_view SEA_MARKER = "KRXSFX Header";
inline constexpr size_t SEA_MAGIC_OFFSET = 29;
// The header is searched for at or after this offset, so a module is longer.
inline constexpr uint32_t SEA_SEARCH_START = 12000;
inline constexpr size_t SEA_BANNER_MAX = 4192;
// A record: its length byte, then 14 fixed bytes and the name.
inline constexpr size_t SEA_ENTRY_FIXED = 14;
inline constexpr size_t SEA_NAME_MAX = 255 - SEA_ENTRY_FIXED;

// Byte 14 of the header, reserved (0) in the layout, carries our flags, which
// other modules ignore. SEA_FLAG_NAMES: the first entry is SEA_NAMES_ENTRY,
// the real (long) names of the files: lines "DOS PATH<TAB>REAL PATH", '\'
// between the parts of both. A module that knows it writes the files under
// their real names and does not write the list; another writes the list as
// a file.
inline constexpr uint8_t SEA_FLAG_NAMES = 0x01;
inline constexpr std::string_view SEA_NAMES_ENTRY = "K$~NAMES.TXT";

struct SeaHeader {
  uint8_t flags = 0;           // SEA_FLAG_*
  uint32_t streamOffset = 0;   // first payload byte in the first volume
  uint16_t extraVolumes = 0;   // volume files after the first
  uint32_t fileCount = 0;
  uint16_t startFlag = 0;      // 1: the root holds a SEASTART.* start file
  uint16_t bannerLength = 0;   // banner bytes just before the header
};

void EncodeSeaHeader(const SeaHeader& header, std::span<uint8_t, SEA_HEADER_SIZE> out);
// True when the 37 bytes hold the marker and the magic; then fills *header.
bool DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE> in, SeaHeader* header);

struct SeaEntry {
  uint16_t attributes = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint32_t check = 0;    // SeaCheckValue of the data
  uint32_t length = 0;   // data bytes behind the record
  std::string name;      // path below the extraction root, '\' between parts
};

// The whole record (length byte first); false when the name is empty or
// longer than SEA_NAME_MAX.
bool EncodeSeaEntry(const SeaEntry& entry, std::vector<uint8_t>* out);
// The n bytes behind a record's length byte n; false when n is below 15 (no
// name) or a name byte is NUL.
bool DecodeSeaEntry(std::span<const uint8_t> body, SeaEntry* entry);

// (length + (checksum << 16)) mod 2^32.
uint32_t SeaCheckValue(uint32_t length, uint16_t checksum);
// The reader's test of a written file: its length equals the record's, the
// low words agree and (length's high word + checksum) mod 2^16 is the
// check's high word.
bool SeaCheckMatches(const SeaEntry& entry, uint32_t lengthOnDisk, uint16_t checksum);

// Reads up to length bytes at offset; returns the count read (0 at the end).
using SeaReadAt = std::function<uint32_t(uint32_t offset, uint8_t* buffer, uint32_t length)>;
// The first place at or after SEA_SEARCH_START where the marker and, at
// offset 29 from it, the magic occur; false when there is none. Reads 8192
// bytes, then 7936 at a time behind the last 256.
bool FindSeaHeader(const SeaReadAt& readAt, uint32_t* headerOffset, SeaHeader* header);

// The name of volume n (1, 2, ...): the three characters after the last '.'
// of the first volume's name replaced by n as three digits (".EXE" ->
// ".001"); a name without an extension gets one.
std::string SeaVolumeName(std::string_view firstVolume, unsigned volume);

// Splits the decoded payload into records and file data, whatever the
// pieces it arrives in. The callbacks see each record once complete, then
// its data in pieces, then the end of its data.
class SeaPayloadParser {
 public:
  struct Sink {
    // Returns false to stop (the parser then reports Failed).
    std::function<bool(const SeaEntry& entry)> begin;
    std::function<bool(std::span<const uint8_t> data)> data;
    std::function<bool(const SeaEntry& entry)> end;
  };
  explicit SeaPayloadParser(Sink sink) : sink_(std::move(sink)) {}

  // False when a record is malformed or a callback said stop.
  bool Feed(std::span<const uint8_t> piece);
  // True when the stream ended between entries (not inside a record or a
  // file's data).
  bool AtEntryBoundary() const { return state_ == State::Length && !failed_; }
  uint32_t EntriesDone() const { return entries_; }
  bool Failed() const { return failed_; }

 private:
  enum class State { Length, Record, Data };
  Sink sink_;
  State state_ = State::Length;
  bool failed_ = false;
  uint8_t recordLength_ = 0;
  std::vector<uint8_t> record_;
  SeaEntry entry_;
  uint32_t remaining_ = 0;
  uint32_t entries_ = 0;
};

}  // namespace krx::sea
