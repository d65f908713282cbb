/*
 * Tests the wholeness check on archives built in memory: whole ones, ones cut or lengthened, ones
 * with a single bit flipped, and files too short or of another kind. Check wraps a byte vector as
 * the reader. For the directory, where some flips cannot be detected, the flip test works out
 * independently what the format is able to see and expects exactly that.
 */
#include "archive/wholecheck.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_fixture.h"

namespace krx::archive {
namespace {

// Serves reads from the vector and delivers fewer bytes at its end, as a real file would. The
// offset test comes first because file.size() - offset would wrap for an offset past the end.
ArchiveWholeness Check(const Bytes& file) {
  return CheckWholeArchive(file.size(), [&](uint64_t offset, uint8_t* buf, uint32_t n) -> uint32_t {
    if (offset >= file.size()) return 0;
    const uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(n, file.size() - offset));
    std::memcpy(buf, file.data() + offset, got);
    return got;
  });
}

// Two directories and a few files, the directory stream compressed.
RawArchive Sample(bool protect) {
  RawArchive a;
  a.dataBytes = 700;
  a.protect = protect;
  for (uint32_t i = 0; i < 6; ++i) {
    CdirEntry e;
    e.kind = RECORD_FILE;
    e.file.entry.parentIndex = 0;
    // Gives the 11-character form, 8 for the name and 3 for the extension: "FILE0", three blanks,
    // "TXT".
    e.file.entry.name = N11("FILE" + std::to_string(i) + "   TXT");
    e.file.info.length = 100 + i;
    e.file.compress = {100, 4, 0};
    // The streams lie one behind the other, 100 bytes each, at 29, 129 and so on up to 529. The
    // check does not decode them, so no real data is needed there.
    e.file.location = {1, 29 + 100 * i};
    a.listing.entries.push_back(e);
  }
  return a;
}

using WholeCheck = ArchiveFixture;

TEST_F(WholeCheck, AcceptsWholeArchivesPlainAndProtected) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    EXPECT_EQ(Check(BuildArchiveBytes(Sample(protect))), ArchiveWholeness::WHOLE);
  }
  EXPECT_EQ(Check(BuildArchiveBytes(RawArchive{})), ArchiveWholeness::WHOLE);
}

TEST_F(WholeCheck, RefusesEveryCutLength) {
  for (bool protect : {false, true}) {
    const Bytes whole = BuildArchiveBytes(Sample(protect));
    // Cuts of 1 to 40 bytes are tried one by one, as they go through the spare header at the end;
    // after that, steps of 97 keep the run short.
    for (size_t cut = 1; cut < whole.size(); cut += cut < 40 ? 1 : 97) {
      SCOPED_TRACE(testing::Message() << "protect " << protect << " cut " << cut);
      const Bytes shorter(whole.begin(), whole.end() - static_cast<ptrdiff_t>(cut));
      // The kind of refusal is left open because it depends on what remains: under four bytes even
      // the magic is missing.
      EXPECT_NE(Check(shorter), ArchiveWholeness::WHOLE);
    }
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_EQ(Check(longer), ArchiveWholeness::LENGTH);
  }
}

TEST_F(WholeCheck, RefusesFlippedBitsInHeadersAndDirectory) {
  const Bytes whole = BuildArchiveBytes(Sample(false));
  // The directory's offset lies at 17, behind the 13-byte file header and the 4-byte volume
  // number.
  const uint32_t dirAt = GetU32(whole, 17);
  const size_t streamAt = dirAt + COMPRESS_INFO_SIZE, dataEnd = whole.size() - FILE_HEADER_SIZE;
  const Bytes cdir = Decompress(std::span(whole).subspan(streamAt, dataEnd - streamAt), GetU16(whole, dirAt + 4),
                                CDIR_MAX_LENGTH);
  struct Region {
    const char* name;
    size_t from, to;
    ArchiveWholeness expected;
  } regions[] = {
      {"magic", 0, 4, ArchiveWholeness::NOT_ARCHIVE},
      {"length pair", 4, 12, ArchiveWholeness::HEADER},
      {"protection flag", 12, 13, ArchiveWholeness::LENGTH},
      {"directory location", 13, 21, ArchiveWholeness::DIRECTORY},
      {"directory checksum", 21, 23, ArchiveWholeness::DIRECTORY},
      {"directory method", dirAt + 4, dirAt + 6, ArchiveWholeness::DIRECTORY},
      {"directory stream", streamAt, dataEnd, ArchiveWholeness::DIRECTORY},
      {"spare header", dataEnd, whole.size(), ArchiveWholeness::HEADER},
  };
  int refused = 0, unseen = 0;
  for (const Region& r : regions) {
    for (size_t at = r.from; at < r.to; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(testing::Message() << r.name << " byte " << at << " bit " << bit);
        Bytes flipped = whole;
        flipped[at] = static_cast<uint8_t>(flipped[at] ^ (1 << bit));
        const ArchiveWholeness got = Check(flipped);
        if (r.expected != ArchiveWholeness::DIRECTORY) {
          EXPECT_EQ(got, r.expected);
          continue;
        }
        // A flip the format cannot see (a method that decodes the stream
        // alike, bits past the stream's end, a change the 16-bit checksum
        // of the directory does not show) leaves a directory that reads as
        // sound: that archive counts as whole. Every other flip is refused.
        const uint16_t method = GetU16(flipped, dirAt + 4);
        bool unseenByFormat = false;
        // Only flips in the method or the stream (from > 21) can go unseen; location and checksum
        // flips must always be refused. The stride test keeps an unknown method away from
        // Decompress.
        if (r.from > 21 && engine::DecompressionStride(method) >= 0) {
          const Bytes again =
              Decompress(std::span(flipped).subspan(streamAt, dataEnd - streamAt), method, CDIR_MAX_LENGTH);
          const CdirListing l = ParseCdir(again);
          unseenByFormat = engine::ChecksumOf(again.data(), again.size()) == GetU16(whole, 21) && l.ended &&
                           l.damage == CdirDamage::NONE;
        }
        // Holds the check to both sides: it may neither miss a visible flip nor refuse one that
        // leaves a sound directory.
        EXPECT_EQ(got, unseenByFormat ? ArchiveWholeness::WHOLE : ArchiveWholeness::DIRECTORY);
        (unseenByFormat ? unseen : refused) += 1;
      }
    }
  }
  // Most flips of the directory are seen.
  EXPECT_GT(refused, 10 * unseen);
}

TEST_F(WholeCheck, ShortFilesAndOtherMagic) {
  EXPECT_EQ(Check(Bytes{}), ArchiveWholeness::NOT_ARCHIVE);
  EXPECT_EQ(Check(Bytes{'K', 'R', 'X'}), ArchiveWholeness::NOT_ARCHIVE);
  // Long enough for the magic to be compared, so it is the content that decides here, not the
  // size.
  EXPECT_EQ(Check(Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ArchiveWholeness::NOT_ARCHIVE);
  // The archive magic and garbage.
  const std::string garbage = "KRX\x1agarbage!";
  EXPECT_EQ(Check(Bytes(garbage.begin(), garbage.end())), ArchiveWholeness::LENGTH);
}

}  // namespace
}  // namespace krx::archive
