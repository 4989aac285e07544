#include "platform/user_paths.h"

#include <windows.h>

namespace platform {

bool GetUserConfigDirectory(char* buffer, size_t size) {
  if (size == 0) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  DWORD n = ::GetEnvironmentVariableA("APPDATA", buffer, static_cast<DWORD>(size));
  if (n == 0) {
    // ERROR_ENVVAR_NOT_FOUND, or an empty value: no roaming profile directory is known.
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (n >= size) {  // the value does not fit: n is the size it needs
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // No trailing separator, as on other systems.
  while (n > 3 && (buffer[n - 1] == '\\' || buffer[n - 1] == '/')) buffer[--n] = 0;
  return true;
}

}  // namespace platform
