/*
 * Keeps a recursive pthread mutex inside the object's own bytes; the constructor builds it there
 * and the other methods reach it through Native.
 */
#include "platform/recursive_mutex.h"

#include <pthread.h>

#include <new>

namespace platform {

namespace {
// Stops the build where the system's mutex would outgrow the 64 bytes or the 16-byte alignment of
// storage.
static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 16);
pthread_mutex_t* Native(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

RecursiveMutex::RecursiveMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RecursiveMutex::~RecursiveMutex() {
  pthread_mutex_destroy(Native(storage));
}

void RecursiveMutex::Lock() {
  pthread_mutex_lock(Native(storage));
}

bool RecursiveMutex::TryLock() {
  // EBUSY, when another thread holds it, gives false without waiting.
  return pthread_mutex_trylock(Native(storage)) == 0;
}

void RecursiveMutex::Unlock() {
  pthread_mutex_unlock(Native(storage));
}

}  // namespace platform
