/*
 * Takes local time, ticks and sleep straight from the Windows API; the leading :: selects its
 * GetLocalTime over the one defined here.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

void GetLocalTime(LocalTime& time) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  time.year = now.wYear;
  time.month = now.wMonth;
  time.day = now.wDay;
  time.hour = now.wHour;
  time.minute = now.wMinute;
  time.second = now.wSecond;
  time.millisecond = now.wMilliseconds;
}

uint32_t TickCount() {
  return ::GetTickCount();
}

uint64_t TickCount64() {
  return ::GetTickCount64();
}

void SleepMs(uint32_t milliseconds) {
  // Kept so that a caller can sleep before reading an earlier call's error.
  DWORD saved = ::GetLastError();
  ::Sleep(milliseconds);
  ::SetLastError(saved);
}

}  // namespace platform
