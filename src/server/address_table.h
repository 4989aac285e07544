// AddressTable: state kept per peer host for at most a given number of hosts. A host that is not
// yet in the table takes the place of those its owner says are done with, else of the host unused
// for longest, so that a peer with many addresses cannot grow it without bound. Also the parsing
// of the unsigned limits the owners read from the settings. Used on the loop thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

template <typename Entry>
class AddressTable {
 public:
  // The host's entry, moved to the front of the order of use. A missing one is made
  // (value-initialised, *created set) after room is made: first the least recently used hosts
  // for which done(entry) holds, then, while the table is full, the least recently used of all.
  template <typename Done>
  Entry& touch(const std::string& host, size_t maxHosts, Done done, bool* created) {
    auto found = slots.find(host);
    *created = found == slots.end();
    if (!*created) {
      recent.splice(recent.begin(), recent, found->second.order);
      return found->second.entry;
    }
    while (!recent.empty() && (slots.size() >= maxHosts || done(slots[recent.back()].entry))) {
      slots.erase(recent.back());
      recent.pop_back();
    }
    recent.emplace_front(host);
    Slot& slot = slots[host];
    slot.order = recent.begin();
    return slot.entry;
  }

  // The host's entry, or null; the order of use stays.
  Entry* find(const std::string& host) {
    auto found = slots.find(host);
    return found == slots.end() ? nullptr : &found->second.entry;
  }

  size_t size() const noexcept { return slots.size(); }

 private:
  struct Slot {
    Entry entry{};
    std::list<std::string>::iterator order;  // its place in `recent`
  };
  std::unordered_map<std::string, Slot> slots;  // by host text
  std::list<std::string> recent;                // hosts, most recently used first
};

// One unsigned limit among the settings keys of an owner of type Limits.
template <typename Limits>
struct LimitKey {
  const char* name;
  uint32_t Limits::*field;
  uint32_t low;
  uint32_t high;
};

// A decimal number within [low, high] (trailing blanks allowed); false for anything else.
inline bool ParseLimitNumber(const char* value, uint32_t low, uint32_t high, uint32_t* out) {
  if (value == nullptr || *value < '0' || *value > '9') return false;
  char* end = nullptr;
  unsigned long long number = std::strtoull(value, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != 0 || number < low || number > high) return false;
  *out = static_cast<uint32_t>(number);
  return true;
}

// Applies one settings key to limits when it is one of keys: a decimal number within the key's
// range is taken, anything else leaves the limit as it was. False when the key is none of them.
template <typename Limits, size_t N>
bool ApplyLimitKey(Limits& limits, const LimitKey<Limits> (&keys)[N], const char* key,
                   const char* value) {
  for (const LimitKey<Limits>& k : keys) {
    if (std::string_view(key) != k.name) continue;
    uint32_t number;
    if (ParseLimitNumber(value, k.low, k.high, &number)) limits.*(k.field) = number;
    return true;
  }
  return false;
}
