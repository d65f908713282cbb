/*
 * Builds directory listings in memory, encodes them with EncodeCdir and compares what ParseCdir
 * reads back. Small builders fill single records, and Sample joins them into the listing that the
 * round-trip and damage tests share. Two tests harm a valid stream and check which damage is
 * reported and how many entries survive. The last one drives RecordReader directly, through a
 * callback over a short buffer.
 */
#include "archive/cdirstream.h"

#include <gtest/gtest.h>

#include <cstring>

namespace krx::archive {
namespace {

// Pads with spaces to the fixed 11 bytes and adds no terminator; longer text is cut. There is no
// dot, so A.TXT has to be passed as A, seven spaces and TXT.
Name11 N11(const char* s) {
  Name11 n;
  n.fill(' ');
  std::memcpy(n.data(), s, std::min<size_t>(11, std::strlen(s)));
  return n;
}

CdirEntry Dir(uint32_t parent, uint32_t index, const char* name) {
  CdirEntry e;
  e.kind = RECORD_DIR;
  e.dir.entry.parentIndex = parent;
  e.dir.entry.name = N11(name);
  e.dir.dirIndex = index;
  return e;
}

CdirEntry File(uint32_t parent, const char* name, uint32_t length) {
  CdirEntry e;
  e.kind = RECORD_FILE;
  e.file.entry.parentIndex = parent;
  e.file.entry.name = N11(name);
  e.file.info.length = length;
  e.file.compress = {length / 2, 4, 0};
  e.file.location = {1, 29};
  return e;
}

CdirTag Tag(const char* name, std::vector<uint8_t> data) {
  CdirTag t;
  t.header.SetName(name);
  t.data = std::move(data);
  return t;
}

// Order matters: SUB takes index 1 and must come before the file whose parent is 1, since a parent
// not yet seen is damage. The two files of the same name, with lengths 10 and 20, must stay
// separate entries in this order.
CdirListing Sample() {
  CdirListing l;
  l.entries.push_back(Dir(0, 1, "SUB"));
  l.entries.push_back(File(0, "A       TXT", 10));
  l.entries.push_back(File(0, "A       TXT", 20));
  CdirEntry f = File(1, "B       BIN", 30);
  f.tags.push_back(Tag("TRV:Win95 LongN", {'b', '.', 'b', 'i', 'n', 0}));
  f.tags.push_back(Tag("USER", std::vector<uint8_t>(2500, 0x5A)));
  l.entries.push_back(f);
  CdirEntry m;
  m.kind = RECORD_MASTER;
  m.master.info.masterId = 2;
  l.entries.push_back(m);
  l.end.info.label[0] = 'L';
  return l;
}

TEST(CdirStream, EmptyDirectoryIsTheEndRecordAlone) {
  const std::vector<uint8_t> bytes = EncodeCdir(CdirListing{});
  ASSERT_EQ(bytes.size(), 1 + END_INFO_SIZE + END_TRAILER_SIZE);
  EXPECT_EQ(bytes[0], RECORD_END);
  CdirListing back = ParseCdir(bytes);
  EXPECT_TRUE(back.ended);
  EXPECT_EQ(back.damage, CdirDamage::NONE);
  EXPECT_TRUE(back.entries.empty());
}

TEST(CdirStream, RoundTripKeepsRecordsTagsAndFlags) {
  const CdirListing in = Sample();
  const std::vector<uint8_t> bytes = EncodeCdir(in);
  const CdirListing out = ParseCdir(bytes);
  ASSERT_TRUE(out.ended);
  EXPECT_EQ(out.damage, CdirDamage::NONE);
  EXPECT_EQ(out.bytesUsed, bytes.size());
  ASSERT_EQ(out.entries.size(), in.entries.size());
  EXPECT_EQ(out.entries[0].dir.dirIndex, 1u);
  EXPECT_EQ(out.entries[2].file.info.length, 20u);
  const CdirEntry& tagged = out.entries[3];
  // Sample sets neither hasTags nor moreTags, so both must follow from the tag lists: hasTags is 1
  // just for the entry with tags, and moreTags is 1 on the first of its two tags and 0 on the
  // last.
  EXPECT_EQ(tagged.file.entry.hasTags, 1);
  EXPECT_EQ(out.entries[1].file.entry.hasTags, 0);
  ASSERT_EQ(tagged.tags.size(), 2u);
  EXPECT_EQ(tagged.tags[0].header.moreTags, 1);
  EXPECT_EQ(tagged.tags[1].header.moreTags, 0);
  EXPECT_EQ(tagged.tags[1].data, in.entries[3].tags[1].data);
  EXPECT_EQ(out.entries[4].master.info.masterId, 2u);
  EXPECT_EQ(out.end.info.label[0], 'L');
  EXPECT_EQ(EncodeCdir(out), bytes);
}

TEST(CdirStream, DamageIsDetectedAndRecordsBeforeItKept) {
  const std::vector<uint8_t> good = EncodeCdir(Sample());
  struct Row {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> harm;
    CdirDamage damage;
    // Entries complete before the harm: a bad kind on the second record leaves SUB alone, so 1,
    // while losing the end record leaves all 5.
    size_t kept;
  } rows[] = {
      {"unknown kind", [](std::vector<uint8_t>& b) { b[1 + DIR_RECORD_BODY] = 9; },
       CdirDamage::UNKNOWN_KIND, 1},
      {"cut before the end record", [](std::vector<uint8_t>& b) { b.resize(b.size() - 22); },
       CdirDamage::UNKNOWN_KIND, 5},
      // The cut record reads on in zero bytes; the kind after it is 0.
      {"cut inside a record", [](std::vector<uint8_t>& b) { b.resize(40); },
       CdirDamage::UNKNOWN_KIND, 2},
      {"parent not yet seen",
       [](std::vector<uint8_t>& b) { b[1 + DIR_RECORD_BODY + 1] = 5; },  // first file's parent
       CdirDamage::UNKNOWN_PARENT, 1},
      {"directory under itself", [](std::vector<uint8_t>& b) { b[1] = 1; },
       CdirDamage::UNKNOWN_PARENT, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row harms its own copy, so one row's damage cannot carry over into the next.
    std::vector<uint8_t> b = good;
    r.harm(b);
    CdirListing out = ParseCdir(b);
    EXPECT_FALSE(out.ended);
    EXPECT_EQ(out.damage, r.damage);
    EXPECT_EQ(out.entries.size(), r.kept);
  }
}

TEST(CdirStream, TagAtTheLimitIsReadAndOneByteMoreIsDamage) {
  CdirListing l;
  CdirEntry f = File(0, "BIG", 1);
  f.tags.push_back(Tag("T", std::vector<uint8_t>(TAG_MAX_DATA, 1)));
  l.entries.push_back(f);
  std::vector<uint8_t> bytes = EncodeCdir(l);
  CdirListing out = ParseCdir(bytes);
  ASSERT_TRUE(out.ended);
  EXPECT_EQ(out.entries[0].tags[0].data.size(), TAG_MAX_DATA);

  // Length field of the tag: after kind, the file body and 16 name bytes.
  PutU32(bytes, 1 + FILE_RECORD_BODY + TAG_NAME_SIZE, TAG_MAX_DATA + 1);
  out = ParseCdir(bytes);
  EXPECT_EQ(out.damage, CdirDamage::TAG_TOO_LONG);
  // The file's body was intact, but an entry is kept only once its tags are read too.
  EXPECT_TRUE(out.entries.empty());
}

TEST(CdirStream, ReaderZeroFillsPastTheEnd) {
  const std::vector<uint8_t> data = {1, 2, 3};
  size_t pos = 0;
  RecordReader in([&](uint8_t* buf, uint32_t n) -> uint32_t {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, data.size() - pos));
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  });
  // Three bytes meet a four-byte little-endian read: 01 02 03 and a filled-in 00 give 0x00030201.
  // The padding is not counted, so Consumed stays at 3.
  EXPECT_EQ(in.ReadU32(), 0x00030201u);
  EXPECT_TRUE(in.Exhausted());
  EXPECT_EQ(in.ReadKind(), 0);
  EXPECT_EQ(in.Consumed(), 3u);
}

}  // namespace
}  // namespace krx::archive
