// The parts of the file layer that are the same on every system: rules about names and paths.
#include "platform/file_system.h"

#include <cstring>

namespace platform {

bool IsTemporaryFileOf(const char* fileName, const char* targetName) {
  size_t length = std::strlen(targetName);
  if (std::strncmp(fileName, targetName, length) != 0 || std::strncmp(fileName + length, ".tmp", 4))
    return false;
  const char* p = fileName + length + 4;
  int digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (digits == 0 || *p++ != '_') return false;
  digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  return digits != 0 && *p == 0;
}

bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

const char* LastPathSeparator(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (IsPathSeparator(*p)) last = p;
  return last;
}

bool IsAbsolutePath(const char* path) {
#ifdef _WIN32
  // "C:/x" or "C:\x"; "\\server\share" and "\x" (the current drive's root) start at a root too.
  // "C:x" is relative to drive C's current directory.
  if (IsPathSeparator(path[0])) return true;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return letter && path[1] == ':' && IsPathSeparator(path[2]);
#else
  return path[0] == '/';
#endif
}

}  // namespace platform
