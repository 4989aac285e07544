// Injected allocation failures, for tests only: a test (or larchd_faults, from its environment)
// arms a site of a connection's path so that, after skip passes there, the next count fail with
// std::bad_alloc as an exhausted heap would. Nothing in the product arms one; an unarmed site costs
// one relaxed atomic load. Armed from any thread; the sites are passed on the server's loop thread.
#pragma once

#include <atomic>
#include <cstdint>

enum class AllocationSite : uint32_t {
  kReceiveBlock = 0,  // "receive": the block a read fills (libuv's allocation callback)
  kItem,              // "item": keeping received bytes of the items being read
  kReply,             // "reply": a reply held for sending
  kRequest,           // "request": the request an item starts
  kCount
};

// After skip passes of the site the next count raise std::bad_alloc (an earlier fault at the same
// site is replaced).
void InjectAllocationFault(AllocationSite site, uint32_t skip, uint32_t count);
// Arms the faults a description names, "site:skip:count" joined by ";" (site receive, item,
// reply or request). False when the text is malformed (nothing is armed then).
[[nodiscard]] bool InjectAllocationFaults(const char* description);
// Disarms every fault.
void ClearAllocationFaults();

namespace allocation_faults_detail {
extern std::atomic<bool> armed;
void Pass(AllocationSite site);  // raises std::bad_alloc when a fault at site is due
}  // namespace allocation_faults_detail

// An allocation on a connection's path is about to be made at site.
inline void AllocationPoint(AllocationSite site) {
  if (allocation_faults_detail::armed.load(std::memory_order_relaxed))
    allocation_faults_detail::Pass(site);
}
