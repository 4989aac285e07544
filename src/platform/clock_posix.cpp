#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace platform {

void GetLocalTime(LocalTime& time) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Every log line asks for the time, and the calendar fields change once a second: they are
  // worked out once per second and thread (localtime_r takes a lock and searches the zone's
  // transitions). A zone set since (tzset) is seen at once: its names or offset differ.
  struct Cached {
    time_t second = 0;
    bool valid = false;
    const char* names[2] = {nullptr, nullptr};
    long offset = 0;
    tm local{};
  };
  thread_local Cached cached;
  if (!cached.valid || cached.second != now.tv_sec || cached.names[0] != tzname[0] ||
      cached.names[1] != tzname[1] || cached.offset != timezone) {
    localtime_r(&now.tv_sec, &cached.local);
    cached = {now.tv_sec, true, {tzname[0], tzname[1]}, timezone, cached.local};
  }
  const tm& local = cached.local;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  time.millisecond = static_cast<int32_t>(now.tv_nsec / 1000000);
}

uint64_t TickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t TickCount() {
  return static_cast<uint32_t>(TickCount64());
}

void SleepMs(uint32_t milliseconds) {
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  int saved = errno;
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace platform
