// TlsChannel: the TLS state of one connection on the TLS port. OpenSSL works on two memory BIOs:
// what libuv reads is fed in, what OpenSSL writes is taken out and handed to libuv, so nothing
// blocks and no thread is needed. The Client that owns it drives it from its read and write paths
// on the loop thread. Every failure of the peer's TLS raises a PeerException with OpenSSL's
// reason (one refusal line, no call stack).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory_buffer.h"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct bio_st;      // OpenSSL's BIO

class TlsChannel {
 public:
  // What OpenSSL holds for a connection in the middle of a record or of the handshake (its record
  // buffer), counted in the pre-login budget besides the bytes waiting in the BIOs.
  static constexpr uint64_t kRecordBufferCost = 17 * 1024;

  // A server-side TLS connection from the context (not owned; outlives the channel).
  explicit TlsChannel(ssl_ctx_st* context);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Takes count bytes the peer sent.
  void feed(const char* data, size_t count);
  // Advances the handshake with what was fed: true once it is complete.
  bool handshake();
  bool established() const noexcept { return isEstablished; }
  // Decrypted bytes, at most capacity; 0 when nothing more can be read now (also after the
  // peer's close_notify, see peerClosed()).
  size_t read(char* buffer, size_t capacity);
  bool peerClosed() const noexcept { return closeNotified; }
  // Encrypts the bytes (once established).
  void write(const char* data, uint64_t count);
  // Queues our close_notify (once established; at most once).
  void shutdown();
  // Appends the bytes waiting to go to the peer to out; false when there were none.
  bool takeOutput(MemoryBuffer& out);
  // Bytes held for the peer's input: fed and not yet decrypted, and a record buffer while a
  // record or the handshake is under way.
  uint64_t held() const noexcept;
  // Whether part of a record has come and its rest not yet (what an item begun is to the reader).
  bool partialRecord() const noexcept;
  // Whether the handshake resumed an earlier session.
  bool resumed() const noexcept;

 private:
  [[noreturn]] void fail(const char* what, int code);

  ssl_st* ssl = nullptr;     // owned; owns both BIOs
  bio_st* input = nullptr;   // what the peer sent
  bio_st* output = nullptr;  // what goes to the peer
  bool isEstablished = false;
  bool closeNotified = false;
  bool shutdownSent = false;
};
