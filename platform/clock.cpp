#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <time.h>
#include <unordered_map>

namespace krx::platform {
namespace {

struct ClockState {
  bool environmentRead = false;
  std::optional<std::time_t> fixedNow;
  std::optional<uint32_t> fixedTicks;
};

ClockState& State() {
  static ClockState state;
  return state;
}

// KRX_NOW: seconds since the epoch, or "YYYY-MM-DD HH:MM:SS" in local time.
std::optional<std::time_t> ParseNow(const char* text) {
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t != static_cast<std::time_t>(-1)) return t;
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0') return static_cast<std::time_t>(v);
  return std::nullopt;
}

ClockState& Ready() {
  ClockState& state = State();
  if (!state.environmentRead) {
    state.environmentRead = true;
    if (const char* text = std::getenv("KRX_NOW"); text && *text && !state.fixedNow) {
      state.fixedNow = ParseNow(text);
      if (!state.fixedNow) std::fprintf(stderr, "KRX_NOW: cannot read '%s' as a time\n", text);
    }
  }
  return state;
}

ClockTime FromTm(const std::tm& tm, int hundredths) {
  ClockTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.hundredths = hundredths;
  t.dayOfWeek = tm.tm_wday;
  return t;
}

ClockTime RealNowParts() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  std::time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  return FromTm(tm, static_cast<int>(ts.tv_nsec / 10000000));
}

// Now with hundredths: the fixed time has none.
ClockTime NowParts() {
  ClockState& state = Ready();
  if (state.fixedNow) return LocalTimeOf(*state.fixedNow);
  return RealNowParts();
}

}  // namespace

uint32_t BiosTicks() {
  ClockState& state = Ready();
  if (state.fixedTicks) return *state.fixedTicks % BIOS_TICKS_PER_DAY;
  // Ticks follow the real clock even while "now" is fixed, so waits end.
  ClockTime t = RealNowParts();
  // Milliseconds since midnight scaled to the 1573040 ticks of a day.
  uint64_t ms = ((static_cast<uint64_t>(t.hour) * 60 + static_cast<uint64_t>(t.minute)) * 60 +
                 static_cast<uint64_t>(t.second)) * 1000 +
                static_cast<uint64_t>(t.hundredths) * 10;
  return static_cast<uint32_t>(ms * BIOS_TICKS_PER_DAY / 86400000ULL) % BIOS_TICKS_PER_DAY;
}

std::time_t HostNow() {
  ClockState& state = Ready();
  if (state.fixedNow) return *state.fixedNow;
  return std::time(nullptr);
}

ClockTime GetLocalTime() { return NowParts(); }

ClockTime LocalTimeOf(std::time_t hostTime) {
  std::tm tm{};
  if (!localtime_r(&hostTime, &tm)) return ClockTime{};
  return FromTm(tm, 0);
}

uint32_t DosDateTimeNow() { return PackDosDateTime(NowParts()); }

uint32_t PackDosDateTime(const ClockTime& t) {
  if (t.year < 1980) return DOS_DATETIME_MIN;
  if (t.year > 2107) return DOS_DATETIME_MAX;
  uint32_t date = (static_cast<uint32_t>(t.year - 1980) << 9) |
                  (static_cast<uint32_t>(t.month & 0x0F) << 5) |
                  static_cast<uint32_t>(t.day & 0x1F);
  uint32_t time = (static_cast<uint32_t>(t.hour & 0x1F) << 11) |
                  (static_cast<uint32_t>(t.minute & 0x3F) << 5) |
                  static_cast<uint32_t>((t.second / 2) & 0x1F);
  return (date << 16) | time;
}

ClockTime UnpackDosDateTime(uint32_t dosDateTime) {
  ClockTime t;
  uint32_t date = dosDateTime >> 16;
  uint32_t time = dosDateTime & 0xFFFF;
  t.year = 1980 + static_cast<int>(date >> 9);
  t.month = static_cast<int>((date >> 5) & 0x0F);
  t.day = static_cast<int>(date & 0x1F);
  t.hour = static_cast<int>(time >> 11);
  t.minute = static_cast<int>((time >> 5) & 0x3F);
  t.second = static_cast<int>(time & 0x1F) * 2;
  t.hundredths = 0;
  t.dayOfWeek = 0;
  return t;
}

bool DosDateTimeValid(uint32_t dosDateTime) {
  ClockTime t = UnpackDosDateTime(dosDateTime);
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 &&
         t.minute < 60 && t.second < 60;
}

uint32_t HostTimeToDosDateTime(std::time_t hostTime) {
  std::tm tm{};
  if (!localtime_r(&hostTime, &tm)) return hostTime < 0 ? DOS_DATETIME_MIN : DOS_DATETIME_MAX;
  return PackDosDateTime(FromTm(tm, 0));
}

namespace {

std::time_t MakeLocal(const ClockTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  std::time_t r = std::mktime(&tm);
  return r == static_cast<std::time_t>(-1) ? 0 : r;
}

// Fields that name one real moment of a day (no normalising needed).
bool PlainFields(const ClockTime& t) {
  static const int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  return t.day <= (t.month == 2 && !leap ? 28 : DAYS[t.month - 1]);
}

// Local hours converted so far: the host time at the start of each hour in
// which the zone's offset stays the same, so that a time in it is that
// start plus its minutes and seconds (mktime reads the zone file again on
// every call). Kept for one zone setting and at most an hour, so a changed
// TZ or a new zone rule is seen.
struct HourStarts {
  bool used = false;
  bool hadTz = false;
  std::string tz;
  std::time_t bornAt = 0;
  std::unordered_map<uint32_t, std::time_t> starts;  // date and hour -> start
};

HourStarts& Hours() {
  static HourStarts hours;
  const char* tz = std::getenv("TZ");
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  HourStarts& h = hours;
  if (!h.used || h.hadTz != (tz != nullptr) || (tz && h.tz != tz) || now.tv_sec - h.bornAt >= 3600 ||
      h.starts.size() >= 4096) {
    h.used = true;
    h.hadTz = tz != nullptr;
    h.tz = tz ? tz : "";
    h.bornAt = now.tv_sec;
    h.starts.clear();
  }
  return h;
}

constexpr std::time_t IRREGULAR_HOUR = std::numeric_limits<std::time_t>::min();

}  // namespace

std::time_t DosDateTimeToHostTime(uint32_t dosDateTime) {
  const ClockTime t = UnpackDosDateTime(dosDateTime);
  if (!PlainFields(t)) return MakeLocal(t);
  HourStarts& hours = Hours();
  const uint32_t key = dosDateTime >> 11;  // date and hour
  auto it = hours.starts.find(key);
  if (it == hours.starts.end()) {
    ClockTime first = t, last = t;
    first.minute = first.second = 0;
    last.minute = 59;
    last.second = 58;
    const std::time_t start = MakeLocal(first);
    // An hour with a change of offset inside is left to mktime time by time.
    const bool regular = start != 0 && MakeLocal(last) - start == 59 * 60 + 58;
    it = hours.starts.emplace(key, regular ? start : IRREGULAR_HOUR).first;
  }
  if (it->second == IRREGULAR_HOUR) return MakeLocal(t);
  return it->second + t.minute * 60 + t.second;
}

void DelayMilliseconds(unsigned ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

void SetFixedNow(std::optional<std::time_t> hostTime) {
  ClockState& state = State();
  state.environmentRead = true;
  state.fixedNow = hostTime;
}

void SetFixedTicks(std::optional<uint32_t> ticks) { Ready().fixedTicks = ticks; }

}  // namespace krx::platform
