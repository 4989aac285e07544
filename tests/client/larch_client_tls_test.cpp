// larch-client over TLS against a real larchd with its TLS port on: the server's certificate
// checked against a CA (chain and host name), against a pinned fingerprint, and by trust on first
// use with the known servers file (recorded, accepted again, a changed certificate refused loudly);
// a TLS client on the plain port fails cleanly. The certificates are made here with OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_test.h"
#include "support/test_client.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::string kTool = std::string(LARCH_BIN_DIR) + "/larch-client" + LARCH_EXE_SUFFIX;

// A key and its certificate, both PEM.
struct Credential {
  std::string certificate;
  std::string key;
  EVP_PKEY* pkey = nullptr;  // owned
  X509* x509 = nullptr;      // owned

  Credential() = default;
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  ~Credential() {
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }
};

std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio, object), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// An ECDSA P-256 certificate named commonName, signed by issuer (null: by itself, a CA), valid
// from now for a day; subjectAltName as OpenSSL's configuration writes it ("DNS:localhost").
void MakeCredential(const char* commonName, const Credential* issuer, const char* subjectAltName,
                    Credential* made) {
  made->pkey = EVP_EC_gen("P-256");
  ASSERT_NE(made->pkey, nullptr);
  X509* certificate = made->x509 = X509_new();
  X509_set_version(certificate, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, made->pkey);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCertificate = issuer ? issuer->x509 : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  if (issuer) {
    AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, issuerCertificate, NID_subject_alt_name, subjectAltName);
  } else {
    AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  ASSERT_GT(X509_sign(certificate, issuer ? issuer->pkey : made->pkey, EVP_sha256()), 0);
  made->certificate =
      ToPem([](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); },
            certificate);
  made->key = ToPem(
      [](BIO* bio, void* k) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      made->pkey);
}

// "SHA256:" and the lowercase hex of the certificate's SHA-256.
std::string Fingerprint(const Credential& credential) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(X509_digest(credential.x509, EVP_sha256(), digest, &size), 1);
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

class ClientTlsTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    MakeCredential("Larch test CA", nullptr, nullptr, &authority);
    // The server's certificate names localhost only, so 127.0.0.1 does not match it.
    MakeCredential("localhost", &authority, "DNS:localhost", &serverCredential);
    WriteFile(scratch.Join("ca.pem"), authority.certificate);
    tlsPort = FreePort();
    ASSERT_TRUE(StartWith(serverCredential));
  }

  // (Re)starts the server with the TLS port and the given certificate and key files.
  bool StartWith(const Credential& credential) {
    std::string certificate = server.Directory() + "/server.pem";
    std::string key = server.Directory() + "/server.key";
    WriteFile(certificate, credential.certificate);
    WriteFile(key, credential.key);
    if (!configured)
      server.Settings("tls_port=" + std::to_string(tlsPort) + "\ntls_certificate=" + certificate +
                      "\ntls_private_key=" + key + "\n");
    configured = true;
    return server.Start();
  }

  // Runs larch-client with TLS on the server's TLS port (unless args set -p), its known servers
  // file under the scratch directory.
  RunResult Run(std::vector<std::string> args, bool tlsPortFirst = true) {
    if (tlsPortFirst) args.insert(args.begin(), {"--tls", "-p", std::to_string(tlsPort)});
    std::vector<std::string> env = {"LARCH_PASSWORD=", "HOME=" + scratch.Path(),
                                    "XDG_CONFIG_HOME=" + scratch.Join("config"),
                                    "APPDATA=" + scratch.Join("config")};
    return RunProgram(kTool, args, 30000, env);
  }
  std::string KnownServersFile() const { return scratch.Join("config/larch/known_servers"); }
  std::string TlsPeer() const { return "127.0.0.1:" + std::to_string(tlsPort); }

  TempDir scratch;
  Credential authority, serverCredential;
  uint16_t tlsPort = 0;
  bool configured = false;  // larchd.ini is written
};

TEST_F(ClientTlsTest, CaVerifiesTheChainAndTheHostName) {
  RunResult r = Run({"-H", "localhost", "--ca", scratch.Join("ca.pem"), "status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json status = nlohmann::json::parse(r.out);  // the output is one JSON object
  EXPECT_EQ(status["server"], "localhost:" + std::to_string(tlsPort));
  EXPECT_EQ(status["connections"]["logged_in"], 1);
  EXPECT_EQ(r.err, "");

  r = Run({"-H", "localhost", "--ca", scratch.Join("ca.pem"), "get-settings", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["content"], ReadFile(server.Directory() + "/larchd.ini"));
  EXPECT_FALSE(testsupport::FileExists(KnownServersFile()));  // a CA needs no record

  // The certificate names localhost, not the address.
  r = Run({"--ca", scratch.Join("ca.pem"), "ping", "-c", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("The certificate of " + TlsPeer() +
                               " does not verify: IP address mismatch"));
  // Another authority.
  Credential stranger;
  MakeCredential("Another CA", nullptr, nullptr, &stranger);
  WriteFile(scratch.Join("other.pem"), stranger.certificate);
  r = Run({"-H", "localhost", "--ca", scratch.Join("other.pem"), "ping", "-c", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("does not verify: unable to get local issuer certificate"));
  // A CA file that is not one.
  r = Run({"--ca", scratch.Join("missing.pem"), "ping", "-c", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Cannot read the CA certificates in \"" +
                               scratch.Join("missing.pem") + "\""));
}

TEST_F(ClientTlsTest, PinnedFingerprintIsTheOnlyCertificateAccepted) {
  std::string fingerprint = Fingerprint(serverCredential);
  // Any case, with colons between the digits.
  std::string written = "sha256:";
  for (size_t i = 7; i < fingerprint.size(); i += 2)
    written += (i > 7 ? ":" : "") +
               std::string(1, static_cast<char>(std::toupper(fingerprint[i]))) +
               std::string(1, static_cast<char>(std::toupper(fingerprint[i + 1])));
  RunResult r = Run({"--fingerprint", written, "status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["server"], TlsPeer());
  EXPECT_FALSE(testsupport::FileExists(KnownServersFile()));

  std::string wrong = Fingerprint(authority);
  r = Run({"--fingerprint", wrong, "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("is not the pinned one, nothing was sent to it: it presented " +
                               fingerprint + ", the pinned fingerprint is " + wrong));
  // The refused connection never logged in.
  EXPECT_EQ(server.CountInLog("Login succeeded"), 1);

  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"--fingerprint", fingerprint.substr(0, 70), "ping"},
        {"--fingerprint", fingerprint, "--ca", scratch.Join("ca.pem"), "ping"}}) {
    r = Run(line);
    EXPECT_EQ(r.exitCode, 2) << line[1];
  }
}

TEST_F(ClientTlsTest, TrustOnFirstUseRecordsAcceptsAndRefusesAChangedCertificate) {
  // The file may hold other lines already: the server's line is added after them.
  std::string before = "# servers\nother.example:4998 " + Fingerprint(authority) + "\n";
  std::filesystem::create_directories(scratch.Join("config/larch"));
  WriteFile(KnownServersFile(), before);

  std::string fingerprint = Fingerprint(serverCredential);
  RunResult r = Run({"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["server"], TlsPeer());  // stdout: the object alone
  EXPECT_THAT(r.err, HasSubstr("first connection to " + TlsPeer() + " over TLS: its certificate " +
                               fingerprint + " is now trusted (recorded in " + KnownServersFile()));
  EXPECT_EQ(ReadFile(KnownServersFile()), before + TlsPeer() + " " + fingerprint + "\n");

  r = Run({"ping", "-c", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // known: nothing to say
  EXPECT_EQ(ReadFile(KnownServersFile()), before + TlsPeer() + " " + fingerprint + "\n");

  // The same port, another certificate.
  ASSERT_EQ(server.Stop(), 0);
  Credential replaced;
  MakeCredential("localhost", &authority, "DNS:localhost", &replaced);
  ASSERT_TRUE(StartWith(replaced));
  r = Run({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("THE CERTIFICATE OF THE SERVER " + TlsPeer() + " HAS CHANGED"));
  EXPECT_THAT(r.err, HasSubstr("it presented  " + Fingerprint(replaced)));
  EXPECT_THAT(r.err,
              HasSubstr("recorded was  " + fingerprint + " (" + KnownServersFile() + " line 3)"));
  EXPECT_THAT(r.err, HasSubstr("remove line 3 from " + KnownServersFile()));
  EXPECT_EQ(server.CountInLog("Login succeeded"), 1);  // only the first status logged in
  EXPECT_EQ(ReadFile(KnownServersFile()), before + TlsPeer() + " " + fingerprint + "\n");
}

TEST_F(ClientTlsTest, TlsClientOnThePlainPortFailsCleanly) {
  RunResult r = Run({"--tls", "-p", std::to_string(server.Port()), "ping", "-c", "1"}, false);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  std::string peer = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_THAT(r.err, HasSubstr("larch-client: TLS handshake with " + peer + " failed: "));
  EXPECT_THAT(r.err, HasSubstr("is this the server's TLS port?"));
  EXPECT_FALSE(testsupport::FileExists(KnownServersFile()));
  // The server goes on serving.
  r = Run({"-p", std::to_string(server.Port()), "ping", "-c", "1"}, false);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
