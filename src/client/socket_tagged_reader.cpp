/*
 * Feeds the tagged reader from the network by two routes: Fill loads the reader's own block and
 * exposes it as the window, while Read puts bytes straight into the caller's buffer. Both go
 * through Receive, which picks TLS or the plain socket and turns a failure or a close into an
 * exception, so neither returns empty-handed.
 */
#include "client/socket_tagged_reader.h"

#include <new>

#include "base/string_builder.h"
#include "client/client_error.h"
#include "client/tls_client_channel.h"
#include "diag/assert_failed.h"
#include "platform/system_error.h"

SocketTaggedReader::~SocketTaggedReader() {
  delete[] block;
}

// The block stays allocated, so the next Fill reuses it.
void SocketTaggedReader::Discard() noexcept {
  window = nullptr;
  available = 0;
  pending = false;
}

uint64_t SocketTaggedReader::Read(void* destination, uint64_t n) {
  return Receive(destination, n);
}

void SocketTaggedReader::Fill() {
  if (!block) block = new char[kBlockSize];
  // A failed Receive throws here, before window or available has changed.
  available = Receive(block, kBlockSize);
  window = block;
}

uint64_t SocketTaggedReader::Receive(void* destination, uint64_t n) {
  size_t done = 0;
  bool received =
      tls ? tls->receiveSome(destination, static_cast<size_t>(n), timeoutMs, &done)
          : platform::ReceiveSome(socket, destination, static_cast<size_t>(n), timeoutMs, &done);
  if (!received) RaiseFailure(platform::LastErrorCode());
  // Success with zero bytes is the peer's close; it has no system error, so code 0 stands for it
  // in RaiseFailure.
  if (done == 0) RaiseFailure(0);
  LARCH_ASSERT(done <= n);  // the socket layer never reports more than it was given room for
  return done;
}

void SocketTaggedReader::RaiseFailure(uint32_t code) {
  StringBuilder text;
  int32_t number = static_cast<int32_t>(code);
  if (code == 0 || code == platform::kErrorConnectionReset) {
    text.Append("The server closed the connection while this program waited for ").Append(awaited);
    throw ConnectionClosedException(number, text.CStr());
  }
  if (code == platform::kErrorTimedOut) {
    text.Append("No answer from the server within ").AppendInt(timeoutMs);
    text.Append(" ms while this program waited for ").Append(awaited);
    throw ReplyTimeoutException(number, text.CStr());
  }
  char reason[256];
  platform::SystemErrorText(code, reason, sizeof reason);
  text.Append("Receiving ").Append(awaited).Append(" failed: ").Append(reason);
  throw SocketException(number, text.CStr());
}
