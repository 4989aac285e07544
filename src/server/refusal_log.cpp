#include "server/refusal_log.h"

#include <cstdlib>
#include <cstring>

#include "base/string_builder.h"
#include "diag/system_log.h"

bool RefusalLog::applySetting(const char* key, const char* value) {
  struct Key {
    const char* name;
    uint32_t Limits::*field;
    uint32_t low;
    uint32_t high;
  };
  static const Key kKeys[] = {
      {"refusal_log_burst", &Limits::burst, 0, 1000000},
      {"refusal_log_window_seconds", &Limits::windowSeconds, 1, 86400},
      {"refusal_log_addresses", &Limits::maxAddresses, 1, 1000000},
  };
  for (const Key& k : kKeys) {
    if (std::strcmp(key, k.name) != 0) continue;
    if (value != nullptr && *value >= '0' && *value <= '9') {
      char* end = nullptr;
      unsigned long long number = std::strtoull(value, &end, 10);
      while (*end == ' ' || *end == '\t') ++end;
      if (*end == 0 && number >= k.low && number <= k.high)
        limits.*(k.field) = static_cast<uint32_t>(number);
    }
    return true;
  }
  return false;
}

bool RefusalLog::refuse(const char* address, const char* reason, uint64_t nowMs) {
  const char* colon = std::strrchr(address, ':');
  std::string host = colon ? std::string(address, static_cast<size_t>(colon - address)) : address;
  uint64_t window = static_cast<uint64_t>(limits.windowSeconds) * 1000;
  auto found = entries.find(host);
  if (found == entries.end()) {
    while (!recent.empty() && (entries.size() >= limits.maxAddresses ||
                               entries[recent.back()].windowStart + window <= nowMs)) {
      entries.erase(recent.back());
      recent.pop_back();
    }
    recent.emplace_front(host);
    found = entries.emplace(host, Entry()).first;
    found->second.order = recent.begin();
    found->second.windowStart = nowMs;
  } else {
    recent.splice(recent.begin(), recent, found->second.order);
  }
  Entry& entry = found->second;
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
