#include "app/console_printer.h"

#include <cstdio>

#include "base/counted_string.h"
#include "base/text_convert.h"
#include "platform/console.h"

void printConsole(const char* text) {
  CountedString ansi;
  Utf8ToAnsi(CountedString(text ? text : ""), ansi);
  if (platform::ConsoleCodesetIsCp1251()) {
    std::puts(ansi.CStr());
    return;
  }
  // A terminal in another encoding gets the same characters back as UTF-8; what had no
  // Windows-1251 form stays '?'.
  CountedString shown;
  AnsiToUtf8(ansi, shown);
  std::puts(shown.CStr());
}
