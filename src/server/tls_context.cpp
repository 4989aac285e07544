/*
 * Prepares the OpenSSL context that server connections are created from. setUp() either reads the
 * certificate and key files or makes a self-signed pair and stores it, and from there both cases
 * take the same path: the PEM texts are parsed, checked against each other and installed in a new
 * SSL_CTX. The order matters, since the certificate must be in place before its chain and the
 * fingerprint is taken only when everything was accepted. OpenSSL failures go through Check or
 * ThrowTls, which raise an Exception with the library's reason and leave the error queue empty.
 */
#include "server/tls_context.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/file.h"
#include "base/string_builder.h"
#include "diag/exception.h"

namespace {

// These deleters let OpenSSL objects live in unique_ptr, so a Check that throws halfway through
// still releases what was made before it.
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;

// Raises an Exception: what + ": " + OpenSSL's reason for the last failure, when it gave one.
[[noreturn]] void ThrowTls(const char* what) {
  StringBuilder text;
  text.Append(what);
  // Takes the newest queued error, and clears the queue only after the reason was looked up, so
  // that nothing stale is blamed for a later failure on this thread.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason != nullptr) text.Append(": ").Append(reason);
  ERR_clear_error();
  throw Exception(text.CStr());
}

void Check(bool ok, const char* what) {
  if (!ok) ThrowTls(what);
}

// "<what> \"<path>\"" for the messages about one file.
CountedString Named(const char* what, const char* path) {
  StringBuilder text;
  text.Append(what).Append(" \"").Append(path).Append('"');
  return text.ToString();
}

BioPtr ReadOnlyBio(const CountedString& text) {
  // The BIO reads the text in place without copying it, so the text must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(text.CStr(), text.Length()));
  Check(bio != nullptr, "TLS: no memory for a PEM text");
  return bio;
}

CountedString FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(X509_digest(certificate, EVP_sha256(), digest, &length) == 1,
        "TLS: the certificate's fingerprint");
  static const char kDigits[] = "0123456789abcdef";
  StringBuilder text;
  text.Append("SHA256:");
  // Each byte gives two digits, the high half first: 0xA7 becomes "a7". SHA-256 yields 32 bytes,
  // so the text is 7 + 64 = 71 characters long.
  for (unsigned int i = 0; i < length; ++i) {
    text.Append(kDigits[digest[i] >> 4]).Append(kDigits[digest[i] & 15]);
  }
  return text.ToString();
}

CountedString PemOfBio(BIO* bio) {
  char* data = nullptr;
  // The PEM text in a memory BIO has no terminating zero, so the length must go along with the
  // pointer.
  long length = BIO_get_mem_data(bio, &data);
  return CountedString(data, static_cast<int32_t>(length));
}

// A self-signed certificate for hostName (subject and issuer CN, subject alternative name) over a
// new ECDSA P-256 key, valid from now for kValidDays; both as PEM texts.
void MakeCertificate(const char* hostName, CountedString& certificatePem, CountedString& keyPem) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "TLS: making an ECDSA P-256 key");
  X509Ptr certificate(X509_new());
  Check(certificate != nullptr, "TLS: no memory for a certificate");
  X509* cert = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, which the alternative name extension
  // needs.
  Check(X509_set_version(cert, 2) == 1, "TLS: certificate version");
  // A random positive serial of 127 bits, so two certificates made for one host differ.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  Check(serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
        "TLS: certificate serial number");
  Check(
      X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
          X509_time_adj_ex(X509_getm_notAfter(cert), TlsContext::kValidDays, 0, nullptr) != nullptr,
      "TLS: certificate validity");
  Check(X509_set_pubkey(cert, key.get()) == 1, "TLS: certificate key");
  X509_NAME* name = X509_get_subject_name(cert);
  // The name belongs to the certificate, so the entry goes straight into the subject. The issuer
  // is set afterwards because it takes a copy, which must already contain the CN.
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(hostName), -1, -1,
                                   0) == 1 &&
            X509_set_issuer_name(cert, name) == 1,
        "TLS: certificate name");
  // Clients that follow current rules match the host against the alternative name and ignore the
  // CN, so the host name is given in both.
  StringBuilder altName;
  altName.Append("DNS:").Append(hostName);
  X509V3_CTX extensions;
  X509V3_set_ctx_nodb(&extensions);
  // The certificate is passed as issuer and as subject, since it signs itself.
  X509V3_set_ctx(&extensions, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &extensions, NID_subject_alt_name, altName.CStr());
  Check(extension != nullptr, "TLS: certificate alternative name");
  // X509_add_ext stores a copy, so the extension is freed here in either case, before the Check
  // that may throw.
  int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added == 1, "TLS: certificate alternative name");
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it.
  Check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "TLS: signing the certificate");

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr certificateBio(BIO_new(BIO_s_mem()));
  Check(keyBio != nullptr && certificateBio != nullptr, "TLS: no memory for PEM texts");
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded at
  // start without a prompt.
  Check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "TLS: writing the key");
  Check(PEM_write_bio_X509(certificateBio.get(), cert) == 1, "TLS: writing the certificate");
  keyPem = PemOfBio(keyBio.get());
  certificatePem = PemOfBio(certificateBio.get());
}

}  // namespace

TlsContext::~TlsContext() {
  SSL_CTX_free(context);
}

CountedString TlsContext::FingerprintOfPem(const CountedString& pem) {
  BioPtr bio = ReadOnlyBio(pem);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(certificate != nullptr, "TLS: no PEM certificate");
  return FingerprintOf(certificate.get());
}

void TlsContext::setUp(const char* certificatePath, const char* keyPath, const char* hostName) {
  bool haveCertificate = File::Exists(certificatePath);
  bool haveKey = File::Exists(keyPath);
  // Both files present are read, neither present means a new pair, and exactly one is refused,
  // since making the other would not match it or would overwrite a file the operator supplied.
  // With only the key there, the message names tls_certificate as missing and tls_private_key as
  // existing.
  if (haveCertificate != haveKey) {
    StringBuilder text;
    text.Append(haveKey ? "tls_certificate \"" : "tls_private_key \"");
    text.Append(haveKey ? certificatePath : keyPath).Append("\" is missing while ");
    text.Append(haveKey ? "tls_private_key \"" : "tls_certificate \"");
    text.Append(haveKey ? keyPath : certificatePath);
    text.Append("\" exists: give both files, or remove the other to have a certificate made");
    throw Exception(text.CStr());
  }
  CountedString certificatePem, keyPem;
  if (!haveCertificate) {
    MakeCertificate(hostName, certificatePem, keyPem);
    // The key first and private: a certificate without its key is the one-sided case above.
    File::ReplaceContent(keyPath, keyPem.CStr(), static_cast<size_t>(keyPem.Length()), true);
    File::ReplaceContent(certificatePath, certificatePem.CStr(),
                         static_cast<size_t>(certificatePem.Length()));
    made = true;
  } else {
    certificatePem = File::ReadAll(certificatePath);
    keyPem = File::ReadAll(keyPath);
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx != nullptr, "TLS: no memory for a context");
  // The new context goes into the member at once, so the destructor frees it even if a later step
  // throws. Connections made from an earlier context hold their own reference to it and keep
  // working.
  SSL_CTX_free(context);
  context = ctx;
  Check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "TLS: protocol versions");
  // No renegotiation a peer could ask for again and again; idle connections give their record
  // buffers back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption: tickets (TLS 1.2 and 1.3), and a bounded cache for TLS 1.2 clients without them.
  static const unsigned char kSessionContext[] = "larchd";
  // The terminating zero is left out, so the context id is 6 bytes long. OpenSSL ties sessions to
  // this id and resumes them only under the same one.
  Check(SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) == 1,
        "TLS: session context");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  // One ticket per full TLS 1.3 handshake instead of OpenSSL's default of two.
  SSL_CTX_set_num_tickets(ctx, 1);

  BioPtr certificateBio = ReadOnlyBio(certificatePem);
  // Reads the first certificate in the file, so the server's own has to stand before its chain.
  X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) ThrowTls(Named("TLS: no PEM certificate in", certificatePath).CStr());
  // The context takes its own reference here, so certificate stays valid for the key check and the
  // fingerprint below.
  Check(SSL_CTX_use_certificate(ctx, certificate.get()) == 1,
        Named("TLS: unusable certificate in", certificatePath).CStr());
  // The chain after it, as a file from a certificate authority holds it.
  for (;;) {
    // The same BIO continues behind the previous certificate, and null ends the loop. A file with
    // only the server's certificate adds no chain.
    X509* next = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    // On success the context takes over next without adding a reference, so it is freed here only
    // on failure.
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      ThrowTls(Named("TLS: unusable chain certificate in", certificatePath).CStr());
    }
  }
  ERR_clear_error();  // the end of the chain is a "no start line" error
  BioPtr keyBio = ReadOnlyBio(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) ThrowTls(Named("TLS: no PEM private key in", keyPath).CStr());
  // Compared before the key is installed, so that a mismatch gives a message naming both files.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    StringBuilder text;
    text.Append("TLS: the private key \"").Append(keyPath);
    text.Append("\" does not match the certificate \"").Append(certificatePath).Append('"');
    ERR_clear_error();
    throw Exception(text.CStr());
  }
  Check(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1,
        Named("TLS: unusable private key in", keyPath).CStr());
  certificateFingerprint = FingerprintOf(certificate.get());
}
