// AddressTable: state kept per peer host for at most a given number of hosts. A host that is not
// yet in the table takes the place of those its owner says are done with, else of the host unused
// for longest, so that a peer with many addresses cannot grow it without bound. Used on the loop
// thread only.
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
  // for which done(entry) holds, then, while the table is full, the least recently used of all;
  // *displaced (when given) tells whether one of those was not done, i.e. state was lost.
  template <typename Done>
  Entry& touch(const std::string& host, size_t maxHosts, Done done, bool* created,
               bool* displaced = nullptr) {
    if (displaced != nullptr) *displaced = false;
    auto found = slots.find(host);
    *created = found == slots.end();
    if (!*created) {
      recent.splice(recent.begin(), recent, found->second.order);
      return found->second.entry;
    }
    while (!recent.empty() && (slots.size() >= maxHosts || done(slots[recent.back()].entry))) {
      if (displaced != nullptr && !done(slots[recent.back()].entry)) *displaced = true;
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
