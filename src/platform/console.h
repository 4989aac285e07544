// The console as the application shell sees it: which encoding the terminal expects, and the
// console-window calls, which have no meaning on this platform.
#pragma once

#include <cstddef>

namespace platform {

// True when the locale's codeset (after setlocale(LC_ALL, "")) is Windows-1251, so that
// Windows-1251 bytes can be written as they are.
bool ConsoleCodesetIsCp1251();
void HideOwnConsole();  // nothing to do here
void ShowConsole();     // nothing to do here

// True when standard error is the system journal's stream (systemd names it in JOURNAL_STREAM as
// "device:inode" of the descriptor it gave the service).
bool StandardErrorIsJournal();
// Writes all the bytes to standard error; failures are ignored (it is only a copy).
void WriteStandardError(const char* text, size_t size);
// From here on the standard output stream (stdout) passes bytes as they are: Windows' C runtime
// would otherwise write "\r\n" for every "\n" of text mode. Nothing to do on POSIX systems.
void UseBinaryStandardOutput();

}  // namespace platform
