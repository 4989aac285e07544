/*
 * Runs the server side of a TLS session purely in memory. Received bytes enter through feed(),
 * handshake() and then read() consume them, and write() and shutdown() produce records for the
 * peer. Any of these steps may leave output, the handshake included, so takeOutput() has to be
 * called after them for the peer to get anything. Failures end in fail(), which turns OpenSSL's
 * error queue into an exception.
 */
#include "server/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

#include "base/string_builder.h"
#include "diag/exception.h"

TlsChannel::TlsChannel(ssl_ctx_st* context) {
  ssl = SSL_new(context);
  input = BIO_new(BIO_s_mem());
  output = BIO_new(BIO_s_mem());
  if (ssl == nullptr || input == nullptr || output == nullptr) {
    // Until SSL_set_bio the three objects are separate, and the destructor does not run when a
    // constructor throws, so each is freed here; OpenSSL's free functions accept null.
    BIO_free(input);
    BIO_free(output);
    SSL_free(ssl);
    ERR_clear_error();
    throw Exception("TLS: no memory for a connection");
  }
  // An empty input BIO means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(input, -1);
  BIO_set_mem_eof_return(output, -1);
  SSL_set_bio(ssl, input, output);  // ssl owns both from here on
  SSL_set_accept_state(ssl);
}

TlsChannel::~TlsChannel() {
  SSL_free(ssl);
}

void TlsChannel::fail(const char* what, int code) {
  StringBuilder text;
  text.Append(what);
  // The reason has to be read before the queue is cleared. A peer that simply goes away often
  // leaves no queued error, so the code chooses the text then.
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  if (reason != nullptr)
    text.Append(": ").Append(reason);
  else if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL)
    text.Append(": the peer ended the TLS session");
  ERR_clear_error();
  throw PeerException(text.CStr());
}

void TlsChannel::feed(const char* data, size_t count) {
  while (count > 0) {
    // BIO_write takes an int length, so larger input goes in pieces of at most INT_MAX bytes.
    int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    int done = BIO_write(input, data, piece);
    if (done <= 0) {
      ERR_clear_error();
      throw Exception("TLS: no memory for received bytes");
    }
    data += done;
    count -= static_cast<size_t>(done);
  }
}

bool TlsChannel::handshake() {
  if (isEstablished) return true;
  // SSL_get_error also looks at the thread's error queue, so an error left by another connection
  // would make this result look fatal.
  ERR_clear_error();
  int result = SSL_do_handshake(ssl);
  if (result == 1) {
    isEstablished = true;
    return true;
  }
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return false;
  fail("TLS handshake failed", code);
}

size_t TlsChannel::read(char* buffer, size_t capacity) {
  if (closeNotified || capacity == 0) return 0;
  ERR_clear_error();
  size_t done = 0;
  int result = SSL_read_ex(ssl, buffer, capacity, &done);
  if (result == 1) return done;
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
  // The peer's close_notify is an orderly end: it is remembered and reported as 0 bytes, and later
  // reads return at once.
  if (code == SSL_ERROR_ZERO_RETURN) {
    closeNotified = true;
    return 0;
  }
  fail("TLS error", code);
}

void TlsChannel::write(const char* data, uint64_t count) {
  ERR_clear_error();
  while (count > 0) {
    size_t done = 0;
    int result = SSL_write_ex(ssl, data, static_cast<size_t>(count), &done);
    if (result != 1) fail("TLS write failed", SSL_get_error(ssl, result));
    data += done;
    count -= done;
  }
}

void TlsChannel::shutdown() {
  if (!isEstablished || shutdownSent) return;
  shutdownSent = true;
  ERR_clear_error();
  (void)SSL_shutdown(ssl);  // queues close_notify; the peer's answer is not waited for
  ERR_clear_error();
}

bool TlsChannel::takeOutput(MemoryBuffer& out) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are appended to out before the reset
  // discards them.
  long length = BIO_get_mem_data(output, &data);
  if (length <= 0) return false;
  out.Append(data, static_cast<uint64_t>(length));
  (void)BIO_reset(output);  // a writable memory BIO is emptied
  return true;
}

uint64_t TlsChannel::held() const noexcept {
  uint64_t bytes = BIO_ctrl_pending(input) + BIO_ctrl_pending(output);
  // During the handshake the record buffer is counted even with both BIOs empty, giving 17408
  // bytes.
  if (!isEstablished || SSL_has_pending(ssl)) bytes += kRecordBufferCost;
  return bytes;
}

bool TlsChannel::partialRecord() const noexcept {
  return BIO_ctrl_pending(input) > 0 || SSL_has_pending(ssl) == 1;
}

bool TlsChannel::resumed() const noexcept {
  return SSL_session_reused(ssl) == 1;
}
