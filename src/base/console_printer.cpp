#include "base/console_printer.h"

#include <cstdio>

#include "base/counted_string.h"
#include "base/text_convert.h"
#include "platform/console.h"

namespace {

// The text as the terminal shows it: Windows-1251 bytes on a CP1251 terminal, otherwise the same
// characters back in UTF-8 (what had no Windows-1251 form stays '?').
CountedString shownText(const char* text) {
  CountedString ansi;
  Utf8ToAnsi(CountedString(text ? text : ""), ansi);
  if (platform::ConsoleCodesetIsCp1251()) return ansi;
  CountedString shown;
  AnsiToUtf8(ansi, shown);
  return shown;
}

}  // namespace

void printConsole(const char* text) {
  std::puts(shownText(text).CStr());
}

void printConsoleError(const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", shownText(text).CStr());
  std::fflush(stderr);
}
