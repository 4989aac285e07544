#include "platform/interactive.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "platform/file_system.h"

namespace platform {

namespace {

bool CopyOut(const char* text, char* buffer, size_t size) {
  size_t n = std::strlen(text);
  if (n >= size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, text, n + 1);
  return true;
}

void WriteAll(HANDLE handle, const char* text) {
  DWORD n = static_cast<DWORD>(std::strlen(text)), written = 0;
  while (n > 0 && ::WriteFile(handle, text, n, &written, nullptr) && written > 0) {
    text += written;
    n -= written;
  }
}

// Reads one line byte by byte, so that nothing after the line is taken from the input. Returns
// -1 at end of input before any byte, else the line's length (all of it, even when longer than
// what fits).
long ReadLine(HANDLE handle, char* buffer, size_t size) {
  size_t length = 0;
  bool any = false;
  for (;;) {
    char c;
    DWORD n = 0;
    if (!::ReadFile(handle, &c, 1, &n, nullptr) || n == 0) break;
    any = true;
    if (c == '\n') break;
    if (length + 1 < size) buffer[length] = c;
    ++length;
  }
  if (length > 0 && length < size && buffer[length - 1] == '\r') --length;
  if (size > 0) buffer[length < size ? length : size - 1] = 0;
  return any ? static_cast<long>(length) : -1;
}

}  // namespace

bool ReadSecretLine(const char* prompt, char* buffer, size_t size, size_t* length) {
  *length = 0;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
  WriteAll(errors, prompt);
  DWORD saved = 0;
  bool console = ::GetConsoleMode(input, &saved) != 0;
  if (console) ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  long n = ReadLine(input, buffer, size);
  DWORD error = ::GetLastError();
  if (console) ::SetConsoleMode(input, saved);
  if (console || *prompt != 0) WriteAll(errors, "\n");  // the typed line end is not echoed
  if (n < 0) {
    ::SetLastError(error != 0 && error != ERROR_BROKEN_PIPE ? error : ERROR_HANDLE_EOF);
    return false;
  }
  if (static_cast<size_t>(n) >= size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  *length = static_cast<size_t>(n);
  return true;
}

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool RunCommandOnFile(const char* command, const char* file, int32_t* exitCode) {
  // The command interpreter splits the command as the user wrote it; the file is quoted.
  std::string line = std::string("cmd.exe /d /s /c \"") + command + " \"" + file + "\"\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info))
    return false;
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  BOOL ok = ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  if (!ok) return false;
  *exitCode = static_cast<int32_t>(code);
  return true;
}

bool CreateTempFile(const char* prefix, const char* suffix, char* buffer, size_t size) {
  char directory[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof directory, directory);
  if (n == 0 || n >= sizeof directory) return false;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (!RandomBytes(random, sizeof random)) return false;
    std::string path = std::string(directory) + prefix;
    for (unsigned char r : random) path += kLetters[r % 36];
    path += suffix;
    if (path.size() >= size) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    // Private as on other systems: an access list for this user and the system only.
    FileHandle file = OpenFile(path.c_str(), kFileAccessWrite | kFileCreateNew | kFilePrivate);
    if (file == kInvalidFileHandle) {
      if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    (void)CloseFile(file);
    // "/" as every path the layer gives (the temporary directory comes with "\\").
    for (char& c : path)
      if (c == '\\') c = '/';
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return false;
}

bool GetCurrentUserName(char* buffer, size_t size) {
  char name[257];
  DWORD n = sizeof name;
  if (!::GetUserNameA(name, &n)) return false;
  return CopyOut(name, buffer, size);
}

bool GetComputerName(char* buffer, size_t size) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = sizeof name;
  if (!::GetComputerNameA(name, &n)) return false;
  return CopyOut(name, buffer, size);
}

}  // namespace platform
