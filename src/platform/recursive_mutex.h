// A mutex that its owning thread may lock again (each Lock matched by one Unlock). The storage is
// opaque so that the interface carries no system types.
#pragma once

namespace platform {

class RecursiveMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock();
  bool TryLock();  // true when now held (free, or already held by this thread)
  void Unlock();

 private:
  alignas(16) unsigned char storage[64];
};

}  // namespace platform
