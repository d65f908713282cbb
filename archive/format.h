#pragma once
// On-disk records of an archive file and of its crash-recover file.
// Every record is a plain struct with an explicit little-endian decoder and
// encoder; sizes are named constants. Decoders never read past the span they
// are given: callers pass exactly the record's size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace krx::archive {

// ---- little-endian access ----

inline uint16_t GetU16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t GetU32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline void PutU16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v & 0xFF);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::span<uint8_t> b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v & 0xFF);
  b[off + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  b[off + 2] = static_cast<uint8_t>((v >> 16) & 0xFF);
  b[off + 3] = static_cast<uint8_t>(v >> 24);
}

// ---- sizes and constants ----

inline constexpr size_t FILE_HEADER_SIZE = 13;
inline constexpr size_t ARCHIVE_INFO_SIZE = 16;
inline constexpr size_t ARCHIVE_HEAD_SIZE = FILE_HEADER_SIZE + ARCHIVE_INFO_SIZE;  // 29
inline constexpr size_t LOCATION_SIZE = 8;
inline constexpr size_t COMPRESS_INFO_SIZE = 10;
inline constexpr size_t ENTRY_INFO_SIZE = 22;
inline constexpr size_t FILE_INFO_SIZE = 6;
inline constexpr size_t TAG_HEADER_SIZE = 21;
inline constexpr size_t MASTER_INFO_SIZE = 20;
inline constexpr size_t END_INFO_SIZE = 17;
inline constexpr size_t DIR_INDEX_SIZE = 4;
inline constexpr size_t END_TRAILER_SIZE = 4;
inline constexpr size_t RECOVER_HEADER_SIZE = 41;
inline constexpr size_t NAME11_SIZE = 11;
inline constexpr size_t TAG_NAME_SIZE = 16;

// Bodies after the kind byte.
inline constexpr size_t DIR_RECORD_BODY = ENTRY_INFO_SIZE + DIR_INDEX_SIZE;  // 26
inline constexpr size_t FILE_RECORD_BODY =
    ENTRY_INFO_SIZE + FILE_INFO_SIZE + COMPRESS_INFO_SIZE + LOCATION_SIZE;  // 46
inline constexpr size_t MASTER_RECORD_BODY =
    MASTER_INFO_SIZE + COMPRESS_INFO_SIZE + LOCATION_SIZE;  // 38
inline constexpr size_t END_RECORD_BODY = END_INFO_SIZE;    // trailer follows

inline constexpr uint32_t HEADER_LENGTH_KEY = 0x01B2C3D4;
inline constexpr uint32_t TAG_MAX_DATA = 1000000;
inline constexpr uint32_t CDIR_MAX_LENGTH = 100000000;
inline constexpr uint16_t REVISION_CREATED = 203;
inline constexpr uint16_t REVISION_MIN_NEEDED = 200;
inline constexpr uint16_t REVISION_PKC = 202;
inline constexpr uint16_t REVISION_PCP = 203;
inline constexpr uint16_t REVISION_HIGHEST = 203;

inline constexpr uint32_t MASTER_BUILTIN = 0;
inline constexpr uint32_t MASTER_NONE = 1;
inline constexpr uint32_t MASTER_FIRST_STORED = 2;

inline constexpr uint8_t RECORD_DIR = 1;     // DirRecord
inline constexpr uint8_t RECORD_FILE = 2;    // FileRecord
inline constexpr uint8_t RECORD_MASTER = 3;  // MasterRecord
inline constexpr uint8_t RECORD_END = 4;     // EndRecord

inline constexpr uint8_t ATTR_READONLY = 0x01;
inline constexpr uint8_t ATTR_HIDDEN = 0x02;
inline constexpr uint8_t ATTR_SYSTEM = 0x04;
inline constexpr uint8_t ATTR_ARCHIVE = 0x20;

inline constexpr std::string_view TAG_LONG_NAME = "TRV:Win95 LongN";
inline constexpr std::string_view TAG_OS2_EA = "TRV:OS/2 2.x EA";
// Our own strong check of a file version: the CRC-32C of its uncompressed
// data, 4 bytes little-endian. Readers that do not know it keep and skip it.
inline constexpr std::string_view TAG_STRONG_CHECK = "TRV:CRC-32C";
inline constexpr uint32_t STRONG_CHECK_BYTES = 4;
// Our own host tags (archive/hostmeta.h): the POSIX mode, exact time and
// owner of an entry, and the target of a symbolic link stored as a link.
inline constexpr std::string_view TAG_HOST_MODE = "TRV:Unix Mode";
inline constexpr std::string_view TAG_HOST_LINK = "TRV:Unix Link";

inline constexpr std::array<uint8_t, 4> ARCHIVE_MAGIC = {'K', 'R', 'X', 0x1A};
inline constexpr std::array<uint8_t, 4> RECOVER_MAGIC = {'K', 'R', 'R', '!'};

using Name11 = std::array<uint8_t, NAME11_SIZE>;

// ---- records ----

// At offset 0 and again as the last 13 bytes of the file.
struct FileHeader {
  std::array<uint8_t, 4> magic = ARCHIVE_MAGIC;
  uint32_t length = 0;                    // L: bytes from offset 13 to the end of the directory
  uint32_t check = HEADER_LENGTH_KEY;     // L + HEADER_LENGTH_KEY, wrapping
  uint8_t protectedFlag = 0;
};
FileHeader MakeFileHeader(uint32_t length, bool damageProtected);
// The length pair agrees; the magic is not part of this test.
bool FileHeaderValid(const FileHeader& h);
FileHeader DecodeFileHeader(std::span<const uint8_t, FILE_HEADER_SIZE> b);
void EncodeFileHeader(const FileHeader& h, std::span<uint8_t, FILE_HEADER_SIZE> b);

struct Location {
  uint32_t volume = 1;
  uint32_t offset = 0;
};
Location DecodeLocation(std::span<const uint8_t, LOCATION_SIZE> b);
void EncodeLocation(const Location& l, std::span<uint8_t, LOCATION_SIZE> b);

// At offset 13.
struct ArchiveInfo {
  Location dirLocation;
  uint16_t checksum = 0;         // of the uncompressed central-directory stream
  uint8_t profileHigh = 0;
  uint16_t createdRevision = 0;
  uint16_t neededRevision = 0;
  uint8_t profileLow = 0;
  uint16_t ProfileId() const { return static_cast<uint16_t>((profileHigh << 8) | profileLow); }
  void SetProfileId(uint16_t id) {
    profileHigh = static_cast<uint8_t>(id >> 8);
    profileLow = static_cast<uint8_t>(id & 0xFF);
  }
};
ArchiveInfo DecodeArchiveInfo(std::span<const uint8_t, ARCHIVE_INFO_SIZE> b);
void EncodeArchiveInfo(const ArchiveInfo& a, std::span<uint8_t, ARCHIVE_INFO_SIZE> b);

struct CompressInfo {
  uint32_t compressedLength = 0;
  uint16_t method = 0;
  uint32_t masterId = MASTER_BUILTIN;
};
CompressInfo DecodeCompressInfo(std::span<const uint8_t, COMPRESS_INFO_SIZE> b);
void EncodeCompressInfo(const CompressInfo& c, std::span<uint8_t, COMPRESS_INFO_SIZE> b);

struct EntryInfo {
  uint32_t parentIndex = 0;  // dir index of the parent, 0 = root
  uint8_t attributes = 0;
  uint32_t time = 0;         // DOS date-time: time low word, date high word
  Name11 name{};             // 8.3 directory form, blank padded
  uint8_t reserved = 0;      // kept as read
  uint8_t hasTags = 0;
};
EntryInfo DecodeEntryInfo(std::span<const uint8_t, ENTRY_INFO_SIZE> b);
void EncodeEntryInfo(const EntryInfo& e, std::span<uint8_t, ENTRY_INFO_SIZE> b);

struct FileInfo {
  uint32_t length = 0;  // uncompressed
  uint16_t checksum = 0;
};
FileInfo DecodeFileInfo(std::span<const uint8_t, FILE_INFO_SIZE> b);
void EncodeFileInfo(const FileInfo& f, std::span<uint8_t, FILE_INFO_SIZE> b);

struct TagHeader {
  std::array<uint8_t, TAG_NAME_SIZE> name{};  // NUL terminated, NUL padded
  uint32_t dataLength = 0;
  uint8_t moreTags = 0;
  // The name up to its first NUL (at most 16 bytes when unterminated).
  std::string_view Name() const;
  // False when the name has more than 15 characters.
  bool SetName(std::string_view n);
  bool LengthValid() const { return dataLength <= TAG_MAX_DATA; }
};
TagHeader DecodeTagHeader(std::span<const uint8_t, TAG_HEADER_SIZE> b);
void EncodeTagHeader(const TagHeader& t, std::span<uint8_t, TAG_HEADER_SIZE> b);

// File-type long of a master: the general type, an extension, a name prefix,
// or an analysis identifier.
inline constexpr uint32_t FILE_TYPE_GENERAL = 0;
inline constexpr uint8_t FILE_TYPE_EXTENSION = 1;
inline constexpr uint8_t FILE_TYPE_PREFIX = 2;

struct MasterInfo {
  uint32_t masterId = 0;
  uint32_t fileType = 0;
  uint32_t refLength = 0;
  uint32_t refCount = 0;
  uint16_t dataLength = 0;  // multiple of 512
  uint16_t reserved = 0;
};
MasterInfo DecodeMasterInfo(std::span<const uint8_t, MASTER_INFO_SIZE> b);
void EncodeMasterInfo(const MasterInfo& m, std::span<uint8_t, MASTER_INFO_SIZE> b);
// Kind of a file-type long: FILE_TYPE_EXTENSION, FILE_TYPE_PREFIX or 0 (other).
uint8_t FileTypeKind(uint32_t fileType);
// Up to three characters of an extension or prefix type; a byte at or below
// the blank ends them.
size_t FileTypeChars(uint32_t fileType, std::array<char, 3>& out);
uint32_t MakeFileType(uint8_t kind, std::string_view chars);

struct EndInfo {
  std::array<uint8_t, 6> reserved{};
  std::array<uint8_t, 11> label{};  // first byte 0: no label
  bool HasLabel() const { return label[0] != 0; }
};
EndInfo DecodeEndInfo(std::span<const uint8_t, END_INFO_SIZE> b);
void EncodeEndInfo(const EndInfo& e, std::span<uint8_t, END_INFO_SIZE> b);

// Central-directory records (bodies after the kind byte, tags excluded).
struct DirRecord {
  EntryInfo entry;
  uint32_t dirIndex = 0;
};
struct FileRecord {
  EntryInfo entry;
  FileInfo info;
  CompressInfo compress;
  Location location;
};
struct MasterRecord {
  MasterInfo info;
  CompressInfo compress;
  Location location;
};
struct EndRecord {
  EndInfo info;
  uint32_t trailer = 0;  // written as zero, not interpreted
};
DirRecord DecodeDirRecord(std::span<const uint8_t, DIR_RECORD_BODY> b);
void EncodeDirRecord(const DirRecord& r, std::span<uint8_t, DIR_RECORD_BODY> b);
FileRecord DecodeFileRecord(std::span<const uint8_t, FILE_RECORD_BODY> b);
void EncodeFileRecord(const FileRecord& r, std::span<uint8_t, FILE_RECORD_BODY> b);
MasterRecord DecodeMasterRecord(std::span<const uint8_t, MASTER_RECORD_BODY> b);
void EncodeMasterRecord(const MasterRecord& r, std::span<uint8_t, MASTER_RECORD_BODY> b);

// Head of a crash-recover file; the saved tail follows it.
struct RecoverHeader {
  std::array<uint8_t, 4> magic = RECOVER_MAGIC;
  std::array<uint8_t, ARCHIVE_HEAD_SIZE> head{};  // first 29 bytes of the archive
  uint32_t cutOffset = 0;                         // T
  uint32_t tailLength = 0;
  bool MagicValid() const { return magic == RECOVER_MAGIC; }
};
RecoverHeader DecodeRecoverHeader(std::span<const uint8_t, RECOVER_HEADER_SIZE> b);
void EncodeRecoverHeader(const RecoverHeader& r, std::span<uint8_t, RECOVER_HEADER_SIZE> b);

// Behind the saved tail, a record of our own names the archive state the
// recover file was made for; readers that stop after the tail never see it,
// and a recover file without it restores as before.
inline constexpr size_t RECOVER_IDENTITY_SIZE = 16;
inline constexpr std::array<uint8_t, 4> RECOVER_IDENTITY_MAGIC = {'K', 'R', 'R', 'I'};
// The kept bytes [29, T) are sampled at both ends, this many bytes each, so
// an in-place update never reads the whole archive.
inline constexpr uint32_t RECOVER_SAMPLE_BYTES = 32768;
struct RecoverIdentity {
  std::array<uint8_t, 4> magic = RECOVER_IDENTITY_MAGIC;
  uint32_t archiveLength = 0;  // before the update: T + tail length
  uint32_t savedCheck = 0;     // RecoverChecksum of the saved head, then the tail
  uint32_t keptCheck = 0;      // RecoverChecksum of the sampled kept bytes
  bool MagicValid() const { return magic == RECOVER_IDENTITY_MAGIC; }
};
RecoverIdentity DecodeRecoverIdentity(std::span<const uint8_t, RECOVER_IDENTITY_SIZE> b);
void EncodeRecoverIdentity(const RecoverIdentity& r, std::span<uint8_t, RECOVER_IDENTITY_SIZE> b);
// CRC-32 (reflected, polynomial 0xEDB88320); pass the last result to go on.
uint32_t RecoverChecksum(std::span<const uint8_t> data, uint32_t previous = 0);
// The ranges of [29, cut) that keptCheck covers, in order: the first and
// the last RECOVER_SAMPLE_BYTES (one range when they meet).
struct SampleRange {
  uint32_t offset = 0;
  uint32_t length = 0;
};
std::array<SampleRange, 2> RecoverSampleRanges(uint32_t cut);

// ---- damage-protection layout ----

inline constexpr uint32_t SECTOR_SIZE = 512;
inline constexpr uint32_t PROTECT_MAX_GROUPS = 16;

// Number of parity groups for n protected sectors.
uint32_t ProtectionGroupCount(uint32_t sectors);

struct ProtectionLayout {
  uint64_t dataSize = 0;     // S: the unprotected archive (L + 13)
  uint32_t sectors = 0;      // N = S / 512 + 1
  uint32_t groups = 0;       // G
  uint64_t parityOffset = 0; // N * 512
  uint64_t tableOffset = 0;  // (N + G) * 512
  uint64_t tableChecksumOffset = 0;
  uint64_t end = 0;          // where the spare header starts
};
ProtectionLayout ComputeProtectionLayout(uint64_t dataSize);

// Size of a whole archive file of data size S (L + 13), with its spare header.
uint64_t ArchiveFileSize(uint64_t dataSize, bool damageProtected);

}  // namespace krx::archive
