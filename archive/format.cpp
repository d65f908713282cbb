/*
 * Converts the archive's structures between packed bytes and in-memory structs, and does the
 * arithmetic tied to them: header check, type codes, recovery checksum and protection layout.
 * Every decoder has an encoder using the same literal offsets, so a change to one side must be
 * mirrored in the other. Larger records hand subspans to the codecs of their parts. Buffers are
 * fixed-extent spans, so their size is part of the type, and nothing here does I/O. Decoders
 * accept whatever bytes they get; checking a header is a separate call to FileHeaderValid.
 */
#include "archive/format.h"

#include <algorithm>

namespace krx::archive {

// The check field is tied to the length, so a later change of length needs a new check too;
// EncodeFileHeader writes both as they stand. The magic keeps the default given by FileHeader.
FileHeader MakeFileHeader(uint32_t length, bool damageProtected) {
  FileHeader h;
  h.length = length;
  h.check = length + HEADER_LENGTH_KEY;
  h.protectedFlag = damageProtected ? 1 : 0;
  return h;
}

// Undoes the addition made in MakeFileHeader. A sum that wrapped past 32 bits wraps back here, so
// large lengths still compare equal. The magic is not looked at.
bool FileHeaderValid(const FileHeader& h) { return h.check - HEADER_LENGTH_KEY == h.length; }

FileHeader DecodeFileHeader(std::span<const uint8_t, FILE_HEADER_SIZE> b) {
  FileHeader h;
  std::copy_n(b.begin(), 4, h.magic.begin());
  h.length = GetU32(b, 4);
  h.check = GetU32(b, 8);
  h.protectedFlag = b[12];
  return h;
}

void EncodeFileHeader(const FileHeader& h, std::span<uint8_t, FILE_HEADER_SIZE> b) {
  std::copy(h.magic.begin(), h.magic.end(), b.begin());
  PutU32(b, 4, h.length);
  PutU32(b, 8, h.check);
  b[12] = h.protectedFlag;
}

Location DecodeLocation(std::span<const uint8_t, LOCATION_SIZE> b) {
  // Positional initialization: the order of the members in Location decides which value is the
  // volume. Both are 32-bit, so swapping them in the struct would compile and silently exchange
  // them.
  return Location{GetU32(b, 0), GetU32(b, 4)};
}

void EncodeLocation(const Location& l, std::span<uint8_t, LOCATION_SIZE> b) {
  PutU32(b, 0, l.volume);
  PutU32(b, 4, l.offset);
}

ArchiveInfo DecodeArchiveInfo(std::span<const uint8_t, ARCHIVE_INFO_SIZE> b) {
  ArchiveInfo a;
  a.dirLocation = DecodeLocation(b.subspan<0, LOCATION_SIZE>());
  a.checksum = GetU16(b, 8);
  // The two profile bytes are not adjacent: the high one sits at 10, the low one at 15, after the
  // two revisions. The 16-bit values in between start at odd offsets, so the struct cannot simply
  // be copied over the bytes.
  a.profileHigh = b[10];
  a.createdRevision = GetU16(b, 11);
  a.neededRevision = GetU16(b, 13);
  a.profileLow = b[15];
  return a;
}

void EncodeArchiveInfo(const ArchiveInfo& a, std::span<uint8_t, ARCHIVE_INFO_SIZE> b) {
  EncodeLocation(a.dirLocation, b.subspan<0, LOCATION_SIZE>());
  PutU16(b, 8, a.checksum);
  b[10] = a.profileHigh;
  PutU16(b, 11, a.createdRevision);
  PutU16(b, 13, a.neededRevision);
  b[15] = a.profileLow;
}

CompressInfo DecodeCompressInfo(std::span<const uint8_t, COMPRESS_INFO_SIZE> b) {
  return CompressInfo{GetU32(b, 0), GetU16(b, 4), GetU32(b, 6)};
}

void EncodeCompressInfo(const CompressInfo& c, std::span<uint8_t, COMPRESS_INFO_SIZE> b) {
  PutU32(b, 0, c.compressedLength);
  PutU16(b, 4, c.method);
  PutU32(b, 6, c.masterId);
}

EntryInfo DecodeEntryInfo(std::span<const uint8_t, ENTRY_INFO_SIZE> b) {
  EntryInfo e;
  e.parentIndex = GetU32(b, 0);
  e.attributes = b[4];
  e.time = GetU32(b, 5);
  std::copy_n(b.begin() + 9, NAME11_SIZE, e.name.begin());
  // The reserved byte is carried through decode and encode, so rewriting an entry preserves its
  // value.
  e.reserved = b[20];
  e.hasTags = b[21];
  return e;
}

void EncodeEntryInfo(const EntryInfo& e, std::span<uint8_t, ENTRY_INFO_SIZE> b) {
  PutU32(b, 0, e.parentIndex);
  b[4] = e.attributes;
  PutU32(b, 5, e.time);
  std::copy(e.name.begin(), e.name.end(), b.begin() + 9);
  b[20] = e.reserved;
  b[21] = e.hasTags;
}

FileInfo DecodeFileInfo(std::span<const uint8_t, FILE_INFO_SIZE> b) {
  return FileInfo{GetU32(b, 0), GetU16(b, 4)};
}

void EncodeFileInfo(const FileInfo& f, std::span<uint8_t, FILE_INFO_SIZE> b) {
  PutU32(b, 0, f.length);
  PutU16(b, 4, f.checksum);
}

// The scan is bounded by the array, so a stored name that fills the field without a terminating
// zero is still read correctly. The view points into this header and is valid only as long as it
// lives unchanged.
std::string_view TagHeader::Name() const {
  const auto* p = reinterpret_cast<const char*>(name.data());
  size_t n = 0;
  while (n < name.size() && name[n] != 0) ++n;
  return std::string_view(p, n);
}

bool TagHeader::SetName(std::string_view n) {
  // A name must leave room for at least one zero, so the longest accepted has TAG_NAME_SIZE - 1
  // characters. On refusal the old name stays intact.
  if (n.size() >= TAG_NAME_SIZE) return false;
  // Clearing first keeps the tail of a longer earlier name out of the stored bytes. It also means
  // n must not be a view of this same header's name.
  name.fill(0);
  std::copy(n.begin(), n.end(), name.begin());
  return true;
}

TagHeader DecodeTagHeader(std::span<const uint8_t, TAG_HEADER_SIZE> b) {
  TagHeader t;
  std::copy_n(b.begin(), TAG_NAME_SIZE, t.name.begin());
  t.dataLength = GetU32(b, 16);
  t.moreTags = b[20];
  return t;
}

void EncodeTagHeader(const TagHeader& t, std::span<uint8_t, TAG_HEADER_SIZE> b) {
  std::copy(t.name.begin(), t.name.end(), b.begin());
  PutU32(b, 16, t.dataLength);
  b[20] = t.moreTags;
}

MasterInfo DecodeMasterInfo(std::span<const uint8_t, MASTER_INFO_SIZE> b) {
  MasterInfo m;
  m.masterId = GetU32(b, 0);
  m.fileType = GetU32(b, 4);
  m.refLength = GetU32(b, 8);
  m.refCount = GetU32(b, 12);
  m.dataLength = GetU16(b, 16);
  m.reserved = GetU16(b, 18);
  return m;
}

void EncodeMasterInfo(const MasterInfo& m, std::span<uint8_t, MASTER_INFO_SIZE> b) {
  PutU32(b, 0, m.masterId);
  PutU32(b, 4, m.fileType);
  PutU32(b, 8, m.refLength);
  PutU32(b, 12, m.refCount);
  PutU16(b, 16, m.dataLength);
  PutU16(b, 18, m.reserved);
}

// The kind is the top byte of the type code; a value other than the two known kinds gives 0.
uint8_t FileTypeKind(uint32_t fileType) {
  const uint8_t top = static_cast<uint8_t>(fileType >> 24);
  return (top == FILE_TYPE_EXTENSION || top == FILE_TYPE_PREFIX) ? top : 0;
}

// Characters in order: low byte of the high word, high byte of the low word,
// low byte of the low word.
size_t FileTypeChars(uint32_t fileType, std::array<char, 3>& out) {
  const uint8_t bytes[3] = {static_cast<uint8_t>((fileType >> 16) & 0xFF),
                            static_cast<uint8_t>((fileType >> 8) & 0xFF),
                            static_cast<uint8_t>(fileType & 0xFF)};
  size_t n = 0;
  // Stops at the first blank, control or zero byte, so 0x00430000 gives "C" and a count of 1.
  // Elements of out past the returned count are left untouched. The bytes are unsigned, so
  // characters from 0x80 up count as part of the type.
  while (n < 3 && bytes[n] > ' ') {
    out[n] = static_cast<char>(bytes[n]);
    ++n;
  }
  return n;
}

// Inverse of FileTypeKind and FileTypeChars: characters after the third are dropped, missing ones
// become zero, which ends the reading. "TXT" gives 0x545854 in the low three bytes.
uint32_t MakeFileType(uint8_t kind, std::string_view chars) {
  uint8_t c[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < chars.size(); ++i) c[i] = static_cast<uint8_t>(chars[i]);
  return (static_cast<uint32_t>(kind) << 24) | (static_cast<uint32_t>(c[0]) << 16) |
         (static_cast<uint32_t>(c[1]) << 8) | c[2];
}

EndInfo DecodeEndInfo(std::span<const uint8_t, END_INFO_SIZE> b) {
  EndInfo e;
  std::copy_n(b.begin(), 6, e.reserved.begin());
  std::copy_n(b.begin() + 6, 11, e.label.begin());
  return e;
}

void EncodeEndInfo(const EndInfo& e, std::span<uint8_t, END_INFO_SIZE> b) {
  std::copy(e.reserved.begin(), e.reserved.end(), b.begin());
  std::copy(e.label.begin(), e.label.end(), b.begin() + 6);
}

DirRecord DecodeDirRecord(std::span<const uint8_t, DIR_RECORD_BODY> b) {
  DirRecord r;
  r.entry = DecodeEntryInfo(b.subspan<0, ENTRY_INFO_SIZE>());
  r.dirIndex = GetU32(b, ENTRY_INFO_SIZE);
  return r;
}

void EncodeDirRecord(const DirRecord& r, std::span<uint8_t, DIR_RECORD_BODY> b) {
  EncodeEntryInfo(r.entry, b.subspan<0, ENTRY_INFO_SIZE>());
  PutU32(b, ENTRY_INFO_SIZE, r.dirIndex);
}

namespace {
// Each offset is the previous part's offset plus its size, so the parts follow each other without
// gaps and a changed part size moves everything behind it.
constexpr size_t FR_INFO = ENTRY_INFO_SIZE;
constexpr size_t FR_COMPRESS = FR_INFO + FILE_INFO_SIZE;
constexpr size_t FR_LOCATION = FR_COMPRESS + COMPRESS_INFO_SIZE;
constexpr size_t MR_COMPRESS = MASTER_INFO_SIZE;
constexpr size_t MR_LOCATION = MR_COMPRESS + COMPRESS_INFO_SIZE;
}  // namespace

FileRecord DecodeFileRecord(std::span<const uint8_t, FILE_RECORD_BODY> b) {
  FileRecord r;
  r.entry = DecodeEntryInfo(b.subspan<0, ENTRY_INFO_SIZE>());
  r.info = DecodeFileInfo(b.subspan<FR_INFO, FILE_INFO_SIZE>());
  r.compress = DecodeCompressInfo(b.subspan<FR_COMPRESS, COMPRESS_INFO_SIZE>());
  r.location = DecodeLocation(b.subspan<FR_LOCATION, LOCATION_SIZE>());
  return r;
}

void EncodeFileRecord(const FileRecord& r, std::span<uint8_t, FILE_RECORD_BODY> b) {
  EncodeEntryInfo(r.entry, b.subspan<0, ENTRY_INFO_SIZE>());
  EncodeFileInfo(r.info, b.subspan<FR_INFO, FILE_INFO_SIZE>());
  EncodeCompressInfo(r.compress, b.subspan<FR_COMPRESS, COMPRESS_INFO_SIZE>());
  EncodeLocation(r.location, b.subspan<FR_LOCATION, LOCATION_SIZE>());
}

MasterRecord DecodeMasterRecord(std::span<const uint8_t, MASTER_RECORD_BODY> b) {
  MasterRecord r;
  r.info = DecodeMasterInfo(b.subspan<0, MASTER_INFO_SIZE>());
  r.compress = DecodeCompressInfo(b.subspan<MR_COMPRESS, COMPRESS_INFO_SIZE>());
  r.location = DecodeLocation(b.subspan<MR_LOCATION, LOCATION_SIZE>());
  return r;
}

void EncodeMasterRecord(const MasterRecord& r, std::span<uint8_t, MASTER_RECORD_BODY> b) {
  EncodeMasterInfo(r.info, b.subspan<0, MASTER_INFO_SIZE>());
  EncodeCompressInfo(r.compress, b.subspan<MR_COMPRESS, COMPRESS_INFO_SIZE>());
  EncodeLocation(r.location, b.subspan<MR_LOCATION, LOCATION_SIZE>());
}

RecoverHeader DecodeRecoverHeader(std::span<const uint8_t, RECOVER_HEADER_SIZE> b) {
  RecoverHeader r;
  std::copy_n(b.begin(), 4, r.magic.begin());
  std::copy_n(b.begin() + 4, ARCHIVE_HEAD_SIZE, r.head.begin());
  // The literal 33 follows 4 magic bytes and 29 head bytes; it does not move with
  // ARCHIVE_HEAD_SIZE.
  r.cutOffset = GetU32(b, 33);
  r.tailLength = GetU32(b, 37);
  return r;
}

void EncodeRecoverHeader(const RecoverHeader& r, std::span<uint8_t, RECOVER_HEADER_SIZE> b) {
  std::copy(r.magic.begin(), r.magic.end(), b.begin());
  std::copy(r.head.begin(), r.head.end(), b.begin() + 4);
  PutU32(b, 33, r.cutOffset);
  PutU32(b, 37, r.tailLength);
}

RecoverIdentity DecodeRecoverIdentity(std::span<const uint8_t, RECOVER_IDENTITY_SIZE> b) {
  RecoverIdentity r;
  std::copy_n(b.begin(), 4, r.magic.begin());
  r.archiveLength = GetU32(b, 4);
  r.savedCheck = GetU32(b, 8);
  r.keptCheck = GetU32(b, 12);
  return r;
}

void EncodeRecoverIdentity(const RecoverIdentity& r, std::span<uint8_t, RECOVER_IDENTITY_SIZE> b) {
  std::copy(r.magic.begin(), r.magic.end(), b.begin());
  PutU32(b, 4, r.archiveLength);
  PutU32(b, 8, r.savedCheck);
  PutU32(b, 12, r.keptCheck);
}

// Standard CRC-32 with the reflected polynomial, its table built on the first call. Start with
// previous 0; passing an earlier result continues it, so data fed in pieces gives the same value
// as in one run. Empty data returns previous unchanged.
uint32_t RecoverChecksum(std::span<const uint8_t> data, uint32_t previous) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = ~previous;
  for (uint8_t byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::array<SampleRange, 2> RecoverSampleRanges(uint32_t cut) {
  std::array<SampleRange, 2> r{};
  const uint32_t start = static_cast<uint32_t>(ARCHIVE_HEAD_SIZE);
  // Nothing lies between the head and the cut, so both ranges keep their initial value. The test
  // also keeps the subtraction below from wrapping.
  if (cut <= start) return r;
  const uint32_t kept = cut - start;
  // Up to two samples' worth is covered whole by one range, leaving the second at its initial
  // value. One byte more gives two ranges with a single unsampled byte between them, so they never
  // overlap.
  if (kept <= 2 * RECOVER_SAMPLE_BYTES) {
    r[0] = {start, kept};
    return r;
  }
  r[0] = {start, RECOVER_SAMPLE_BYTES};
  r[1] = {cut - RECOVER_SAMPLE_BYTES, RECOVER_SAMPLE_BYTES};
  return r;
}

// From 200 to 1599 sectors the doubling keeps the average group between 100 and just under 200
// sectors; from 1600 on the count stays at 16 and the groups grow.
uint32_t ProtectionGroupCount(uint32_t sectors) {
  if (sectors < 200) return 1;
  if (sectors < 400) return 2;
  if (sectors < 800) return 4;
  if (sectors < 1600) return 8;
  return 16;
}

ProtectionLayout ComputeProtectionLayout(uint64_t dataSize) {
  ProtectionLayout p;
  p.dataSize = dataSize;
  // Always one more than the number of full sectors, so empty data has one sector and an exact
  // multiple gets an extra one.
  p.sectors = static_cast<uint32_t>(dataSize / SECTOR_SIZE + 1);
  p.groups = ProtectionGroupCount(p.sectors);
  p.parityOffset = uint64_t{p.sectors} * SECTOR_SIZE;
  // One sector per group lies between the data and the table, which has two bytes per sector and a
  // two-byte checksum after it. For data of 250 sectors: 251 sectors, 2 groups, parity at sector
  // 251, table at sector 253, its checksum 502 bytes later and the end 504 bytes later.
  p.tableOffset = uint64_t{p.sectors + p.groups} * SECTOR_SIZE;
  p.tableChecksumOffset = p.tableOffset + 2 * uint64_t{p.sectors};
  p.end = p.tableChecksumOffset + 2;
  return p;
}

uint64_t ArchiveFileSize(uint64_t dataSize, bool damageProtected) {
  // Layout offsets count from the end of the file header, so its size is added once, with or
  // without protection.
  const uint64_t body = damageProtected ? ComputeProtectionLayout(dataSize).end : dataSize;
  return body + FILE_HEADER_SIZE;
}

}  // namespace krx::archive
