/*
 * Answers the first item it is handed without looking at it; returning false ends the request.
 */
#include "server/ping_request.h"

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "server/client.h"

bool PingRequest::onItem(NioTag&) {
  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteBytes(kReplyTag, nullptr, 0);
  }
  client->send(reply);
  return false;
}
