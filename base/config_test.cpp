#include "base/config.h"

#include <gtest/gtest.h>

#include <array>

namespace krx::shell {
namespace {

using Bytes = std::array<std::uint8_t, CONFIG_RECORD_SIZE>;

TEST(NormalisePath, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "C:"},
      {"\\", "C:"},
      {"TEMP", "C:\\TEMP"},
      {"temp\\", "C:\\TEMP"},
      {"d:tmp", "D:\\TMP"},
      {"D:\\TMP\\", "D:\\TMP"},
      {"*", "C:\\*"},
      {"c:\\kx\\krxerror.log", "C:\\KX\\KRXERROR.LOG"},
      {"/tmp/work", "C:\\TMP\\WORK"},
      {"E:", "E:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalisePath(c.in), c.out);
  }
}

TEST(ConfigRecord, DefaultsUseTheProgramDirectory) {
  ProgramDirectory = "C:\\OPT\\KX";
  ConfigRecord r;
  r.compression = COMPRESSION_FAST;
  r.masterOffset = 1234;
  SetConfigDefaults(r);
  EXPECT_EQ(r.compression, COMPRESSION_NORMAL);
  EXPECT_EQ(r.masterOffset, 1234u) << "the block's place is not a setting";
  EXPECT_EQ(r.tempPath, "C:\\OPT\\KX");
  EXPECT_EQ(r.reservedPath1, "C:\\OPT\\KX");
  EXPECT_EQ(r.logFile, "C:\\OPT\\KX\\KRXERROR.LOG");
  EXPECT_FALSE(LogFileInactive(r));
  r.logFile = NormalisePath("*");
  EXPECT_TRUE(LogFileInactive(r));
}

TEST(ConfigRecord, StoredLayout) {
  ConfigRecord r;
  r.storeSyshidFiles = 1;
  r.video = VIDEO_MONO_BIOS;
  r.outputInformation = OUTPUT_MINIMAL;
  r.compression = COMPRESSION_STIGHT;
  r.reliability = RELIABILITY_CHECK;
  r.masterOffset = 0x01020304;
  r.tempPath = "C:\\TMP";
  r.logFile = "C:\\LOG\\K.LOG";
  Bytes b{};
  ASSERT_TRUE(EncodeConfigRecord(r, b));
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(b[24], 0) << "MONO-BIOS is stored as 0";
  EXPECT_EQ(b[32], 0) << "MINIMAL is stored as 0";
  EXPECT_EQ(b[28], 3);
  EXPECT_EQ(b[27], 3);
  EXPECT_EQ(b[33], 0x04);
  EXPECT_EQ(b[36], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[37])), "C:\\TMP");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[197])), "C:\\LOG\\K.LOG");

  ConfigRecord back;
  ASSERT_TRUE(DecodeConfigRecord(b, back));
  EXPECT_EQ(back, r);
}

TEST(ConfigRecord, ScrambleIsItsOwnInverseAndHidesTheRecord) {
  ConfigRecord r;
  r.tempPath = "C:\\TMP";
  Bytes plain{};
  ASSERT_TRUE(EncodeConfigRecord(r, plain));
  Bytes b = plain;
  ScrambleRecord(b);
  EXPECT_NE(b, plain);
  ConfigRecord unused;
  EXPECT_FALSE(DecodeConfigRecord(b, unused)) << "scrambled bytes carry no marker";
  ScrambleRecord(b);
  EXPECT_EQ(b, plain);
}

TEST(ConfigRecord, DecodeRejectsABadMarker) {
  Bytes b{};
  ASSERT_TRUE(EncodeConfigRecord(ConfigRecord{}, b));
  for (std::size_t at = 11; at < 15; ++at) {
    Bytes bad = b;
    bad[at] ^= 0x40;
    ConfigRecord r;
    EXPECT_FALSE(DecodeConfigRecord(bad, r)) << "marker byte " << at;
  }
}

TEST(ConfigRecord, OutOfRangeStoredValuesReadAsDefaults) {
  Bytes b{};
  ASSERT_TRUE(EncodeConfigRecord(ConfigRecord{}, b));
  b[28] = 9;   // compression
  b[24] = 7;   // video
  b[32] = 3;   // output level (only 0, 1, 2 are stored)
  b[15] = 200; // EMS
  ConfigRecord r;
  ASSERT_TRUE(DecodeConfigRecord(b, r));
  ConfigRecord d;
  EXPECT_EQ(r.compression, d.compression);
  EXPECT_EQ(r.video, d.video);
  EXPECT_EQ(r.outputInformation, d.outputInformation);
  EXPECT_EQ(r.ems, d.ems);
}

TEST(ConfigRecord, APathThatDoesNotFitIsRefused) {
  ConfigRecord r;
  r.tempPath = "C:\\" + std::string(CONFIG_PATH_MAX - 3, 'A');
  Bytes b{};
  EXPECT_TRUE(EncodeConfigRecord(r, b));
  r.logFile = "C:\\" + std::string(CONFIG_PATH_MAX - 2, 'B');
  b.fill(0xEE);
  EXPECT_FALSE(EncodeConfigRecord(r, b));
  EXPECT_EQ(b[0], 0xEE) << "nothing written on refusal";
}

}  // namespace
}  // namespace krx::shell
