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

void FilePath::Assign(const char* path) {
  Assign(path, path ? std::strlen(path) : 0);
}

void FilePath::Assign(const char* data, size_t length) {
  if (length > static_cast<size_t>(kMaxLength)) {
    StringBuilder name;
    name.Append(data, static_cast<int32_t>(length < 0x7FFFFFFF ? length : 0x7FFFFFFF));
    RaiseTooLong(name.CStr());
  }
  if (length) std::memmove(path_, data, length);
  path_[length] = 0;
  length_ = static_cast<int32_t>(length);
}

void FilePath::Append(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > static_cast<size_t>(kMaxLength - length_)) {
    StringBuilder name;
    name.Append(path_, length_).Append(text);
    RaiseTooLong(name.CStr());
  }
  std::memcpy(path_ + length_, text, n);
  length_ += static_cast<int32_t>(n);
  path_[length_] = 0;
}

void FilePath::Truncate(int32_t length) {
  if (length < 0) length = 0;
  if (length >= length_) return;
  length_ = length;
  path_[length_] = 0;
}

void FilePath::LongPath() {
  char resolved[platform::kMaxPath];
  if (!platform::GetRealPath(path_, resolved, sizeof resolved)) {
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
  if (!platform::GetFullPath(path_, full, sizeof full)) RaiseIOError(path_);
  Assign(full);
}

void FilePath::AssignProgramPath(const char* context) {
  char path[platform::kMaxPath];
  if (!platform::GetProgramPath(path, sizeof path)) throw LastError(context);
  Assign(path);
}

int32_t FilePath::LastSeparator() const noexcept {
  const char* slash = std::strrchr(path_, '/');
  return slash ? static_cast<int32_t>(slash - path_) : -1;
}
