/*
 * Answers a status request with one reply built from the server's own figures. run() first fetches
 * the settings version and the log size, then writes the tagged items into a memory buffer and
 * sends that buffer once. Counters are the nested part: WriteCounter builds each as a small stream
 * of its own and puts it into the reply as the bytes of a single item.
 */
#include "server/status_request.h"

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "diag/system_log.h"
#include "server/client.h"
#include "server/product.h"
#include "server/server.h"

namespace {

void WriteCounter(TaggedWriter& writer, const char* group, const char* name, uint64_t value) {
  MemoryBuffer counter;
  {
    // The inner block ends the nested writer's life before the buffer's bytes are taken below.
    TaggedBufferWriter nested(counter);
    nested.WriteString(StatusRequest::kGroupTag, CountedString(group));
    nested.WriteString(StatusRequest::kNameTag, CountedString(name));
    nested.WriteUInt64(StatusRequest::kValueTag, value);
  }
  writer.WriteBytes(StatusRequest::kCounterTag, counter.Data(), counter.Size());
}

}  // namespace

bool StatusRequest::run() {
  Server& server = *client->server();
  CountedString settings;
  uint32_t settingsVersion = 0;
  server.getSettings(settings, settingsVersion);
  int64_t logSize = MainLogSize();
  const ServerStats& stats = server.stats();

  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteString(kVersionTag, CountedString(product::kVersionLine));
    writer.WriteUInt64(kUptimeTag, server.uptimeMs());
    writer.WriteUInt32(kSettingsVersionTag, settingsVersion);
    // A negative size must not reach the cast: -1 would be reported as 18446744073709551615.
    writer.WriteUInt64(kLogSizeTag, logSize > 0 ? static_cast<uint64_t>(logSize) : 0);
    WriteCounter(writer, "connections", "current", server.clientCount());
    WriteCounter(writer, "connections", "total", stats.totalConnections);
    WriteCounter(writer, "connections", "logged_in", server.loggedInCount());
    const ConnectionLimits& limits = server.limits();
    // The limits keep this figure separately for the two values of their flag; the reply gives the
    // sum, as it does for the next two counters.
    WriteCounter(writer, "connections", "handshaking",
                 limits.handshakesInProgress(false) + limits.handshakesInProgress(true));
    WriteCounter(writer, "connections", "not_logged_in",
                 limits.preLoginConnections(false) + limits.preLoginConnections(true));
    WriteCounter(writer, "connections", "prelogin_bytes",
                 limits.preLoginHeld(false) + limits.preLoginHeld(true));
    // The index picks both the name and the count, and a kind with a count of zero is reported
    // too.
    for (int32_t kind = 0; kind < ServerStats::kRequestKindCount; ++kind)
      WriteCounter(writer, "requests", ServerStats::requestName(kind), stats.requests[kind]);
    for (int32_t cause = 0; cause < ServerStats::kRefusalCount; ++cause)
      WriteCounter(writer, "refusals", ServerStats::refusalName(cause), stats.refusals[cause]);
    WriteCounter(writer, "logins", "failed", stats.failedLogins);
    writer.WriteBytes(kEndTag, nullptr, 0);
  }
  client->send(reply);
  return false;
}
