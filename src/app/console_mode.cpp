#include "app/console_mode.h"

#include "diag/exception.h"

// The request server is not part of this build yet: the run ends with this failure (logged at Err,
// exit code 1) instead of serving.
void runConsoleServer() {
  throw Exception("Console mode is not available: this build has no server");
}
