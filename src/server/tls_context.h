// TlsContext: the server side of TLS for the TLS port: one OpenSSL context (TLS 1.2 and 1.3 only,
// session resumption by tickets and a bounded session cache) with the certificate and private key
// it presents. set up() loads the two PEM files, or, when both are missing, makes a self-signed
// certificate (ECDSA P-256, the host name, ten years) and writes the key (private, as the account
// file) and the certificate. The Server owns it; used on the loop thread only.
#pragma once

#include <cstdint>

#include "base/counted_string.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

class TlsContext {
 public:
  static constexpr int32_t kValidDays = 3650;      // a made certificate's lifetime
  static constexpr long kSessionCacheSize = 4096;  // sessions kept for resumption by id

  TlsContext() noexcept = default;
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Loads the certificate (with any chain behind it) and the key from their files; makes and
  // writes both first when neither exists (hostName then names the certificate). Raises an
  // Exception that says what is wrong: one file without the other, a file that cannot be read or
  // holds no PEM certificate or key, a key that does not match the certificate.
  void setUp(const char* certificatePath, const char* keyPath, const char* hostName);

  // Whether setUp() made the certificate.
  bool generated() const noexcept { return made; }
  // "SHA256:" + 64 lowercase hex digits: SHA-256 of the certificate in DER.
  const CountedString& fingerprint() const noexcept { return certificateFingerprint; }
  // The OpenSSL context each TLS connection is made from; null before setUp().
  ssl_ctx_st* handle() const noexcept { return context; }

  // "SHA256:<hex>" of a PEM certificate text (the first certificate in it); raises on a text
  // that holds none.
  static CountedString FingerprintOfPem(const CountedString& pem);

 private:
  ssl_ctx_st* context = nullptr;  // owned
  CountedString certificateFingerprint;
  bool made = false;
};
