// Injected file faults, for tests only: a test (or a test program built for it) arms a fault that
// makes chosen file operations on paths containing a given text fail with a chosen error, as a
// full disk or a failing device would. Nothing in the product arms one; while none is armed the
// file functions pay one relaxed atomic load. The armed faults are shared by all threads.
#pragma once

#include <cstdint>

namespace platform {

enum class FileOperation : uint32_t {
  kOpen = 1,    // opening or creating a file (also the temporary file of a replacement)
  kWrite = 2,   // writing to a file opened with a matching path
  kRename = 4,  // renaming onto a matching path (also the last step of a replacement)
  kSync = 8,    // flushing to disk the written temporary file of a replacement or new file
};

// The error that kills the process (SIGKILL) at the operation instead of failing it: a crash at
// exactly that step.
constexpr uint32_t kKillProcess = 0xFFFFFFFFu;

// After skip matching operations the next count fail with error (a last-error code, such as
// 28 "no space left on device" or 5 "input/output error", or kKillProcess). Up to 8 faults may be
// armed.
void InjectFileFault(FileOperation operation, const char* pathPart, uint32_t skip, uint32_t count,
                     uint32_t error);
// The last-error code an error name of a description stands for on this system (ENOSPC is 28 on
// Linux and 112, ERROR_DISK_FULL, on Windows); 0 for an unknown name.
uint32_t FileFaultError(const char* name);
// Disarms every fault.
void ClearFileFaults();
// Arms the faults a description names, "operation:pathPart:skip:count:error" joined by
// ";" (operation open, write, rename or sync; error a number or ENOSPC, EIO, EACCES, EMFILE,
// KILL). False when the text is malformed (nothing is armed then).
[[nodiscard]] bool InjectFileFaults(const char* description);

// Inside the layer: true, with the error as the last error, when this operation must fail.
bool FileFaultHit(FileOperation operation, const char* path);
// Inside the layer: true, with the error as the last error, when this write must fail.
bool FileWriteFaultHit(intptr_t file);
// Inside the layer: a file was opened or closed (writes are matched by the path it was opened by).
void FileFaultOpened(intptr_t file, const char* path);
void FileFaultClosed(intptr_t file);

}  // namespace platform
