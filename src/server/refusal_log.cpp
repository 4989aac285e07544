#include "server/refusal_log.h"

#include <cstdlib>
#include <cstring>

#include "base/string_builder.h"
#include "diag/system_log.h"

bool RefusalLog::refuse(const char* address, const char* reason, uint64_t nowMs) {
  const char* colon = std::strrchr(address, ':');
  std::string host = colon ? std::string(address, static_cast<size_t>(colon - address)) : address;
  uint64_t window = static_cast<uint64_t>(limits.windowSeconds) * 1000;
  auto windowOver = [&](const Entry& e) { return e.windowStart + window <= nowMs; };
  bool created;
  Entry& entry = entries.touch(host, limits.maxAddresses, windowOver, &created);
  if (created) entry.windowStart = nowMs;
  if (entry.windowStart + window <= nowMs) {
    entry.windowStart = nowMs;
    entry.lines = 0;
  }
  if (entry.lines >= limits.burst) {
    ++entry.suppressed;
    return false;
  }
  ++entry.lines;
  StringBuilder text;
  text.Append("Client [").Append(address).Append("]: ").Append(reason);
  if (entry.suppressed != 0) {
    text.AppendFormat(" (%llu similar lines suppressed)",
                      static_cast<unsigned long long>(entry.suppressed));
    entry.suppressed = 0;
  }
  SystemWriteLog(Warn, text.CStr());
  return true;
}
