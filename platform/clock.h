#pragma once
// The clock as DOS programs see it: BIOS ticks since midnight (18.2 Hz), the
// local date and time, and packed DOS date-time values (time in the low word,
// date in the high word, 2-second steps, years 1980 to 2107).

#include <cstdint>
#include <ctime>
#include <optional>

namespace krx::platform {

// Ticks in one day: the BIOS counter wraps to 0 at midnight after this many.
inline constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;

// Packed DOS date-time of 1980-01-01 00:00:00 and of 2107-12-31 23:59:58.
inline constexpr uint32_t DOS_DATETIME_MIN = 0x00210000;
inline constexpr uint32_t DOS_DATETIME_MAX = 0xFF9FBF7D;

// Broken-down local time, as DOS functions 2Ah and 2Ch give it.
struct ClockTime {
  int year = 1980;     // full year
  int month = 1;       // 1-12
  int day = 1;         // 1-31
  int hour = 0;        // 0-23
  int minute = 0;      // 0-59
  int second = 0;      // 0-59
  int hundredths = 0;  // 0-99
  int dayOfWeek = 2;   // 0 = Sunday
};

// BIOS tick counter: ticks since local midnight, 0 .. BIOS_TICKS_PER_DAY-1.
// It wraps to 0 at midnight; callers that measure intervals must allow that.
uint32_t BiosTicks();

// Host time of "now" (the fixed time while a test hook holds one).
std::time_t HostNow();

// Local date and time of "now".
ClockTime GetLocalTime();

// Broken-down local time of a host time.
ClockTime LocalTimeOf(std::time_t hostTime);

// Packed DOS date-time of "now" (local time).
uint32_t DosDateTimeNow();

// Packs a local time: seconds rounded down to an even number; dates before
// 1980 give DOS_DATETIME_MIN, after 2107 DOS_DATETIME_MAX.
uint32_t PackDosDateTime(const ClockTime& t);

// Unpacks the fields of a DOS date-time as stored (no validation; the
// hundredths and day of week are 0).
ClockTime UnpackDosDateTime(uint32_t dosDateTime);

// True when every field of the packed value is in range (month 1-12, day
// 1-31, hour < 24, minute < 60, second < 60).
bool DosDateTimeValid(uint32_t dosDateTime);

// Host time (seconds since the epoch, UTC) to the DOS date-time of its local
// time, clamped to 1980-2107 and rounded down to 2 seconds.
uint32_t HostTimeToDosDateTime(std::time_t hostTime);

// DOS date-time read as local time to a host time. Out-of-range fields are
// normalised the way mktime does; the result never fails.
std::time_t DosDateTimeToHostTime(uint32_t dosDateTime);

// Sleeps for the given number of milliseconds (the waits of prompts).
void DelayMilliseconds(unsigned ms);

// Test hooks. SetFixedNow freezes "now" at a host time (nullopt: the real
// clock again). The environment variable KRX_NOW (seconds since the epoch, or
// "YYYY-MM-DD HH:MM:SS" local time) fixes it for a whole process; it is read
// on the first use of the clock. BiosTicks keeps following the real clock
// (so waits paced by ticks end); SetFixedTicks freezes it.
void SetFixedNow(std::optional<std::time_t> hostTime);
void SetFixedTicks(std::optional<uint32_t> ticks);

}  // namespace krx::platform
