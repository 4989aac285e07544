#include "client/tls_client_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include "base/string_builder.h"
#include "client/client_error.h"
#include "platform/system_error.h"

namespace {

// The largest piece handed to the engine at once: one TLS record's worth, so a large settings
// text is never held twice in memory.
constexpr size_t kPiece = 16384;

// OpenSSL's text for error (its reason alone when it has one, else the whole error line).
void AppendOpenSslReason(StringBuilder& text, unsigned long error) {
  const char* reason = error ? ERR_reason_error_string(error) : nullptr;
  if (reason) {
    text.Append(reason);
  } else if (error) {
    char line[256];
    ERR_error_string_n(error, line, sizeof line);
    text.Append(line);
  } else {
    text.Append("unknown TLS failure");
  }
}

// Whether the engine's failure means that the peer's bytes were not TLS at all.
bool NotTls(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  int reason = ERR_GET_REASON(error);
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNKNOWN_PROTOCOL;
}

}  // namespace

struct TlsClientChannel::Session {
  SSL_CTX* context = nullptr;  // owned
  SSL* ssl = nullptr;          // owned; owns input and output
  BIO* input = nullptr;        // bytes received from the socket, for the engine
  BIO* output = nullptr;       // bytes the engine wrote, for the socket

  ~Session() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

TlsClientChannel::TlsClientChannel(platform::SocketHandle connected, const CountedString& host,
                                   const Verification& verification)
    : socket(connected), session(std::make_unique<Session>()) {
  SSL_CTX* context = session->context = SSL_CTX_new(TLS_client_method());
  if (!context) raise("preparing TLS", ERR_get_error());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  bool verify = !verification.caFile.Empty();
  if (verify) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(context, verification.caFile.CStr(), nullptr) != 1) {
      StringBuilder text;
      text.Append("Cannot read the CA certificates in \"").Append(verification.caFile);
      text.Append("\": ");
      AppendOpenSslReason(text, ERR_get_error());
      throw TlsException(text.CStr());
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = session->ssl = SSL_new(context);
  if (!ssl) raise("preparing TLS", ERR_get_error());
  session->input = BIO_new(BIO_s_mem());
  session->output = BIO_new(BIO_s_mem());
  if (!session->input || !session->output) {
    BIO_free(session->input);
    BIO_free(session->output);
    raise("preparing TLS", ERR_get_error());
  }
  BIO_set_mem_eof_return(session->input, -1);  // no bytes yet: "try again", never the end
  SSL_set_bio(ssl, session->input, session->output);
  // An address is never sent as a server name (RFC 6066); it is checked against the
  // certificate's IP addresses instead.
  bool address = platform::ParseDottedQuad(host.CStr()) != 0xFFFFFFFF;
  if (!address) SSL_set_tlsext_host_name(ssl, host.CStr());
  if (verify) {
    int named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.CStr())
                        : SSL_set1_host(ssl, host.CStr());
    if (named != 1) raise("preparing TLS", ERR_get_error());
  }
  SSL_set_connect_state(ssl);
}

TlsClientChannel::~TlsClientChannel() = default;

bool TlsClientChannel::flush() {
  char* data = nullptr;
  long n = BIO_get_mem_data(session->output, &data);
  if (n <= 0) return true;
  bool sent = platform::SendAll(socket, data, static_cast<size_t>(n));
  (void)BIO_reset(session->output);  // a memory buffer's reset cannot fail
  return sent;
}

template <class Operation>
TlsClientChannel::Step TlsClientChannel::drive(Operation operation, int32_t timeoutMs,
                                               const char* what, int* result) {
  for (;;) {
    ERR_clear_error();
    int r = operation();
    int error = SSL_get_error(session->ssl, r);
    unsigned long detail = ERR_peek_last_error();
    if (!flush()) return Step::kSocketFailed;
    if (error == SSL_ERROR_NONE) {
      *result = r;
      return Step::kDone;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return Step::kClosed;
    if (error == SSL_ERROR_WANT_WRITE) continue;  // the output was just moved to the socket
    if (error != SSL_ERROR_WANT_READ) raise(what, detail);
    char block[kPiece];
    size_t got = 0;
    if (!platform::ReceiveSome(socket, block, sizeof block, timeoutMs, &got))
      return Step::kSocketFailed;
    if (got == 0) return Step::kClosed;
    if (BIO_write(session->input, block, static_cast<int>(got)) != static_cast<int>(got))
      raise(what, ERR_get_error());
  }
}

void TlsClientChannel::raise(const char* what, unsigned long error) {
  StringBuilder text;
  // Without a CA file nothing is verified in the handshake (the fingerprint is compared after it),
  // so the verification result is of interest only with one.
  bool verifying = session->ssl && (SSL_get_verify_mode(session->ssl) & SSL_VERIFY_PEER) != 0;
  long verified = verifying ? SSL_get_verify_result(session->ssl) : X509_V_OK;
  if (verified != X509_V_OK) {
    text.Append("The certificate of ").Append(peerName).Append(" does not verify: ");
    text.Append(X509_verify_cert_error_string(verified));
    throw TlsException(text.CStr());
  }
  text.Append("TLS ").Append(what);
  if (!peerName.Empty()) text.Append(" with ").Append(peerName);
  text.Append(" failed: ");
  AppendOpenSslReason(text, error);
  if (NotTls(error)) text.Append(" (the peer does not speak TLS: is this the server's TLS port?)");
  throw TlsException(text.CStr());
}

void TlsClientChannel::handshake(int32_t timeoutMs, const CountedString& peer) {
  peerName = peer;
  int result = 0;
  Step step = drive([&] { return SSL_connect(session->ssl); }, timeoutMs, "handshake", &result);
  if (step == Step::kDone) return;
  uint32_t code = step == Step::kClosed ? 0 : platform::LastErrorCode();
  int32_t number = static_cast<int32_t>(code);
  StringBuilder text;
  if (code == 0 || code == platform::kErrorConnectionReset) {
    text.Append("The server ").Append(peer).Append(" closed the connection in the TLS handshake");
    text.Append(" (is this the server's TLS port?)");
    throw ConnectionClosedException(number, text.CStr());
  }
  if (code == platform::kErrorTimedOut) {
    text.Append("No answer from ").Append(peer).Append(" within ").AppendInt(timeoutMs);
    text.Append(" ms in the TLS handshake (is this the server's TLS port?)");
    throw ReplyTimeoutException(number, text.CStr());
  }
  char reason[256];
  platform::SystemErrorText(code, reason, sizeof reason);
  text.Append("The TLS handshake with ").Append(peer).Append(" failed: ").Append(reason);
  throw SocketException(number, text.CStr());
}

CertificateFingerprint TlsClientChannel::peerFingerprint() const {
  X509* certificate = SSL_get1_peer_certificate(session->ssl);
  CertificateFingerprint fingerprint;
  unsigned int size = 0;
  bool made = certificate && X509_digest(certificate, EVP_sha256(), fingerprint.bytes, &size) == 1;
  X509_free(certificate);
  if (!made || size != CertificateFingerprint::kSize) {
    StringBuilder text;
    text.Append("The server ").Append(peerName).Append(" presented no certificate");
    throw TlsException(text.CStr());
  }
  return fingerprint;
}

bool TlsClientChannel::sendAll(const void* data, size_t n) {
  const char* bytes = static_cast<const char*>(data);
  while (n > 0) {
    int piece = static_cast<int>(n < kPiece ? n : kPiece);
    int written = 0;
    // After the handshake a write never waits for the peer (no renegotiation is allowed).
    Step step =
        drive([&] { return SSL_write(session->ssl, bytes, piece); }, -1, "sending", &written);
    if (step == Step::kClosed) platform::SetLastErrorCode(platform::kErrorConnectionReset);
    if (step != Step::kDone) return false;
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

bool TlsClientChannel::receiveSome(void* buffer, size_t n, int32_t timeoutMs, size_t* done) {
  int want = static_cast<int>(n < INT_MAX ? n : INT_MAX);
  int got = 0;
  Step step =
      drive([&] { return SSL_read(session->ssl, buffer, want); }, timeoutMs, "receiving", &got);
  if (step == Step::kSocketFailed) return false;
  *done = step == Step::kClosed ? 0 : static_cast<size_t>(got);
  return true;
}

void TlsClientChannel::shutdown() noexcept {
  ERR_clear_error();
  (void)SSL_shutdown(session->ssl);  // queues the close notice; the peer's is not awaited
  (void)flush();                     // a peer that has gone needs no notice
  ERR_clear_error();
}
