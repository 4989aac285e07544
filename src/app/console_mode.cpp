#include "app/console_mode.h"

#include <memory>

#include "server/app_server.h"

void runConsoleServer() {
  std::unique_ptr<AppServer> server(new AppServer(0));
  server->run();  // returns once the server has stopped
  server->finish();
}
