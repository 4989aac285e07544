// What the operating system and its libraries put into the programs' output where that differs
// between systems: libuv's error names and numbers, the errors of the file system, how a console
// program's text lies in the file its output goes to, and which requests one program can send
// another. Tests compare with these instead of one system's values.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// libuv's part of a failure line, "EADDRINUSE[-98]): address already in use": the name, the
// number (libuv's own per system: -4091 on Windows) and the text.
std::string UvError(int code);
// libuv's error for console input on a standard input that is neither a console nor a pipe (the
// null device): EINVAL on Linux, EBADF on Windows (no console handle).
int NoConsoleInputError();
// The error of creating a file whose directory is in fact a file: ENOTDIR on Linux,
// ERROR_PATH_NOT_FOUND on Windows.
uint32_t NotADirectoryError();
// "[code]text", as the program quotes a system error.
std::string QuotedError(uint32_t code);

// text (lines ending in "\n") as a console program's standard output or error holds it: the same
// on Linux, with CR LF line ends on Windows (the C runtime's text mode).
std::string TextModeLines(const std::string& text);
// What the console printer puts out for a UTF-8 text: the text itself on a UTF-8 system, its
// Windows-1251 bytes with CR LF line ends on Windows.
std::string ConsoleText(const std::string& utf8);

// Whether one program can ask another to end in order as SIGTERM does. Windows has no such
// request for a console program: it can be interrupted (Ctrl+C) or ended at once.
bool HasTerminateRequest();
// Whether the system limits the descriptors (files and sockets) a process may hold, and lets a
// test lower that limit for another process. Windows has no such limit below its handle table's.
bool HasDescriptorLimit();

}  // namespace testsupport
