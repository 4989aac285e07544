// The failures a LarchClient reports, as members of the system's exception tree: an error item
// sent by the server, a connection the server closed, a reply that did not come in time, a reply
// that does not follow the protocol, a TLS failure, and a server whose certificate is not the one
// this client trusts. Each carries an English text ready to show a person, except
// ServerErrorException, whose text is the server's own.
#pragma once

#include <cstdint>

#include "diag/exception.h"

// The server answered with an error item; the text is the server's, decoded to UTF-8. The server
// closes the connection after sending it.
class ServerErrorException : public Exception {
 public:
  explicit ServerErrorException(const char* text) : Exception(text) {}
};

// The server closed (or reset) the connection while a reply was awaited.
class ConnectionClosedException : public SocketException {
 public:
  ConnectionClosedException(int32_t errorCode, const char* text)
      : SocketException(errorCode, text) {}
};

// No reply, or no complete reply, within the time limit.
class ReplyTimeoutException : public SocketException {
 public:
  ReplyTimeoutException(int32_t errorCode, const char* text) : SocketException(errorCode, text) {}
};

// The server's reply does not follow the protocol (wrong item, wrong size, bad handshake).
class ProtocolException : public IOException {
 public:
  explicit ProtocolException(const char* text) : IOException(text) {}
};

// TLS failed: the handshake (a peer that does not speak TLS, a certificate that does not verify, a
// refusal by the peer), a malformed record, or the certificate files this client was given.
class TlsException : public SocketException {
 public:
  explicit TlsException(const char* text) : SocketException(0, text) {}
};

// The server's certificate is not the one this client trusts for it: a pinned fingerprint or the
// fingerprint recorded on first use differs from the one presented. Nothing was sent to the server.
class ServerIdentityException : public TlsException {
 public:
  explicit ServerIdentityException(const char* text) : TlsException(text) {}
};
