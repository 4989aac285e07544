/*
 * Answers console questions from the locale and from descriptor 2, and writes bytes to that
 * descriptor; the window and binary-mode calls do nothing here.
 */
#include "platform/console.h"

#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace platform {

bool ConsoleCodesetIsCp1251() {
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset) return false;
  return strcasecmp(codeset, "CP1251") == 0 || strcasecmp(codeset, "WINDOWS-1251") == 0;
}

void HideOwnConsole() {}

void ShowConsole() {}

bool StandardErrorIsJournal() {
  // The variable is inherited even by processes whose standard error was redirected, so its
  // device:inode pair must match descriptor 2 itself.
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat info;
  if (fstat(2, &info) != 0) return false;
  return static_cast<uintmax_t>(info.st_dev) == device &&
         static_cast<uintmax_t>(info.st_ino) == inode;
}

void UseBinaryStandardOutput() {}

void WriteStandardError(const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = write(2, text, size);
    // Interrupted before any byte went out: try again. A short write continues with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace platform
