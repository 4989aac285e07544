#include "platform/user_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Joins base and tail into buffer; false (kErrorNameTooLong) when it does not fit.
bool Join(const char* base, const char* tail, char* buffer, size_t size) {
  size_t a = std::strlen(base), b = std::strlen(tail);
  if (a + b + 1 > size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(buffer, base, a);
  std::memcpy(buffer + a, tail, b + 1);
  return true;
}

}  // namespace

bool GetUserConfigDirectory(char* buffer, size_t size) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return Join(xdg, "", buffer, size);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return Join(home, "/.config", buffer, size);
  // No HOME (a service, a cleared environment): the account's entry.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int failure = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found);
  if (failure != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') {
    errno = failure != 0 ? failure : ENOENT;
    return false;
  }
  return Join(found->pw_dir, "/.config", buffer, size);
}

}  // namespace platform
