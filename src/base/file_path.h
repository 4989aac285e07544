// FilePath: a path in a fixed buffer of platform::kMaxPath bytes (terminating zero included). A
// path that does not fit is refused with an IOException naming it, never silently cut, because a
// cut path would name another file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_system.h"

class FilePath {
 public:
  static constexpr int32_t kMaxLength = static_cast<int32_t>(platform::kMaxPath) - 1;

  FilePath() noexcept { path[0] = 0; }
  explicit FilePath(const char* text) { Assign(text); }

  // Each raises IOException ("\"<path>\": " + the system's text for a too-long name) when the
  // result would exceed kMaxLength; the path is then unchanged.
  void Assign(const char* text);
  void Assign(const char* data, size_t n);
  void Append(const char* text);
  // Keeps the first length characters (length <= Length()).
  void Truncate(int32_t newLength);

  // The canonical form of the existing path (symbolic links resolved); raises LastError with
  // "FilePath::LongPath:GetLongPathName(0)" when the path cannot be resolved.
  void LongPath();
  // Absolute against the current directory, "." and ".." folded; raises IOException naming it.
  void FullPath();
  // The running program's path; raises LastError with context.
  void AssignProgramPath(const char* context);

  const char* CStr() const noexcept { return path; }
  int32_t Length() const noexcept { return length; }
  bool Empty() const noexcept { return length == 0; }
  // Index of the last separator, -1 when there is none.
  int32_t LastSeparator() const noexcept;

 private:
  int32_t length = 0;
  char path[platform::kMaxPath];
};
