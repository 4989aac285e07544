/*
 * Fills, extends, shortens and resolves a path held in a fixed buffer, keeping length and the
 * terminating zero in step. Text enters through Assign or Append, which check the size before they
 * write, so a refused text leaves the old path intact. The resolving methods have the platform
 * write into a local buffer and Assign the result only on success.
 */
#include "base/file_path.h"

#include <cstring>

#include "base/string_builder.h"
#include "diag/exception.h"
#include "platform/system_error.h"

namespace {

// Names the refused path by its start, leaving room in the message for the system's reason.
[[noreturn]] void RaiseTooLong(const char* path) {
  platform::SetLastErrorCode(platform::kErrorNameTooLong);
  RaiseIOErrorF("\"%.1000s...\"", path);
}

}  // namespace

void FilePath::Assign(const char* text) {
  Assign(text, text ? std::strlen(text) : 0);
}

void FilePath::Assign(const char* data, size_t n) {
  if (n > static_cast<size_t>(kMaxLength)) {
    StringBuilder name;
    name.Append(data, static_cast<int32_t>(n < 0x7FFFFFFF ? n : 0x7FFFFFFF));
    RaiseTooLong(name.CStr());
  }
  // memmove, because data may point into path itself, as when a path is replaced by its own tail.
  if (n) std::memmove(path, data, n);
  path[n] = 0;
  length = static_cast<int32_t>(n);
}

void FilePath::Append(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  // Compares with the room left instead of adding the lengths, so no sum can overflow: with 10
  // bytes left, 10 characters fit and 11 raise.
  if (n > static_cast<size_t>(kMaxLength - length)) {
    StringBuilder name;
    name.Append(path, length).Append(text);
    RaiseTooLong(name.CStr());
  }
  std::memcpy(path + length, text, n);
  length += static_cast<int32_t>(n);
  path[length] = 0;
}

// Can only shorten: at length 8, Truncate(3) leaves 3 characters and Truncate(12) changes nothing;
// a negative length empties the path.
void FilePath::Truncate(int32_t newLength) {
  if (newLength < 0) newLength = 0;
  if (newLength >= length) return;
  length = newLength;
  path[length] = 0;
}

void FilePath::LongPath() {
  char resolved[platform::kMaxPath];
  if (!platform::GetRealPath(path, resolved, sizeof resolved)) {
    // A path that cannot be resolved at all fails like the length query; one whose canonical form
    // does not fit fails like the conversion.
    if (platform::LastErrorCode() == platform::kErrorNameTooLong)
      throw LastError("FilePath::LongPath:GetLongPathName");
    throw LastError("FilePath::LongPath:GetLongPathName(0)");
  }
  Assign(resolved);
}

void FilePath::FullPath() {
  char full[platform::kMaxPath];
  if (!platform::GetFullPath(path, full, sizeof full)) RaiseIOError(path);
  Assign(full);
}

void FilePath::AssignProgramPath(const char* context) {
  char buffer[platform::kMaxPath];
  if (!platform::GetProgramPath(buffer, sizeof buffer)) throw LastError(context);
  Assign(buffer);
}

int32_t FilePath::LastSeparator() const noexcept {
  const char* slash = platform::LastPathSeparator(path);
  return slash ? static_cast<int32_t>(slash - path) : -1;
}
