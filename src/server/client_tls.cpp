// The Client's TLS path (a connection on the TLS port): the handshake, decryption of what libuv
// read into the same reader the plain port fills, and encryption of the replies. Loop thread only.
#include <uv.h>

#include "diag/exception.h"
#include "diag/system_log.h"
#include "server/client.h"
#include "server/receive_blocks.h"
#include "server/server.h"
#include "server/tls_channel.h"

void Client::useTls(ssl_ctx_st* context) {
  tls.reset(new TlsChannel(context));
}

void Client::receivedTls(ssize_t count, const uv_buf_t* buf) {
  lastReceivedAt = uv_now(owner->loop());
  // The bytes are copied into TLS's input, so the read's block is free for the decrypted ones.
  tls->feed(buf->base, static_cast<size_t>(count));
  // Over the budget before any work is done for the bytes (no handshake computed for them).
  if (!holdPreLogin()) return;
  // A peer that speaks bad TLS raises here: one refusal line, and the connection ends (the alert
  // TLS wrote goes out with the close).
  bool ready = tls->handshake();
  flushTls();  // the handshake's records; once it is done, the held stream header too
  if (ready) {
    for (;;) {
      char* block = owner->receiving().block();
      size_t done = tls->read(block, ReceiveBlocks::kBlockSize);
      if (done == 0) break;
      owner->receiving().queue(reader, block, static_cast<uint32_t>(done));
    }
  }
  if (reader.Total() > peakHeld) peakHeld = reader.Total();
  if (!holdPreLogin()) return;
  serveItems();
  if (tls->peerClosed() && !isClosing) disconnected(UV_EOF);  // its close_notify: as an end
}

void Client::flushTls() {
  if (isClosing) return;  // the handle is closing: nothing more goes out
  if (tls->established() && outgoing.Size() > 0) {
    try {
      tls->write(outgoing.Data(), outgoing.Size());
    } catch (const std::exception& e) {
      outgoing.Clear();
      logFailure(e);
      closeHandle();
      return;
    }
    outgoing.Clear();
  }
  MemoryBuffer bytes;
  if (tls->takeOutput(bytes)) transmit(bytes);
}
