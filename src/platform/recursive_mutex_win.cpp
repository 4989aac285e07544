/*
 * Wraps a critical section living in the object's own bytes, initialized by the constructor and
 * deleted by the destructor.
 */
#include "platform/recursive_mutex.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {
static_assert(sizeof(CRITICAL_SECTION) <= 64 && alignof(CRITICAL_SECTION) <= 16);
CRITICAL_SECTION* Native(unsigned char* storage) {
  // launder makes the byte array's address usable as a pointer to the object placement new created
  // there.
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

// A critical section is re-entrant for the thread that owns it.
RecursiveMutex::RecursiveMutex() {
  ::InitializeCriticalSection(new (storage) CRITICAL_SECTION);
}

// No thread may still own or wait for the mutex here.
RecursiveMutex::~RecursiveMutex() {
  ::DeleteCriticalSection(Native(storage));
}

void RecursiveMutex::Lock() {
  ::EnterCriticalSection(Native(storage));
}

bool RecursiveMutex::TryLock() {
  return ::TryEnterCriticalSection(Native(storage)) != 0;
}

void RecursiveMutex::Unlock() {
  ::LeaveCriticalSection(Native(storage));
}

}  // namespace platform
