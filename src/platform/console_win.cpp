#include "platform/console.h"

#include <windows.h>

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

}  // namespace platform
