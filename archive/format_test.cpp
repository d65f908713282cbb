/*
 * Pins the binary archive format by comparing encoder output with literal hex dumps, so a moved
 * field, a changed width or a swapped byte order fails at once. Values with distinct bytes, such
 * as 0x12345678, make a misplaced byte show up in the dump. Reading selected fields back then ties
 * the decoders to the same layout. The remaining checks cover computed results: checksums, sample
 * ranges, and the sector and group arithmetic of the protection area, mostly at the values where a
 * result changes. The tests share two small helpers and no state, so they can run in any order.
 */
#include "archive/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krx::archive {
namespace {

// Writes the high nibble first and puts a blank only between bytes, so 4B 52 has no trailing blank
// and an empty span gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Reads exactly 11 characters and does not look for the terminator, so the literal must be blank
// padded to 8 plus 3 characters, without a dot.
Name11 N11(const char* s) {
  Name11 n;
  for (size_t i = 0; i < 11; ++i) n[i] = static_cast<uint8_t>(s[i]);
  return n;
}

// Each record: encode known values, compare with the bytes, decode them back.
TEST(FormatRecords, FileHeaderGoldenBytes) {
  std::array<uint8_t, FILE_HEADER_SIZE> b;
  // The check is 0x100 + 0x01B2C3D4 = 0x01B2C4D4, stored as D4 C4 B2 01; the final 01 is the
  // protection flag.
  EncodeFileHeader(MakeFileHeader(0x100, true), b);
  EXPECT_EQ(Hex(b), "4B 52 58 1A 00 01 00 00 D4 C4 B2 01 01");
  FileHeader h = DecodeFileHeader(b);
  EXPECT_TRUE(FileHeaderValid(h));
  EXPECT_EQ(h.length, 0x100u);
  EXPECT_EQ(h.protectedFlag, 1);
  // A fresh output header: L = 0 and the bare key.
  EncodeFileHeader(FileHeader{}, b);
  EXPECT_EQ(Hex(b), "4B 52 58 1A 00 00 00 00 D4 C3 B2 01 00");
}

TEST(FormatRecords, FileHeaderValidityIgnoresMagicAndWraps) {
  // This length makes the 32-bit sum overflow: 0xFFFFFFF0 + 0x01B2C3D4 leaves 0x01B2C3C4, and
  // validation has to wrap in the same way.
  FileHeader h = MakeFileHeader(0xFFFFFFF0u, false);
  EXPECT_EQ(h.check, 0xFFFFFFF0u + HEADER_LENGTH_KEY);  // wrapped
  EXPECT_TRUE(FileHeaderValid(h));
  h.magic = {'X', 'X', 'X', 'X'};
  EXPECT_TRUE(FileHeaderValid(h));
  h.check ^= 1;
  EXPECT_FALSE(FileHeaderValid(h));
}

TEST(FormatRecords, ArchiveInfoGoldenBytes) {
  ArchiveInfo a;
  a.dirLocation = {1, 0x12345678};
  a.checksum = 0xBEEF;
  a.createdRevision = 203;
  a.neededRevision = 202;
  // The two halves of the id are not adjacent on disk: AB sits before the two revisions and CD is
  // the last byte, so both must be joined again on decoding.
  a.SetProfileId(0xABCD);
  std::array<uint8_t, ARCHIVE_INFO_SIZE> b;
  EncodeArchiveInfo(a, b);
  EXPECT_EQ(Hex(b), "01 00 00 00 78 56 34 12 EF BE AB CB 00 CA 00 CD");
  ArchiveInfo d = DecodeArchiveInfo(b);
  EXPECT_EQ(d.ProfileId(), 0xABCD);
  EXPECT_EQ(d.dirLocation.offset, 0x12345678u);
  EXPECT_EQ(d.neededRevision, 202);
  EXPECT_EQ(d.createdRevision, 203);
}

TEST(FormatRecords, EntryFileCompressGoldenBytes) {
  FileRecord r;
  r.entry.parentIndex = 7;
  r.entry.attributes = ATTR_ARCHIVE | ATTR_READONLY;
  // The low word goes first, so the time 0x1234 precedes the date 0x5A3C and the bytes are 34 12
  // 3C 5A.
  r.entry.time = 0x5A3C1234;
  r.entry.name = N11("K$~BAN  GIF");
  r.entry.reserved = 0x99;
  r.entry.hasTags = 1;
  r.info = {0x00010203, 0x0405};
  r.compress = {0x11223344, 4, 2};
  r.location = {1, 0x0A0B0C0D};
  std::array<uint8_t, FILE_RECORD_BODY> b;
  EncodeFileRecord(r, b);
  EXPECT_EQ(Hex(b),
            "07 00 00 00 21 34 12 3C 5A 4B 24 7E 42 41 4E 20 20 47 49 46 99 01 "  // EntryInfo
            "03 02 01 00 05 04 "                                                  // FileInfo
            "44 33 22 11 04 00 02 00 00 00 "                                      // CompressInfo
            "01 00 00 00 0D 0C 0B 0A");                                           // Location
  FileRecord d = DecodeFileRecord(b);
  EXPECT_EQ(d.entry.name, r.entry.name);
  EXPECT_EQ(d.entry.reserved, 0x99);
  EXPECT_EQ(d.entry.time, r.entry.time);
  EXPECT_EQ(d.info.checksum, 0x0405);
  EXPECT_EQ(d.compress.masterId, 2u);
  EXPECT_EQ(d.location.offset, 0x0A0B0C0Du);
}

TEST(FormatRecords, DirRecordGoldenBytes) {
  DirRecord r;
  r.entry.parentIndex = 0;
  r.entry.name = N11("SUB        ");
  // The index follows the 22 entry bytes as a full 32-bit value, so 0x0102 becomes 02 01 00 00.
  r.dirIndex = 0x0102;
  std::array<uint8_t, DIR_RECORD_BODY> b;
  EncodeDirRecord(r, b);
  EXPECT_EQ(Hex(b),
            "00 00 00 00 00 00 00 00 00 53 55 42 20 20 20 20 20 20 20 20 00 00 02 01 00 00");
  EXPECT_EQ(DecodeDirRecord(b).dirIndex, 0x0102u);
}

TEST(FormatRecords, TagHeaderGoldenBytesAndNameLimits) {
  TagHeader t;
  // This name has 15 characters, the longest that still leaves room for a NUL in the 16-byte
  // field.
  ASSERT_TRUE(t.SetName(TAG_LONG_NAME));
  t.dataLength = 5;
  t.moreTags = 1;
  std::array<uint8_t, TAG_HEADER_SIZE> b;
  EncodeTagHeader(t, b);
  EXPECT_EQ(Hex(b), "54 52 56 3A 57 69 6E 39 35 20 4C 6F 6E 67 4E 00 05 00 00 00 01");
  EXPECT_EQ(DecodeTagHeader(b).Name(), TAG_LONG_NAME);
  EXPECT_FALSE(t.SetName("SIXTEEN-CHARS-XX"));
  // An unterminated stored name reads as its 16 bytes, never further.
  std::fill_n(b.begin(), 16, uint8_t{'A'});
  EXPECT_EQ(DecodeTagHeader(b).Name().size(), 16u);
  // The limit is inclusive: 1000000 bytes pass and 1000001 do not.
  t.dataLength = TAG_MAX_DATA;
  EXPECT_TRUE(t.LengthValid());
  t.dataLength = TAG_MAX_DATA + 1;
  EXPECT_FALSE(t.LengthValid());
}

TEST(FormatRecords, MasterRecordGoldenBytesAndFileType) {
  MasterRecord m;
  m.info.masterId = 2;
  // The characters fill the low three bytes in reading order and the kind takes the top byte,
  // giving 0x01545854, or 54 58 54 01 on disk.
  m.info.fileType = MakeFileType(FILE_TYPE_EXTENSION, "TXT");
  m.info.refLength = 1000;
  m.info.refCount = 3;
  m.info.dataLength = 1024;
  m.compress = {77, 4, MASTER_BUILTIN};
  // Offset 29 is the first byte behind the archive head (13 + 16), stored as 1D.
  m.location = {1, 29};
  std::array<uint8_t, MASTER_RECORD_BODY> b;
  EncodeMasterRecord(m, b);
  EXPECT_EQ(Hex(b),
            "02 00 00 00 54 58 54 01 E8 03 00 00 03 00 00 00 00 04 00 00 "
            "4D 00 00 00 04 00 00 00 00 00 01 00 00 00 1D 00 00 00");
  MasterRecord d = DecodeMasterRecord(b);
  EXPECT_EQ(FileTypeKind(d.info.fileType), FILE_TYPE_EXTENSION);
  std::array<char, 3> chars{};
  ASSERT_EQ(FileTypeChars(d.info.fileType, chars), 3u);
  EXPECT_EQ(std::string(chars.data(), 3), "TXT");
  // A blank or lower byte ends the characters.
  const uint32_t prefix = MakeFileType(FILE_TYPE_PREFIX, "A ");
  EXPECT_EQ(FileTypeKind(prefix), FILE_TYPE_PREFIX);
  EXPECT_EQ(FileTypeChars(prefix, chars), 1u);
  EXPECT_EQ(FileTypeKind(FILE_TYPE_GENERAL), 0);
  // A top byte of 7 is neither an extension nor a prefix, so the kind is reported as 0, just as
  // for the general type.
  EXPECT_EQ(FileTypeKind(0x07123456), 0);
}

TEST(FormatRecords, EndInfoAndRecoverHeaderGoldenBytes) {
  EndInfo e;
  e.reserved = {1, 2, 3, 4, 5, 6};
  const char* label = "MYLABEL    ";
  std::copy_n(label, 11, e.label.begin());
  std::array<uint8_t, END_INFO_SIZE> b;
  EncodeEndInfo(e, b);
  EXPECT_EQ(Hex(b), "01 02 03 04 05 06 4D 59 4C 41 42 45 4C 20 20 20 20");
  EXPECT_TRUE(DecodeEndInfo(b).HasLabel());
  EXPECT_FALSE(EndInfo{}.HasLabel());

  RecoverHeader r;
  // Filling each head byte with its own index exposes a shift: the head starts behind the 4 magic
  // bytes, so byte 4 holds 0 and byte 32 holds 28.
  for (size_t i = 0; i < r.head.size(); ++i) r.head[i] = static_cast<uint8_t>(i);
  r.cutOffset = 0x1000;
  r.tailLength = 0x20;
  std::array<uint8_t, RECOVER_HEADER_SIZE> rb;
  EncodeRecoverHeader(r, rb);
  EXPECT_EQ(Hex(std::span(rb).first(4)), "4B 52 52 21");
  EXPECT_EQ(rb[4], 0);
  EXPECT_EQ(rb[32], 28);
  EXPECT_EQ(Hex(std::span(rb).subspan(33)), "00 10 00 00 20 00 00 00");
  RecoverHeader d = DecodeRecoverHeader(rb);
  EXPECT_TRUE(d.MagicValid());
  EXPECT_EQ(d.head, r.head);
  EXPECT_EQ(d.cutOffset, 0x1000u);
  rb[3] = '?';
  EXPECT_FALSE(DecodeRecoverHeader(rb).MagicValid());

  RecoverIdentity id;
  // Matches the header above: cut 0x1000 plus tail 0x20 is the archive length before the update.
  id.archiveLength = 0x1020;
  id.savedCheck = 0xA1B2C3D4;
  id.keptCheck = 0x01020304;
  std::array<uint8_t, RECOVER_IDENTITY_SIZE> ib;
  EncodeRecoverIdentity(id, ib);
  EXPECT_EQ(Hex(ib), "4B 52 52 49 20 10 00 00 D4 C3 B2 A1 04 03 02 01");
  EXPECT_TRUE(DecodeRecoverIdentity(ib).MagicValid());
  EXPECT_EQ(DecodeRecoverIdentity(ib).keptCheck, 0x01020304u);
  // The standard check value of CRC-32, also in two pieces.
  const std::array<uint8_t, 9> nine = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const std::span<const uint8_t> digits(nine);
  EXPECT_EQ(RecoverChecksum(digits), 0xCBF43926u);
  // Seeding the second call with the result for "1234" must equal one pass over all nine digits;
  // savedCheck relies on this to run over the head and then the tail.
  EXPECT_EQ(RecoverChecksum(digits.subspan(4), RecoverChecksum(digits.first(4))), 0xCBF43926u);
  // The kept bytes are sampled at both ends of [29, cut).
  EXPECT_EQ(RecoverSampleRanges(29)[0].length, 0u);
  // 1029 - 29 = 1000 kept bytes fit in a single sample, so the first range covers them all.
  EXPECT_EQ(RecoverSampleRanges(1029)[0].length, 1000u);
  // With three samples' worth of kept bytes, the ranges cover the first and last 32768 and leave
  // the middle 32768 unread.
  const auto far = RecoverSampleRanges(29 + 3 * RECOVER_SAMPLE_BYTES);
  EXPECT_EQ(far[0].offset, 29u);
  EXPECT_EQ(far[1].offset, 29 + 2 * RECOVER_SAMPLE_BYTES);
  EXPECT_EQ(far[1].length, RECOVER_SAMPLE_BYTES);
}

TEST(ProtectionLayoutTest, GroupCountsAtTheirBounds) {
  // Each pair of rows straddles a step: the count doubles at 200, 400, 800 and 1600 sectors, and
  // the last row shows that it stays at 16.
  const std::pair<uint32_t, uint32_t> rows[] = {
      {1, 1},    {199, 1},  {200, 2},   {399, 2},   {400, 4},
      {799, 4},  {800, 8},  {1599, 8},  {1600, 16}, {8000000, 16}};
  for (auto [n, g] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ProtectionGroupCount(n), g);
  }
}

TEST(ProtectionLayoutTest, OffsetsAndPadding) {
  struct Row {
    uint64_t s;
    uint32_t n, g;
  } rows[] = {
      {1024, 3, 1},         // a multiple of 512 gets a whole zero sector
      {1000, 2, 1},         // the last sector is completed with zeros
      {13 + 16 + 32, 1, 1}, // a tiny archive is one sector
      {199 * 512 - 1, 199, 1},
      {199 * 512, 200, 2},
      {1599 * 512, 1600, 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.s);
    // For 1000 bytes, N = 1000 / 512 + 1 = 2 and G = 1, so parity starts at 1024, the table at
    // 1536 and its checksum at 1540.
    ProtectionLayout p = ComputeProtectionLayout(r.s);
    EXPECT_EQ(p.sectors, r.n);
    EXPECT_EQ(p.groups, r.g);
    EXPECT_EQ(p.parityOffset, uint64_t{r.n} * 512);
    EXPECT_EQ(p.tableOffset, uint64_t{r.n + r.g} * 512);
    EXPECT_EQ(p.tableChecksumOffset, p.tableOffset + 2 * r.n);
    // The table holds 2 bytes per protected sector, followed by its 2-byte checksum and the
    // 13-byte spare header; 1000 data bytes thus make a file of 1540 + 2 + 13 = 1555.
    EXPECT_EQ(ArchiveFileSize(r.s, true), p.tableChecksumOffset + 2 + 13);
    EXPECT_EQ(ArchiveFileSize(r.s, false), r.s + 13);
  }
}

}  // namespace
}  // namespace krx::archive
