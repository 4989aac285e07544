// Where a user's own files live: the per-user configuration directory that command-line tools keep
// their small records in (larch-client's known servers). Plain C types; a failure leaves the last
// error.
#pragma once

#include <cstddef>

// The configuration directory as help texts name it (a macro, so that they can).
#ifdef _WIN32
#define LARCH_USER_CONFIG_DIRECTORY "%APPDATA%"
#else
#define LARCH_USER_CONFIG_DIRECTORY "~/.config"
#endif

namespace platform {

// Writes the user's configuration directory into buffer (zero-terminated, without a trailing
// separator): $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else the
// account's home directory + "/.config"; on Windows %APPDATA%. The directory need not exist.
// Fails with kErrorNotFound when none is known, kErrorNameTooLong when it does not fit.
[[nodiscard]] bool GetUserConfigDirectory(char* buffer, size_t size);

}  // namespace platform
