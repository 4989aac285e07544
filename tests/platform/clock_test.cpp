// The platform clock: the local time names the same moment as the C library's local time (fields
// in the right units and origins), and the tick counts move forward, together.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Seconds since the epoch of a local time, by the C library's own conversion.
std::time_t Seconds(const platform::LocalTime& t) {
  std::tm local{};
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

void ExpectLocalTimeIsNow() {
  std::time_t before = std::time(nullptr);
  platform::LocalTime now{};
  platform::GetLocalTime(now);
  std::time_t after = std::time(nullptr);

  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  // Within a second either side: a month or year off by one, or UTC for local time in a zone
  // other than UTC, is hours or days away.
  std::time_t seconds = Seconds(now);
  EXPECT_GE(seconds, before - 1);
  EXPECT_LE(seconds, after + 1);
}

}  // namespace

TEST(Clock, LocalTimeIsNow) {
  ExpectLocalTimeIsNow();
}

#ifndef _WIN32
// Zones east and west of UTC, one with a part hour, one with summer time, given as POSIX rules
// (no zone database needed).
TEST(Clock, LocalTimeFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  for (const char* zone : {"UTC0", "XST-5:45", "YST10", "ZST3ZDT"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    ExpectLocalTimeIsNow();
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(Clock, TickCountsAdvanceTogether) {
  uint64_t start = platform::TickCount64();
  platform::SleepMs(50);
  uint64_t low = platform::TickCount64();
  uint32_t tick = platform::TickCount();
  uint64_t high = platform::TickCount64();

  // Generous for a coarse system tick (about 16 ms on Windows; Wine's reads a few ms short of
  // what was slept); never less than slept on Linux.
  EXPECT_GE(low - start, 25u);
  EXPECT_LE(low, high);
  // The 32-bit count is the low half of the 64-bit one: read between two reads of it, it lies
  // between them (differences taken unsigned, as across a wrap).
  EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(low)), high - low);
}
