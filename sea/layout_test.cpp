#include "sea/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/checksum.h"

namespace krx::sea {
namespace {

std::vector<uint8_t> HeaderBytes(const SeaHeader& h) {
  std::vector<uint8_t> b(SEA_HEADER_SIZE);
  EncodeSeaHeader(h, std::span<uint8_t, SEA_HEADER_SIZE>(b.data(), SEA_HEADER_SIZE));
  return b;
}

TEST(SeaHeaderTest, GoldenBytesAndRoundTrip) {
  SeaHeader h;
  h.streamOffset = 0x00012345;
  h.extraVolumes = 2;
  h.fileCount = 300;
  h.startFlag = 1;
  h.bannerLength = 17;
  h.flags = SEA_FLAG_NAMES;
  const std::vector<uint8_t> b = HeaderBytes(h);
  const std::vector<uint8_t> golden = {
      'K', 'R', 'X', 'S', 'F', 'X', ' ', 'H', 'e', 'a', 'd', 'e', 'r', 0, 1,  // marker, flags
      0x45, 0x23, 0x01, 0x00,  // stream offset
      0x02, 0x00,              // extra volumes
      0x2C, 0x01, 0x00, 0x00,  // file count
      0, 0, 0, 0,              // reserved
      0x46, 0x37, 0x28, 0xAC,  // magic
      0x01, 0x00,              // start flag
      0x11, 0x00};             // banner length
  EXPECT_EQ(b, golden);
  SeaHeader back;
  ASSERT_TRUE(DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(b.data(), SEA_HEADER_SIZE),
                              &back));
  EXPECT_EQ(back.streamOffset, h.streamOffset);
  EXPECT_EQ(back.extraVolumes, 2);
  EXPECT_EQ(back.fileCount, 300u);
  EXPECT_EQ(back.startFlag, 1);
  EXPECT_EQ(back.bannerLength, 17);
  EXPECT_EQ(back.flags, SEA_FLAG_NAMES);
}

TEST(SeaHeaderTest, MarkerWithoutMagicOrWrongCaseIsNoHeader) {
  std::vector<uint8_t> b = HeaderBytes({});
  SeaHeader h;
  b[SEA_MAGIC_OFFSET] ^= 1;
  EXPECT_FALSE(DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(b.data(), 37), &h));
  b = HeaderBytes({});
  b[0] = 'k';
  EXPECT_FALSE(DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(b.data(), 37), &h));
  b = HeaderBytes({});
  b[13] = 'X';  // the NUL is not compared
  EXPECT_TRUE(DecodeSeaHeader(std::span<const uint8_t, SEA_HEADER_SIZE>(b.data(), 37), &h));
}

TEST(SeaEntryTest, RecordLayoutAndLimits) {
  SeaEntry e;
  e.attributes = 0x21;
  e.date = 0x2A21;
  e.time = 0x6000;
  e.length = 0x00010005;
  e.check = SeaCheckValue(e.length, 0x1234);
  e.name = std::string(40, 'N');
  std::vector<uint8_t> rec;
  ASSERT_TRUE(EncodeSeaEntry(e, &rec));
  EXPECT_EQ(rec[0], 54);  // 14 + 40
  ASSERT_EQ(rec.size(), 55u);
  const std::vector<uint8_t> fixed = {54, 0x21, 0, 0x21, 0x2A, 0x00, 0x60,
                                      0x05, 0x00, 0x35, 0x12,  // check: low word, high 1 + 0x1234
                                      0x05, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 15), fixed);
  SeaEntry back;
  ASSERT_TRUE(DecodeSeaEntry(std::span<const uint8_t>(rec).subspan(1), &back));
  EXPECT_EQ(back.name, e.name);
  EXPECT_EQ(back.check, e.check);
  EXPECT_EQ(back.length, e.length);

  e.name.assign(SEA_NAME_MAX, 'X');
  EXPECT_TRUE(EncodeSeaEntry(e, &rec));
  EXPECT_EQ(rec[0], 255);
  e.name.push_back('X');
  EXPECT_FALSE(EncodeSeaEntry(e, &rec));
  e.name.clear();
  EXPECT_FALSE(EncodeSeaEntry(e, &rec));
  const uint8_t shortBody[14] = {};
  EXPECT_FALSE(DecodeSeaEntry(shortBody, &back));
}

TEST(SeaEntryTest, CheckValueOfAnEmptyFileAndTheReadersTest) {
  const uint16_t none = engine::ChecksumOf(nullptr, 0);
  EXPECT_EQ(SeaCheckValue(0, none), 0xA55A0000u);
  SeaEntry e;
  e.length = 0x00020010;
  e.check = SeaCheckValue(e.length, 0xFFFF);  // high word wraps: 2 + 0xFFFF
  EXPECT_TRUE(SeaCheckMatches(e, 0x00020010, 0xFFFF));
  EXPECT_FALSE(SeaCheckMatches(e, 0x00020010, 0xFFFE));  // checksum differs
  EXPECT_FALSE(SeaCheckMatches(e, 0x0002000F, 0xFFFF));  // shorter on disk
}

TEST(SeaVolumeNameTest, Names) {
  struct Case {
    const char* first;
    unsigned n;
    const char* want;
  } cases[] = {
      {"ARC.EXE", 1, "ARC.001"},
      {"C:\\OUT\\ARC.EXE", 12, "C:\\OUT\\ARC.012"},
      {"ARC", 2, "ARC.002"},
      {"C:\\A.B\\ARC", 3, "C:\\A.B\\ARC.003"},
  };
  for (const Case& c : cases) EXPECT_EQ(SeaVolumeName(c.first, c.n), c.want) << c.first;
}

// A file image with a header planted at offset at (and decoys before it).
struct Image {
  std::vector<uint8_t> bytes;
  SeaReadAt Reader(int* reads = nullptr) {
    return [this, reads](uint32_t offset, uint8_t* buffer, uint32_t length) -> uint32_t {
      if (reads) ++*reads;
      if (offset >= bytes.size()) return 0;
      const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(bytes.size() - offset));
      std::memcpy(buffer, bytes.data() + offset, n);
      return n;
    };
  }
  void Plant(size_t at, const SeaHeader& h) {
    if (bytes.size() < at + SEA_HEADER_SIZE + 10) bytes.resize(at + SEA_HEADER_SIZE + 10, 0x90);
    const std::vector<uint8_t> b = HeaderBytes(h);
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<long>(at));
  }
  void Marker(size_t at) {  // the marker text alone, as a module's data holds it
    std::copy(SEA_MARKER.begin(), SEA_MARKER.end(), bytes.begin() + static_cast<long>(at));
  }
};

TEST(FindSeaHeaderTest, FindsTheFirstHeaderAtOrAfterTwelveThousandAcrossReads) {
  for (size_t at : {12000u, 12001u, 12000u + 7935u, 12000u + 7936u, 12000u + 8190u,
                    12000u + 8192u + 3u, 12000u + 3 * 7936u + 100u, 250000u}) {
    SCOPED_TRACE(at);
    Image img;
    img.bytes.assign(at + 5000, 0x90);
    img.Plant(6000, {});     // before the search start: ignored
    img.Marker(at - 500);    // marker without magic: ignored
    SeaHeader h;
    h.fileCount = 7;
    img.Plant(at, h);
    img.Plant(at + 900, {});  // a later one: not taken
    uint32_t off = 0;
    SeaHeader got;
    ASSERT_TRUE(FindSeaHeader(img.Reader(), &off, &got));
    EXPECT_EQ(off, at);
    EXPECT_EQ(got.fileCount, 7u);
  }
}

TEST(FindSeaHeaderTest, NoHeaderShortFilesAndAHeaderAtTheVeryEnd) {
  Image img;
  img.bytes.assign(40000, 0x90);
  img.Marker(20000);
  uint32_t off = 0;
  SeaHeader h;
  EXPECT_FALSE(FindSeaHeader(img.Reader(), &off, &h));
  img.bytes.assign(100, 0);
  EXPECT_FALSE(FindSeaHeader(img.Reader(), &off, &h));
  img.bytes.assign(30000 + SEA_HEADER_SIZE, 0);
  img.Plant(30000, {});
  img.bytes.resize(30000 + SEA_HEADER_SIZE);
  ASSERT_TRUE(FindSeaHeader(img.Reader(), &off, &h));
  EXPECT_EQ(off, 30000u);
}

struct Collected {
  std::vector<std::string> names;
  std::vector<std::string> data;
  int ends = 0;
};

SeaPayloadParser::Sink CollectInto(Collected* c) {
  SeaPayloadParser::Sink s;
  s.begin = [c](const SeaEntry& e) {
    c->names.push_back(e.name);
    c->data.emplace_back();
    return true;
  };
  s.data = [c](std::span<const uint8_t> d) {
    c->data.back().append(reinterpret_cast<const char*>(d.data()), d.size());
    return true;
  };
  s.end = [c](const SeaEntry&) {
    ++c->ends;
    return true;
  };
  return s;
}

std::vector<uint8_t> Payload(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<uint8_t> out, rec;
  for (const auto& [name, data] : files) {
    SeaEntry e;
    e.name = name;
    e.length = static_cast<uint32_t>(data.size());
    e.check = SeaCheckValue(e.length, engine::ChecksumOf(
                                          reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_TRUE(EncodeSeaEntry(e, &rec));
    out.insert(out.end(), rec.begin(), rec.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(SeaPayloadParserTest, AnySplitOfTheStreamGivesTheSameEntries) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"A.TXT", "hello"}, {"EMPTY", ""}, {"SUB\\B.DOC", std::string(3000, 'b')}, {"Z", "z"}};
  const std::vector<uint8_t> stream = Payload(files);
  for (size_t piece : {1u, 2u, 7u, 15u, 16u, 512u, 100000u}) {
    SCOPED_TRACE(piece);
    Collected c;
    SeaPayloadParser p(CollectInto(&c));
    for (size_t at = 0; at < stream.size(); at += piece)
      ASSERT_TRUE(p.Feed(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at))));
    EXPECT_TRUE(p.AtEntryBoundary());
    EXPECT_EQ(p.EntriesDone(), 4u);
    ASSERT_EQ(c.names.size(), 4u);
    EXPECT_EQ(c.ends, 4);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(c.names[i], files[i].first);
      EXPECT_EQ(c.data[i], files[i].second);
    }
  }
}

TEST(SeaPayloadParserTest, MalformedRecordsAndCutStreams) {
  Collected c;
  {
    SeaPayloadParser p(CollectInto(&c));
    const uint8_t noName[15] = {14};  // record length 14: no name
    EXPECT_FALSE(p.Feed(noName));
    EXPECT_TRUE(p.Failed());
  }
  {
    const std::vector<uint8_t> stream = Payload({{"A", "abc"}});
    SeaPayloadParser p(CollectInto(&c));
    ASSERT_TRUE(p.Feed(std::span<const uint8_t>(stream).first(stream.size() - 1)));
    EXPECT_FALSE(p.AtEntryBoundary());  // cut inside the data
  }
}

}  // namespace
}  // namespace krx::sea
