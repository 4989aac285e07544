// What an interactive command-line program needs from the system: reading a secret from the
// terminal without echo, running the user's editor on a file, a private temporary file, and the
// names of the local user and computer. Plain C types; failures leave the last error.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// The system's header names its GetComputerNameA GetComputerName by a macro; undone here, once
// the header has been read, so that the name below is the same in every source.
#include <windows.h>
#undef GetComputerName
#endif

namespace platform {

// Writes prompt to the terminal (standard error) and reads one line from standard input into
// buffer (zero-terminated, without the line end). When standard input is a terminal its echo is
// off while the line is typed. *length receives the line's length. False at end of input before
// any character, or when the line does not fit (the rest of it is discarded). An empty prompt
// writes nothing when standard input is no terminal (a script feeding a password stays quiet).
[[nodiscard]] bool ReadSecretLine(const char* prompt, char* buffer, size_t size, size_t* length);
// Whether standard input is a terminal (a console on Windows).
bool StandardInputIsTerminal();

// The editor to run when the user names none (a macro, so that help texts can name it).
#ifdef _WIN32
#define LARCH_DEFAULT_EDITOR "notepad"
#else
#define LARCH_DEFAULT_EDITOR "vi"
#endif

// Runs the shell command line `command "file"` (the command may carry its own arguments, as
// $EDITOR often does) with this program's standard streams, and waits for it. *exitCode is its
// exit code, or 128 + the signal number when a signal ended it.
[[nodiscard]] bool RunCommandOnFile(const char* command, const char* file, int32_t* exitCode);

// Creates a new file readable by its owner only, named prefix + random characters + suffix, in
// the temporary directory ($TMPDIR, else /tmp; on Windows %TMP%, else %TEMP%, else the user's
// profile directory), and writes its path into buffer.
[[nodiscard]] bool CreateTempFile(const char* prefix, const char* suffix, char* buffer,
                                  size_t size);

// The name of the user this program runs as, and the computer's host name.
[[nodiscard]] bool GetCurrentUserName(char* buffer, size_t size);
[[nodiscard]] bool GetComputerName(char* buffer, size_t size);

}  // namespace platform
