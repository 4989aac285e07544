// ServerFiles: where the server keeps its files when they are not to lie beside the program. An
// empty path keeps the default (the program's path with ".ini" / ".sec", the history under "log"
// beside the settings file). Set once at start-up from the command line, before any server is
// constructed; read by every server constructed afterwards.
#pragma once

#include "base/counted_string.h"

struct ServerFiles {
  CountedString settings;  // the settings file
  CountedString account;   // the administrator account file
  CountedString history;   // the directory of the settings history

  // The process-wide locations (all empty unless start-up set them).
  static ServerFiles current();
  static void setCurrent(const ServerFiles& files);
};
