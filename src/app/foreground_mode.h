// Foreground mode ("--foreground"): the server runs on the main thread without console commands,
// for a supervising service manager such as systemd (Type=notify). It tells the manager when it
// is ready (its listener bound) and when it is stopping; SIGTERM and SIGINT stop it cleanly
// through the server's own loop.
#pragma once

#include "server/app_server.h"

class ForegroundServer : public AppServer {
 public:
  ForegroundServer() : AppServer(1) {}

  void started() override;   // "READY=1"
  void stopping() override;  // "STOPPING=1"

  // Whether the stop notice went out (or was attempted) already.
  bool stopNoticeSent() const noexcept { return stopNotice; }

 private:
  bool stopNotice = false;
};

// Constructs, runs and finishes the server; returns once it has stopped.
void runForegroundServer();
