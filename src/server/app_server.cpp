/*
 * Supplies the server's connections as plain Client objects, created with new.
 */
#include "server/app_server.h"

#include "server/client.h"

Client* AppServer::createClient() {
  return new Client();
}
