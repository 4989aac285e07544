// Starting another program and waiting for it: used by tests that run the built executables, and
// by anything that must spawn a process. A process is named by an opaque id (-1 when none).
#pragma once

#include <cstdint>

#include "platform/file_system.h"

namespace platform {

struct ProcessOptions {
  const char* const* argv = nullptr;      // argv[0] first, null-terminated
  const char* const* extraEnv = nullptr;  // "NAME=value" entries added to ours, null-terminated
  const char* workDir = nullptr;          // null: the current directory
  const char* stdinPath = nullptr;        // null: /dev/null (unless stdinPipe)
  bool stdinPipe = false;                 // standard input is a pipe whose writing end is returned
  const char* stdoutPath = nullptr;       // created or truncated; null: /dev/null
  const char* stderrPath = nullptr;       // created or truncated; null: /dev/null
};

// Starts path. With stdinPipe the writing end of the child's standard input is stored in
// *stdinWriter (write with WriteFile, close with CloseFile). -1 with the last error on failure.
[[nodiscard]] int64_t StartProcess(const char* path, const ProcessOptions& options,
                                   FileHandle* stdinWriter);
// Waits up to timeoutMs (negative: without limit). True when the process has ended: *exitCode is
// its exit code, or 128 + the signal number when a signal ended it.
[[nodiscard]] bool WaitProcess(int64_t process, int32_t timeoutMs, int32_t* exitCode);
// Asks the process to stop as Ctrl+C would (interrupt) or as a shutdown would (terminate), or ends
// it at once (kill). On Windows a started process has a console of its own (without a window) for
// the interrupt to arrive on, and terminate ends it at once: Windows has no request to end another
// console program in order.
[[nodiscard]] bool InterruptProcess(int64_t process);
[[nodiscard]] bool TerminateProcess(int64_t process);
// Sends the hang-up signal, which daemons take as "read your settings again".
[[nodiscard]] bool HangUpProcess(int64_t process);
[[nodiscard]] bool KillProcess(int64_t process);

}  // namespace platform
