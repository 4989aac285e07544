/*
 * A dying request clears its connection's pointer to it, if still current.
 */
#include "server/request.h"

#include "server/client.h"

Request::~Request() {
  if (client != nullptr && client->current() == this) client->clearCurrent();
}
