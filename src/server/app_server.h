// AppServer: the server that the console mode and the service construct; its connections are
// plain Clients. Owned by whoever runs it, on the thread that runs it.
#pragma once

#include "server/server.h"

class AppServer : public Server {
 public:
  explicit AppServer(int32_t serviceMode) : Server(serviceMode) {}
  Client* createClient() override;
};
