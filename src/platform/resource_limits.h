// What the operating system lets a process have, and what it uses: open-descriptor limits (of this
// process or another, for tests and tools), a probe for free descriptors, the address-space limit
// of another process (tests), and resident memory.
// Failures return false with the reason as the thread's last error.
#pragma once

#include <cstdint>

namespace platform {

// process 0 is the calling process. soft is the limit in force, hard the most it may be raised to.
[[nodiscard]] bool GetFileLimit(int64_t process, uint64_t* soft, uint64_t* hard);
// Sets the limit in force (not above the hard limit).
[[nodiscard]] bool SetFileLimit(int64_t process, uint64_t soft);
// True when count more descriptors could be opened right now (none is kept open); at most 64 are
// looked for.
bool DescriptorsAvailable(uint32_t count);
// Sets the address space (virtual memory) a process may map, in bytes: allocations past it fail,
// as on a machine out of memory. Windows has no such limit on another process: false there.
[[nodiscard]] bool SetAddressSpaceLimit(int64_t process, uint64_t bytes);
// Resident memory of a process now and at its peak, in bytes; process 0 is the calling process.
[[nodiscard]] bool ResidentMemory(int64_t process, uint64_t* current, uint64_t* peak);
// Gives the heap's free pages back to the system. The heap keeps what small blocks freed amid
// others held; after a burst of many of them (a connection's unread replies) this is what brings
// the process's resident memory back down. Costs a walk over the heap.
void ReleaseFreeMemory();

}  // namespace platform
