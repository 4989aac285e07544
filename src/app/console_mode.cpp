#include "app/console_mode.h"

#include <memory>

#include "base/console_printer.h"
#include "base/string_builder.h"
#include "server/app_server.h"

void runConsoleServer() {
  std::unique_ptr<AppServer> server(new AppServer(0));
  try {
    server->run();  // returns once the server has stopped
  } catch (const ListenError& e) {
    // Logged by the caller; the person at the console is told too.
    StringBuilder text;
    text.Append("cannot listen on port ").AppendUInt(e.port).Append(": ").Append(e.reason);
    printConsoleError(text.CStr());
    throw;
  }
  server->finish();
}
