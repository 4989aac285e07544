// DangerMutex: a named re-entrant lock that reports long waits. A thread that had to wait more than
// one second for it writes a WARN line to the ".err" side log naming the lock, the waiter, the
// owner and the holders before and after the wait. Instances are created once and never destroyed;
// the name and locker labels are the callers' string constants, never copied or freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/recursive_mutex.h"

class DangerMutex {
 public:
  explicit DangerMutex(const char* lockName) : name(lockName) {}
  DangerMutex(const DangerMutex&) = delete;
  DangerMutex& operator=(const DangerMutex&) = delete;

  void Lock(const char* label);
  void Unlock();
  // After a crash on this thread: gives up every level of the lock that this thread still holds
  // (the code that took them will never run on to release them).
  void ReleaseHeldByThisThread();

  const char* Name() const { return name; }
  uint32_t LockCount() const { return lockCount.load(std::memory_order_relaxed); }
  const char* LockerLabel() const { return lockerLabel.load(std::memory_order_relaxed); }

  // Test seam: called by a thread that found the mutex taken, after it has noted the state at the
  // start of its wait and before it blocks. Null in the program.
  static void SetWaitStartHookForTest(void (*hook)(DangerMutex& mutex));

 private:
  platform::RecursiveMutex section;
  // The fields below are written only by the holder; a waiter reads them before it blocks, so they
  // may be stale in a report, which is accepted.
  std::atomic<uint32_t> lockCount{0};             // acquisitions so far
  std::atomic<const char*> lockerLabel{nullptr};  // last code to acquire it
  std::atomic<uint32_t> ownerThread{0};           // thread id of the holder; 0 when free
  uint32_t depth = 0;                             // re-entry depth of the holder
  const char* const name;
};

class DangerMutexGuard {
 public:
  DangerMutexGuard(DangerMutex& lock, const char* label) : mutex(lock) { mutex.Lock(label); }
  ~DangerMutexGuard() { mutex.Unlock(); }
  DangerMutexGuard(const DangerMutexGuard&) = delete;
  DangerMutexGuard& operator=(const DangerMutexGuard&) = delete;

 private:
  DangerMutex& mutex;
};
