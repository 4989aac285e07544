#include "platform/process_info.h"

#include <windows.h>

#include <cstdio>

namespace platform {

uint32_t ProcessId() {
  return ::GetCurrentProcessId();
}

uint32_t ThreadId() {
  return ::GetCurrentThreadId();
}

void EnsureStandardStreams() {
  // A Windows process without a standard stream has no handle there; the runtime's streams then
  // write nowhere. Nothing the program opens can land on them, so there is nothing to reserve.
}

void IgnoreBrokenPipes() {
  // Winsock reports a write to a closed connection as an error; there is no signal to ignore.
}

}  // namespace platform
