// Wall-clock and monotonic time of the platform: local time with milliseconds for log lines and
// file names, a 32-bit millisecond tick count that wraps like the Windows one (and a 64-bit one
// that does not), and sleeping.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int32_t year;    // e.g. 2024
  int32_t month;   // 1-12
  int32_t day;     // 1-31
  int32_t hour;    // 0-23
  int32_t minute;  // 0-59
  int32_t second;  // 0-60
  int32_t millisecond;
};

void GetLocalTime(LocalTime& time);
// Milliseconds of a monotonic clock, truncated to 32 bits: differences are taken unsigned.
uint32_t TickCount();
// The same clock in 64 bits, which does not wrap: for deadlines further apart than 49 days or
// kept as signed numbers.
uint64_t TickCount64();
void SleepMs(uint32_t milliseconds);

}  // namespace platform
