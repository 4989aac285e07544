// Identity of the running process and thread, and the start-up guarantee on the standard streams.
#pragma once

#include <cstdint>

namespace platform {

uint32_t ProcessId();
// The kernel's id of the calling thread (what other tools show for the thread).
uint32_t ThreadId();
// Reopens any of the descriptors 0, 1 and 2 that is closed on /dev/null, so that no file or socket
// the program opens later lands on a standard stream. Called first thing in main.
void EnsureStandardStreams();
// A write to a connection the peer has closed fails with an error instead of ending the process
// (the system's default for a broken pipe or socket). Process-wide; called before serving.
void IgnoreBrokenPipes();

}  // namespace platform
