/*
 * Keeps one countdown per allocation site and turns a due pass into std::bad_alloc. Arming writes
 * a site's countdown and raises the armed flag; from then on AllocationPoint calls Pass, which
 * uses up skips first, then failures. Countdowns change only under g_lock, while the flag is read
 * without it. Used-up faults leave the flag raised until ClearAllocationFaults.
 */
#include "server/allocation_faults.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace {

struct Fault {
  uint32_t skip = 0;
  uint32_t count = 0;
};

// Indexed by AllocationSite value, so the order must follow the enum; the assertion checks only
// the number of names.
constexpr const char* kSiteNames[] = {"receive", "item", "reply", "request"};
static_assert(std::size(kSiteNames) == static_cast<size_t>(AllocationSite::kCount));

std::mutex g_lock;
Fault g_faults[static_cast<size_t>(AllocationSite::kCount)];  // guarded by g_lock

// A whole decimal number that fits 32 bits.
bool ParseCount(std::string_view text, uint32_t* value) {
  // At most nine digits: 999999999 cannot overflow 32 bits, and longer text is refused even if its
  // value would fit.
  if (text.empty() || text.size() > 9) return false;
  uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = number;
  return true;
}

}  // namespace

namespace allocation_faults_detail {

std::atomic<bool> armed{false};

void Pass(AllocationSite site) {
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    Fault& fault = g_faults[static_cast<size_t>(site)];
    // With skip 2 and count 1, two passes only lower skip, the third throws and later ones
    // succeed.
    if (fault.skip > 0) {
      --fault.skip;
    } else if (fault.count > 0) {
      --fault.count;
      fail = true;
    }
  }
  if (fail) throw std::bad_alloc();
}

}  // namespace allocation_faults_detail

void InjectAllocationFault(AllocationSite site, uint32_t skip, uint32_t count) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_faults[static_cast<size_t>(site)] = Fault{skip, count};
  allocation_faults_detail::armed.store(true, std::memory_order_relaxed);
}

void ClearAllocationFaults() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (Fault& fault : g_faults) fault = Fault{};
  allocation_faults_detail::armed.store(false, std::memory_order_relaxed);
}

bool InjectAllocationFaults(const char* description) {
  struct Parsed {
    AllocationSite site;
    Fault fault;
  };
  // Collected first and armed after the loop, so a malformed later entry leaves earlier ones
  // unarmed.
  std::vector<Parsed> parsed;
  std::string_view text(description);
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view one = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Empty pieces are allowed: "item:0:1;" gives one fault, an empty description none.
    if (one.empty()) continue;
    size_t first = one.find(':');
    size_t second = first == std::string_view::npos ? first : one.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view name = one.substr(0, first);
    Parsed entry{AllocationSite::kCount, Fault{}};
    for (size_t i = 0; i < std::size(kSiteNames); ++i)
      if (name == kSiteNames[i]) entry.site = static_cast<AllocationSite>(i);
    if (entry.site == AllocationSite::kCount ||
        !ParseCount(one.substr(first + 1, second - first - 1), &entry.fault.skip) ||
        !ParseCount(one.substr(second + 1), &entry.fault.count))
      return false;
    parsed.push_back(entry);
  }
  for (const Parsed& entry : parsed)
    InjectAllocationFault(entry.site, entry.fault.skip, entry.fault.count);
  return true;
}
