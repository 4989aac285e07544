/*
 * Puts TLS on the test client without giving OpenSSL a socket: ciphertext goes in and out through
 * two memory BIOs and the client's own loop moves the bytes. StartTls builds the objects and steps
 * the handshake, waiting in RunUntil whenever more input is needed. Afterwards ReceivedTls
 * decrypts into received, SendTls encrypts, and FlushTls passes whatever OpenSSL wrote to SendRaw.
 * The established flag separates the two stages: until it is set, ReceivedTls merely stores input
 * for the handshake.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/test_client_tls.h"

namespace testsupport {

namespace {

// Empties the thread's error queue as it reads, so an old error cannot colour the next
// SSL_get_error. With nothing queued, as when the peer just goes away, the fallback text is
// returned.
std::string OpenSslError() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "the connection ended";
  ERR_clear_error();
  return text;
}

// Hashes the DER form, so PEM layout does not matter. Each byte gives two digits, high half first:
// 0xA7 becomes "a7".
std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// Copies the text, because the memory belongs to the BIO and goes with it.
std::string TextOf(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

// Text that holds no readable certificate gives "", and the parse error is cleared rather than
// left for a later TLS call.
std::string PemFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string text = certificate != nullptr ? FingerprintOf(certificate) : "";
  X509_free(certificate);
  ERR_clear_error();
  return text;
}

void MakeRsaCertificate(const std::string& commonName, std::string* certificatePem,
                        std::string* keyPem) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. Signing comes last because the signature covers
  // every field set above.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  BIO* certificateBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certificateBio, certificate);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  *certificatePem = TextOf(certificateBio);
  *keyPem = TextOf(keyBio);
  BIO_free(certificateBio);
  BIO_free(keyBio);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// The BIOs are not freed here: SSL_set_bio gave them to ssl, and a second free would corrupt the
// heap.
TestClient::Tls::~Tls() {
  SSL_free(ssl);
  SSL_CTX_free(context);
}

// Needs an open TCP connection. On false, tlsError holds the reason and established stays unset.
bool TestClient::StartTls(const TlsOptions& options, int32_t timeoutMs) {
  tlsError.clear();
  if (!connected || !open) {
    tlsError = "not connected";
    return false;
  }
  tls = std::make_unique<Tls>();
  tls->context = SSL_CTX_new(TLS_client_method());
  // These protocol versions need security level 0 in OpenSSL 3; the version range alone would
  // leave the handshake refused.
  if (options.tls11Only) {
    SSL_CTX_set_security_level(tls->context, 0);
    SSL_CTX_set_min_proto_version(tls->context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls->context, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(tls->context, "DEFAULT:@SECLEVEL=0");
  }
  if (!options.trustPem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.trustPem.data(), static_cast<int>(options.trustPem.size()));
    X509* trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The store takes its own reference, so ours is released next.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(tls->context), trusted);
    X509_free(trusted);
    SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);
  }
  tls->ssl = SSL_new(tls->context);
  tls->input = BIO_new(BIO_s_mem());
  tls->output = BIO_new(BIO_s_mem());
  // An empty BIO must mean "try later", not end of file; SSL_get_error then reports the WANT_READ
  // that the loop below waits on.
  BIO_set_mem_eof_return(tls->input, -1);
  BIO_set_mem_eof_return(tls->output, -1);
  SSL_set_bio(tls->ssl, tls->input, tls->output);
  SSL_set_connect_state(tls->ssl);
  if (options.session != nullptr)
    SSL_set_session(tls->ssl, static_cast<SSL_SESSION*>(options.session.get()));
  // uv_now returns a cached time, so it is refreshed before the deadline is computed.
  uv_update_time(&loop);
  const uint64_t deadline = uv_now(&loop) + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int result = SSL_do_handshake(tls->ssl);
    // Sent before the result is checked: the last handshake message, or an alert on failure, must
    // still go out.
    FlushTls();
    if (result == 1) break;
    int code = SSL_get_error(tls->ssl, result);
    if (code != SSL_ERROR_WANT_READ) {
      tlsError = OpenSslError();
      return false;
    }
    size_t before = BIO_ctrl_pending(tls->input);
    uv_update_time(&loop);
    uint64_t now = uv_now(&loop);
    // Testing the deadline first also keeps the unsigned subtraction from wrapping.
    if (now >= deadline || !RunUntil([&] { return ended || BIO_ctrl_pending(tls->input) > before; },
                                     static_cast<int32_t>(deadline - now))) {
      tlsError = ended ? "the server ended the connection" : "the handshake did not end in time";
      return false;
    }
    // If bytes came together with the end, one more round lets OpenSSL read them, perhaps an alert
    // with the real reason.
    if (ended && BIO_ctrl_pending(tls->input) == before) {
      tlsError = "the server ended the connection";
      return false;
    }
  }
  tls->established = true;
  ReceivedTls(nullptr, 0);  // what came behind the handshake
  return true;
}

void TestClient::ReceivedTls(const char* data, size_t count) {
  if (count > 0) BIO_write(tls->input, data, static_cast<int>(count));
  if (!tls->established || tls->failed) return;
  // 16384 bytes is the largest plaintext of one TLS record.
  char plain[16384];
  for (;;) {
    size_t done = 0;
    ERR_clear_error();
    int result = SSL_read_ex(tls->ssl, plain, sizeof plain, &done);
    if (result == 1) {
      received.append(plain, done);
      continue;
    }
    int code = SSL_get_error(tls->ssl, result);
    if (code == SSL_ERROR_ZERO_RETURN) {
      ended = true;  // the server's close_notify
    } else if (code != SSL_ERROR_WANT_READ) {
      tls->failed = true;
      ended = true;
      tlsError = OpenSslError();
    }
    break;
  }
  // Reading can itself produce output, such as an alert.
  FlushTls();
}

void TestClient::FlushTls() {
  char* data = nullptr;
  long length = BIO_get_mem_data(tls->output, &data);
  if (length <= 0) return;
  std::string bytes(data, static_cast<size_t>(length));
  (void)BIO_reset(tls->output);
  SendRaw(bytes);
}

void TestClient::SendTls(const std::string& bytes) {
  if (!tls->established || tls->failed) return;
  size_t done = 0;
  if (!bytes.empty()) SSL_write_ex(tls->ssl, bytes.data(), bytes.size(), &done);
  FlushTls();
}

std::string TestClient::PeerFingerprint() const {
  if (tls == nullptr) return "";
  X509* certificate = SSL_get1_peer_certificate(tls->ssl);
  if (certificate == nullptr) return "";
  std::string text = FingerprintOf(certificate);
  X509_free(certificate);
  return text;
}

std::string TestClient::TlsVersion() const {
  return tls != nullptr ? SSL_get_version(tls->ssl) : "";
}

bool TestClient::TlsResumed() const {
  return tls != nullptr && SSL_session_reused(tls->ssl) == 1;
}

// The caller shares one reference, released by the deleter. Under TLS 1.3 tickets follow the
// handshake, so a resumable session exists only once ReceivedTls has read one.
std::shared_ptr<void> TestClient::TlsSession() const {
  if (tls == nullptr) return nullptr;
  SSL_SESSION* session = SSL_get1_session(tls->ssl);
  if (session == nullptr) return nullptr;
  return std::shared_ptr<void>(session,
                               [](void* s) { SSL_SESSION_free(static_cast<SSL_SESSION*>(s)); });
}

}  // namespace testsupport
