// The ends of a Client that its memory decides: an allocation on its path that failed, a backlog
// of replies past the server's budget or standing still for the send timeout. (The rest of Client
// is in client.cpp.)
#include "server/client.h"

#include "base/string_builder.h"
#include "diag/system_log.h"
#include "server/server.h"

CountedString Client::outOfMemoryText() {
  StringBuilder text;
  text.Append("out of memory with ");
  text.AppendFormat("%llu", static_cast<unsigned long long>(reader.Total()));
  text.Append(" bytes received and ");
  text.AppendFormat("%llu", static_cast<unsigned long long>(unsentBytes));
  text.Append(" bytes of replies waiting, connection closed");
  return text.ToString();
}

void Client::endForMemory() noexcept {
  bool first = !isClosing;
  outgoing.Clear();  // frees what the held replies took
  dropRequest();
  closeHandle();
  if (!first || owner == nullptr) return;
  owner->stats().refuse(ServerStats::RefusedOutOfMemory);
  try {
    logRefusal(outOfMemoryText().CStr());
  } catch (...) {
    try {
      SystemWriteLog(Warn, "Client connection closed: out of memory");
    } catch (...) {
      // the line is lost; the connection is closed all the same
    }
  }
}

void Client::closeForBacklog(const char* reason) noexcept {
  if (isClosing) return;
  outgoing.Clear();
  closeHandle();  // no longer counted against the budget: the writes are cancelled as it closes
  try {
    logRefusal(reason);
  } catch (...) {
    // out of memory for the line: it is lost, and the connection that is writing goes on
  }
}

bool Client::sendStalled(uint64_t now, uint32_t seconds) noexcept {
  if (seconds == 0 || isClosing || unsentWrites == 0) return false;
  // Bytes that left libuv's queue since the last look are progress, however slow.
  size_t queued = tcp.write_queue_size;
  if (queued < queuedSeen) sendProgressAt = now;
  queuedSeen = queued;
  return now - sendProgressAt >= static_cast<uint64_t>(seconds) * 1000;
}
