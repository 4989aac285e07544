#include "app/service_commands.h"

#include "diag/exception.h"

// The service host is not part of this build yet: each command ends the run with this failure
// (logged at Err, exit code 1).
namespace {
[[noreturn]] void raiseNoServiceHost(const char* command) {
  StringBuilder text;
  text.Append(command).Append(": the service host is not available in this build");
  throw Exception(text.CStr());
}
}  // namespace

void runServiceMode() {
  raiseNoServiceHost("Service mode");
}

void RegisterService() {
  raiseNoServiceHost("RegisterService");
}

void unregisterService(bool safe) {
  raiseNoServiceHost(safe ? "unregisterService(safe)" : "unregisterService");
}

bool startService() {
  raiseNoServiceHost("startService");
}

bool stopService() {
  raiseNoServiceHost("stopService");
}
