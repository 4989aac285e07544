#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace platform {

// The console shows the bytes in its output code page; the program writes Windows-1251, so the
// console is switched to it once (a console window, not a pipe or file, has a code page at all).
bool ConsoleCodesetIsCp1251() {
  static const bool set = [] {
    if (::GetConsoleWindow() != nullptr) ::SetConsoleOutputCP(1251);
    return true;
  }();
  return set;
}

// Hides the console window only when this process is the only one attached to it (the console
// was opened for this program, not a command prompt the user typed into).
void HideOwnConsole() {
  HWND window = ::GetConsoleWindow();
  if (window == nullptr) return;
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) <= 1) ::ShowWindow(window, SW_HIDE);
}

void ShowConsole() {
  HWND window = ::GetConsoleWindow();
  if (window != nullptr) ::ShowWindow(window, SW_SHOW);
}

// Windows has no system journal that takes a service's standard error.
bool StandardErrorIsJournal() {
  return false;
}

void UseBinaryStandardOutput() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

void WriteStandardError(const char* text, size_t size) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(error, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    size -= written;
  }
}

}  // namespace platform
