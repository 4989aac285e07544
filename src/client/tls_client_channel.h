// TlsClientChannel: TLS (1.2 or 1.3, OpenSSL) over a connected blocking socket that it does not
// own. The TLS engine works on memory buffers and every byte crosses the socket through the
// platform layer (platform/tcp_socket.h), so each wait has the same time limit as on a plain
// connection and no system call is made here. One thread uses it at a time. The session, its
// buffers and its OpenSSL context are owned by the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/counted_string.h"
#include "client/known_servers.h"
#include "platform/tcp_socket.h"

class TlsClientChannel {
 public:
  // How the server's certificate is checked during the handshake.
  struct Verification {
    // PEM file of the certificates to trust: the chain must lead to one of them and the
    // certificate must name the host (a name, or an IPv4 address). Empty: no check here, the
    // caller compares the fingerprint afterwards.
    CountedString caFile;
  };

  // Prepares a session for host (sent as SNI unless it is an IPv4 address). Raises TlsException
  // when the CA file cannot be read.
  TlsClientChannel(platform::SocketHandle socket, const CountedString& host,
                   const Verification& verification);
  ~TlsClientChannel();
  TlsClientChannel(const TlsClientChannel&) = delete;
  TlsClientChannel& operator=(const TlsClientChannel&) = delete;

  // The handshake; each wait for the peer at most timeoutMs (negative: without limit). Raises
  // TlsException (a failed verification with OpenSSL's reason), ConnectionClosedException,
  // ReplyTimeoutException or SocketException; peer ("host:port") names the server in the texts.
  void handshake(int32_t timeoutMs, const CountedString& peer);
  // SHA-256 of the certificate the server presented.
  CertificateFingerprint peerFingerprint() const;

  // As platform::SendAll and platform::ReceiveSome, through TLS: false with the system's last
  // error when the socket fails (kErrorTimedOut when nothing came in time); *done is 0 when the
  // peer has closed the connection. A TLS failure raises TlsException.
  [[nodiscard]] bool sendAll(const void* data, size_t n);
  [[nodiscard]] bool receiveSome(void* buffer, size_t n, int32_t timeoutMs, size_t* done);
  // Sends the TLS close notice, without waiting for anything; failures are of no interest.
  void shutdown() noexcept;

 private:
  struct Session;  // the OpenSSL objects
  // Outcome of one step of the engine.
  enum class Step { kDone, kClosed, kSocketFailed };
  // Runs operation (an SSL_* call returning its int result) until it completes, moving bytes
  // between the engine and the socket; *result receives the call's result.
  template <class Operation>
  Step drive(Operation operation, int32_t timeoutMs, const char* what, int* result);
  // Moves what the engine has written to the socket; false when the socket fails.
  bool flush();
  [[noreturn]] void raise(const char* what, unsigned long error);

  platform::SocketHandle socket;  // not owned; outlives the channel
  std::unique_ptr<Session> session;
  CountedString peerName;  // "host:port", for messages
};
