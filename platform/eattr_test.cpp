/*
 * Checks the attribute block from two sides. The EattrTest cases work on real files in a scratch
 * directory and use the host's own calls to set and read attributes, so ReadEas and WriteEas are
 * judged against the file system and not just against each other. The EaBlock cases need no files;
 * they pin the byte layout and what the encoder and decoder refuse. The scratch directory has to
 * be on a file system that keeps user attributes, since Set fails the test otherwise.
 */
#include "platform/eattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/dosfs.h"
#include "platform/fault.h"
#include "platform/scratch_fixture.h"

namespace krx::platform {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The tests name a file twice: by its bare name for the DOS calls and by its path under scratch_
// for the host calls. Both must lead to the same file.
class EattrTest : public ScratchDirTest {
 protected:
  EattrTest() : ScratchDirTest("eattr") {}
  void TearDown() override {
    // Fault rules belong to the whole process, so one left armed would reach the next test.
    ClearFaults();
    ScratchDirTest::TearDown();
  }
  std::string Touch(const std::string& name) {
    std::ofstream(scratch_ + "/" + name) << "data";
    return scratch_ + "/" + name;
  }
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  static void Set(const std::string& host, const char* name, std::string_view value) {
    ASSERT_EQ(setxattr(host.c_str(), name, value.data(), value.size(), 0), 0) << name;
  }
  // Any host error gives nullopt, including a value longer than the 256-byte buffer, so keep test
  // values short. The string is built by length, which preserves NUL bytes.
  static std::optional<std::string> Get(const std::string& host, const char* name) {
    char buf[256];
    const ssize_t n = getxattr(host.c_str(), name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(EattrTest, UserAttributesTravelAndTheDosBitsStay) {
  const std::string src = Touch("SRC.TXT");
  Set(src, "user.mime_type", "text/plain");
  Set(src, "user.empty", "");
  // The explicit length is needed because the value starts with a NUL, where a plain literal would
  // end.
  Set(src, "user.bin", std::string_view("\0\xff\x01", 3));
  ASSERT_EQ(DosSetAttributes("SRC.TXT", DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), 0);
  Set(src, "trusted.not.ours", "x");  // root only; never travels

  Bytes block;
  ASSERT_EQ(ReadEas("SRC.TXT", &block), 0);
  size_t size = 0;
  ASSERT_EQ(GetEaSize("SRC.TXT", &size), 0);
  EXPECT_EQ(size, block.size());
  const auto list = DecodeEaBlock(block);
  ASSERT_TRUE(list);
  // The three set under "user." above; neither the reserved name nor the "trusted." one may be
  // counted.
  ASSERT_EQ(list->size(), 3u);
  for (const auto& [name, value] : *list) EXPECT_EQ(name.rfind("user.", 0), 0u) << name;

  // The target starts with one name that the block also holds and one that it lacks, to show that
  // the first is replaced and the second survives.
  const std::string dst = Touch("DST.TXT");
  Set(dst, "user.mime_type", "old");
  Set(dst, "user.kept", "k");
  ASSERT_EQ(WriteEas("DST.TXT", block), 0);
  EXPECT_EQ(Get(dst, "user.mime_type"), "text/plain");
  EXPECT_EQ(Get(dst, "user.empty"), "");
  EXPECT_EQ(Get(dst, "user.bin"), std::string("\0\xff\x01", 3));
  EXPECT_EQ(Get(dst, "user.kept"), "k");
  EXPECT_FALSE(Get(dst, "trusted.not.ours"));
  unsigned attrs = 0;
  ASSERT_EQ(DosGetAttributes("DST.TXT", &attrs), 0);
  EXPECT_EQ(attrs & DOS_ATTR_HIDDEN, 0u);  // the source's hidden bit did not come along
}

TEST_F(EattrTest, AnEntryWithoutAttributesGivesTheEmptyBlock) {
  Touch("NONE.TXT");
  ASSERT_EQ(mkdir((scratch_ + "/SUB").c_str(), 0755), 0);
  // A file and a directory go through the same path in ReadEas, so both are tried.
  for (const char* path : {"NONE.TXT", "SUB"}) {
    SCOPED_TRACE(path);
    Bytes block;
    ASSERT_EQ(ReadEas(path, &block), 0);
    EXPECT_EQ(block, B(EA_SIGNATURE));
    EXPECT_LT(block.size(), EA_MIN_BLOCK);
  }
  ASSERT_EQ(DosSetAttributes("NONE.TXT", DOS_ATTR_SYSTEM), 0);  // the reserved name alone
  Bytes block;
  ASSERT_EQ(ReadEas("NONE.TXT", &block), 0);
  EXPECT_EQ(block, B(EA_SIGNATURE));
  EXPECT_EQ(ReadEas("MISSING.TXT", &block), DOSERR_FILE_NOT_FOUND);
}

TEST_F(EattrTest, WritingKeepsReadOnlyAndAClearedArchiveBit) {
  const std::string host = Touch("RO.TXT");
  // Read-only makes WriteEas lift and restore the attributes, and the cleared archive bit would
  // show up as set if the restore were skipped.
  const unsigned attrs = DOS_ATTR_READ_ONLY | DOS_ATTR_SYSTEM;  // archive cleared
  ASSERT_EQ(DosSetAttributes("RO.TXT", attrs), 0);
  const auto block = EncodeEaBlock({{"user.a", B("1")}});
  ASSERT_TRUE(block);
  ASSERT_EQ(WriteEas("RO.TXT", *block), 0);
  EXPECT_EQ(Get(host, "user.a"), "1");
  unsigned now = 0;
  ASSERT_EQ(DosGetAttributes("RO.TXT", &now), 0);
  EXPECT_EQ(now & DOS_ATTR_CHANGEABLE, attrs);
}

TEST_F(EattrTest, FailuresAreDosErrorsAndSetNothing) {
  const std::string host = Touch("F.TXT");
  const auto block = EncodeEaBlock({{"user.a", B("1")}});
  ASSERT_TRUE(block);
  // The rule fires on the first matching call only, so the later WriteEas calls in this test get
  // past it.
  ArmFault(FaultKind::SetAttr, 1, EACCES);
  EXPECT_EQ(WriteEas("F.TXT", *block), DOSERR_ACCESS_DENIED);
  EXPECT_FALSE(Get(host, "user.a"));
  ArmFault(FaultKind::GetAttr, 1, EIO);
  Bytes got;
  EXPECT_NE(ReadEas("F.TXT", &got), 0);

  Bytes bad = *block;
  // Offset 11, after the signature, the length byte and the six-letter name, is the low byte of
  // the value length. It now claims 9 bytes where 1 is left.
  bad[4 + 1 + 6] = 9;
  EXPECT_EQ(WriteEas("F.TXT", bad), DOSERR_INVALID_DATA);
  EXPECT_FALSE(Get(host, "user.a"));
  EXPECT_EQ(WriteEas("NOFILE.TXT", *block), DOSERR_FILE_NOT_FOUND);
}

TEST(EaBlock, LayoutIsPinned) {
  const auto block = EncodeEaBlock({{"user.x", B("ab")}, {"user.e", {}}});
  ASSERT_TRUE(block);
  const Bytes expected = {'K', 'X', 'E', 'A',                           //
                          6, 'u', 's', 'e', 'r', '.', 'x', 2, 0, 0, 0, 'a', 'b',  //
                          6, 'u', 's', 'e', 'r', '.', 'e', 0, 0, 0, 0};
  EXPECT_EQ(*block, expected);
  EXPECT_EQ(DecodeEaBlock(expected), (EaList{{"user.x", B("ab")}, {"user.e", {}}}));
}

TEST(EaBlock, EveryCutInsideAnEntryIsRefused) {
  const auto block = EncodeEaBlock({{"user.first", B("12345")}, {"user.second", B("xyz")}});
  ASSERT_TRUE(block);
  // Signature, length byte, "user.first", value length and "12345" add up to 24.
  const size_t firstEnd = 4 + 1 + 10 + 4 + 5;
  for (size_t len = 0; len < block->size(); ++len) {
    SCOPED_TRACE(len);
    const auto got = DecodeEaBlock(std::span(block->data(), len));
    // The format has neither an entry count nor an end mark, so a cut at 4 or 24 is a valid
    // shorter block and cannot be told from a complete one.
    if (len == 4 || len == firstEnd)
      EXPECT_TRUE(got);
    else
      EXPECT_FALSE(got);
  }
}

TEST(EaBlock, BadNamesAndLengthsAreRefused) {
  // The stated length and the number of bytes really added are separate, so a row can make them
  // disagree.
  auto entry = [](std::string_view name, uint32_t valueLen, size_t valueBytes) {
    Bytes b = B(EA_SIGNATURE);
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(valueLen >> (8 * i)));
    b.resize(b.size() + valueBytes, 'v');
    return b;
  };
  Bytes twice = entry("user.a", 1, 1);
  const Bytes again = entry("user.a", 1, 1);
  // Skips the second signature, so that the repeated name is the only thing wrong.
  twice.insert(twice.end(), again.begin() + 4, again.end());
  const struct {
    const char* what;
    Bytes block;
  } rows[] = {
      {"empty", {}},
      {"other signature", B("KXEB")},
      {"no namespace", entry("mime", 1, 1)},
      {"other namespace", entry("trusted.x", 1, 1)},
      {"prefix only", entry("user.", 1, 1)},
      {"reserved name", entry("user.karvex.dos", 1, 1)},
      {"NUL in name", entry(std::string_view("user.a\0b", 8), 1, 1)},
      {"zero-length name", entry("", 1, 1)},
      {"value past the end", entry("user.a", 5, 4)},
      {"huge value length", entry("user.a", 0xFFFFFFFFu, 4)},
      {"value above the host limit", entry("user.a", EA_VALUE_MAX + 1, EA_VALUE_MAX + 1)},
      {"bytes left over", entry("user.a", 1, 2)},
      {"repeated name", twice},
  };
  // In "bytes left over" the spare 'v' is read as a name length of 118 with nothing behind it. The
  // row above the host limit does supply all its bytes, so the limit itself must refuse it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(DecodeEaBlock(r.block));
  }
  EXPECT_FALSE(EncodeEaBlock({{"user.karvex.dos", B("1")}}));
  EXPECT_FALSE(EncodeEaBlock({{"user.big", Bytes(EA_VALUE_MAX + 1)}}));
  EaList tooMuch;
  // Fifteen of these entries bring the block to 983,229 bytes; the sixteenth would make it
  // 1,048,778, past EA_BLOCK_MAX.
  for (int i = 0; i < 16; ++i) tooMuch.emplace_back("user.v" + std::to_string(i), Bytes(EA_VALUE_MAX));
  EXPECT_FALSE(EncodeEaBlock(tooMuch));
}

}  // namespace
}  // namespace krx::platform
