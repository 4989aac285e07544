#include "platform/console.h"

#include <langinfo.h>
#include <strings.h>

namespace platform {

bool ConsoleCodesetIsCp1251() {
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset) return false;
  return strcasecmp(codeset, "CP1251") == 0 || strcasecmp(codeset, "WINDOWS-1251") == 0;
}

void HideOwnConsole() {}

void ShowConsole() {}

}  // namespace platform
