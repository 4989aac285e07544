#include "platform/resource_limits.h"

// windows.h comes first: the headers after it need its definitions.
#include <windows.h>

#include <psapi.h>

#include <malloc.h>

namespace platform {

// Windows has no per-process limit on open files or sockets below the handle table's own
// (about 16 million handles); the limit is reported as that and cannot be changed.
namespace {
constexpr uint64_t kHandleLimit = 16u * 1024 * 1024;
}

bool GetFileLimit(int64_t, uint64_t* soft, uint64_t* hard) {
  *soft = kHandleLimit;
  *hard = kHandleLimit;
  return true;
}

bool SetFileLimit(int64_t, uint64_t soft) {
  if (soft == kHandleLimit) return true;
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool SetAddressSpaceLimit(int64_t, uint64_t) {
  // Only a job object limits a process's memory there, and it must be made for the process.
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool DescriptorsAvailable(uint32_t) {
  return true;
}

bool ResidentMemory(int64_t process, uint64_t* current, uint64_t* peak) {
  // Another process is named by its handle (platform/child_process.h).
  HANDLE handle = process == 0 ? ::GetCurrentProcess()
                               : reinterpret_cast<HANDLE>(static_cast<intptr_t>(process));
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(handle, &counters, sizeof counters)) return false;
  *current = counters.WorkingSetSize;
  *peak = counters.PeakWorkingSetSize;
  return true;
}

void ReleaseFreeMemory() {
  _heapmin();
}

}  // namespace platform
