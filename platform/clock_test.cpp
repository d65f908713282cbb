#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace krx::platform {
namespace {

// Local time is UTC in these tests, so the expected values hold anywhere.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    SetFixedNow(std::nullopt);
    SetFixedTicks(std::nullopt);
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(ClockTest, HostTimeToDosDateTime) {
  struct Case {
    std::time_t host;
    uint32_t dos;
  } cases[] = {
      {315532800, 0x00210000},           // 1980-01-01 00:00:00
      {315532801, 0x00210000},           // odd seconds round down
      {315532799, DOS_DATETIME_MIN},     // before 1980: clamped
      {0, DOS_DATETIME_MIN},
      {820850587, 0x20257063},           // 1996-01-05 14:03:07 -> :06
      {4354819198, DOS_DATETIME_MAX},    // 2107-12-31 23:59:58
      {4354819200, DOS_DATETIME_MAX},    // 2108: clamped
      {7258118400, DOS_DATETIME_MAX},    // 2200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostTimeToDosDateTime(c.host), c.dos);
  }
  EXPECT_EQ(DosDateTimeToHostTime(0x20257063), 820850586);
  EXPECT_EQ(DosDateTimeToHostTime(DOS_DATETIME_MIN), 315532800);
  EXPECT_EQ(DosDateTimeToHostTime(DOS_DATETIME_MAX), 4354819198);
}

// Local time with summer time: stamps on both sides of the spring change
// take their own offset, and a changed TZ is followed at once.
TEST_F(ClockTest, DosDateTimeToHostTimeFollowsSummerTime) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    uint32_t dos;
    std::time_t host;
  } cases[] = {
      {0x582f6000, 1705316400},  // 2024-01-15 12:00:00, winter (UTC+1)
      {0x58ef6000, 1721037600},  // 2024-07-15 12:00:00, summer (UTC+2)
      {0x587f0f7d, 1711846798},  // 2024-03-31 01:59:58, last winter stamp
      {0x587f1bc0, 1711848600},  // 2024-03-31 03:30:00, first summer hour
      {0x582f6001, 1705316402},  // a second stamp in an hour already seen
  };
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dos);
      EXPECT_EQ(DosDateTimeToHostTime(c.dos), c.host);
      EXPECT_EQ(HostTimeToDosDateTime(c.host), c.dos);
    }
  // Fields out of range are normalised as before: 31 February is 2 March.
  EXPECT_EQ(DosDateTimeToHostTime(0x585f6000), DosDateTimeToHostTime(0x58626000));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DosDateTimeToHostTime(0x582f6000), 1705320000);
  EXPECT_EQ(DosDateTimeToHostTime(0x58ef6000), 1721044800);
}

TEST_F(ClockTest, PackAndUnpack) {
  ClockTime t = UnpackDosDateTime(0x20257063);
  EXPECT_EQ(t.year, 1996);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 3);
  EXPECT_EQ(t.second, 6);
  EXPECT_EQ(PackDosDateTime(t), 0x20257063u);
  EXPECT_EQ(PackDosDateTime(ClockTime{1979, 12, 31, 23, 59, 59}), DOS_DATETIME_MIN);
  EXPECT_EQ(PackDosDateTime(ClockTime{2108, 1, 1, 0, 0, 0}), DOS_DATETIME_MAX);
  EXPECT_TRUE(DosDateTimeValid(0x20257063));
  EXPECT_FALSE(DosDateTimeValid(0));               // month 0, day 0
  EXPECT_FALSE(DosDateTimeValid(0x0021C000));      // hour 24
  EXPECT_FALSE(DosDateTimeValid(0x01A10000));      // month 13
}

TEST_F(ClockTest, FixedNow) {
  SetFixedNow(820850587);
  EXPECT_EQ(HostNow(), 820850587);
  EXPECT_EQ(DosDateTimeNow(), 0x20257063u);
  ClockTime t = GetLocalTime();
  EXPECT_EQ(t.second, 7);  // the full second, not the 2-second step
  EXPECT_EQ(t.dayOfWeek, 5);  // a Friday
  SetFixedNow(std::nullopt);
  EXPECT_GT(HostNow(), 820850587);
}

TEST_F(ClockTest, TicksSinceMidnight) {
  SetFixedTicks(BIOS_TICKS_PER_DAY + 5);  // the counter wraps at midnight
  EXPECT_EQ(BiosTicks(), 5u);
  SetFixedTicks(std::nullopt);
  // Ticks follow the real clock even while "now" is fixed.
  SetFixedNow(0);
  uint32_t a = BiosTicks();
  DelayMilliseconds(120);
  uint32_t b = BiosTicks();
  EXPECT_LT(a, BIOS_TICKS_PER_DAY);
  EXPECT_LT(b, BIOS_TICKS_PER_DAY);
  EXPECT_TRUE(b > a || b < 100) << a << " " << b;  // moved on, or wrapped
  std::time_t now = std::time(nullptr);
  uint32_t expected = static_cast<uint32_t>((now % 86400) * 1573040LL / 86400);
  uint32_t real = BiosTicks();
  EXPECT_LE(real > expected ? real - expected : expected - real, 40u);
}

}  // namespace
}  // namespace krx::platform

namespace krx::platform {
namespace {

// KRX_NOW fixes "now" for a whole process: the child is a fresh run.
TEST(ClockEnvironmentTest, VariableFixesNow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* tz = std::getenv("TZ");
  std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  ASSERT_EQ(setenv("KRX_NOW", "1996-01-05 14:03:07", 1), 0);
  EXPECT_EXIT(std::_Exit(DosDateTimeNow() == 0x20257063u ? 7 : 1), ::testing::ExitedWithCode(7), "");
  ASSERT_EQ(setenv("KRX_NOW", "820850587", 1), 0);
  EXPECT_EXIT(std::_Exit(HostNow() == 820850587 ? 7 : 1), ::testing::ExitedWithCode(7), "");
  ASSERT_EQ(setenv("KRX_NOW", "soon", 1), 0);
  EXPECT_EXIT(std::_Exit(HostNow() > 820850587 ? 7 : 1), ::testing::ExitedWithCode(7),
              "KRX_NOW: cannot read 'soon'");
  unsetenv("KRX_NOW");
  if (tz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace krx::platform
