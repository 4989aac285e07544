#include "platform/resource_limits.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

bool GetFileLimit(int64_t process, uint64_t* soft, uint64_t* hard) {
  struct rlimit limit;
  if (prlimit(static_cast<pid_t>(process), RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  *soft = limit.rlim_cur;
  *hard = limit.rlim_max;
  return true;
}

bool SetFileLimit(int64_t process, uint64_t soft) {
  struct rlimit limit;
  if (prlimit(static_cast<pid_t>(process), RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return prlimit(static_cast<pid_t>(process), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

namespace {

// The most descriptors one call looks for (the loopback reserve and the log's own).
constexpr uint32_t kMaxProbed = 64;

// True when the count highest descriptor numbers below the limit are all unused: then at least
// count descriptors are free. Descriptors are handed out lowest first, so these stay unused until
// the table is nearly full, and one look at them (and at the limit) settles almost every call.
bool TopDescriptorsUnused(uint32_t count) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur < count + 3 || limit.rlim_cur > INT_MAX)
    return false;
  pollfd top[kMaxProbed];
  for (uint32_t i = 0; i < count; ++i) top[i] = {static_cast<int>(limit.rlim_cur - 1 - i), 0, 0};
  if (poll(top, count, 0) != static_cast<int>(count)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (top[i].revents != POLLNVAL) return false;  // open (a closed number reads as invalid)
  return true;
}

}  // namespace

bool DescriptorsAvailable(uint32_t count) {
  if (count > kMaxProbed) count = kMaxProbed;
  if (count == 0) return true;
  int saved = errno;
  if (TopDescriptorsUnused(count)) {
    errno = saved;
    return true;
  }
  // Near the limit: take count descriptors for real and give them back.
  int opened[kMaxProbed];
  uint32_t n = 0;
  bool ok = true;
  for (; n < count; ++n) {
    opened[n] = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (opened[n] < 0) {
      ok = false;
      break;
    }
  }
  saved = errno;
  for (uint32_t i = 0; i < n; ++i) close(opened[i]);
  errno = saved;
  return ok;
}

bool SetAddressSpaceLimit(int64_t process, uint64_t bytes) {
  struct rlimit limit;
  if (prlimit(static_cast<pid_t>(process), RLIMIT_AS, nullptr, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) limit.rlim_cur = limit.rlim_max;
  return prlimit(static_cast<pid_t>(process), RLIMIT_AS, &limit, nullptr) == 0;
}

bool ResidentMemory(int64_t process, uint64_t* current, uint64_t* peak) {
  char path[64];
  if (process == 0)
    std::snprintf(path, sizeof path, "/proc/self/status");
  else
    std::snprintf(path, sizeof path, "/proc/%lld/status", static_cast<long long>(process));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  bool haveCurrent = false, havePeak = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // "VmRSS:\t    1234 kB"
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      *current = std::strtoull(line + 6, nullptr, 10) * 1024;
      haveCurrent = true;
    } else if (std::strncmp(line, "VmHWM:", 6) == 0) {
      *peak = std::strtoull(line + 6, nullptr, 10) * 1024;
      havePeak = true;
    }
  }
  std::fclose(file);
  if (!haveCurrent || !havePeak) {
    errno = ENOENT;  // a process that has ended (a zombie has no memory lines)
    return false;
  }
  return true;
}

void ReleaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace platform
