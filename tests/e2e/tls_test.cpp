// End to end: the TLS port beside the plain one. With tls_port set and no certificate, the server
// makes one (the key private), logs its fingerprint at every start and serves the same protocol
// inside TLS (ping, login, get and set settings), with resumption; given certificate and key files
// are used as they are; one file without the other, or a key of another certificate, fails the
// start; a peer that speaks bad TLS is refused with one line and the server goes on serving; the
// deadlines and the pre-login budget hold on the TLS port too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/file.h"
#include "support/file_access.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"
#include "support/texts.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;

// Options that trust only the given certificate (and resume the session when one is given).
TlsOptions Trust(const std::string& pem, std::shared_ptr<void> session = nullptr) {
  TlsOptions options;
  options.trustPem = pem;
  options.session = std::move(session);
  return options;
}

class TlsTest : public ServerTest {
 protected:
  // Starts the server with the TLS port on a free port and the given further lines.
  bool StartWithTls(const std::string& lines = "") {
    tlsPort = FreePort();
    server.Settings("tls_port=" + std::to_string(tlsPort) + "\n" + lines);
    return server.Start();
  }
  std::string Path(const std::string& name) const { return server.Directory() + "/" + name; }
  std::string Read(const std::string& name) const {
    return File::Exists(Path(name).c_str()) ? File::ReadAll(Path(name).c_str()).CStr() : "";
  }
  void Write(const std::string& name, const std::string& text) const {
    File::ReplaceContent(Path(name).c_str(), text.data(), text.size());
  }
  // Every "SHA256:<hex>" the log's TLS lines name, in order.
  std::vector<std::string> LoggedFingerprints() const {
    std::vector<std::string> found;
    std::string log = server.Log();
    std::regex line(
        "INFO +TLS on port [0-9]+, certificate \"[^\"]*\" fingerprint (SHA256:[0-9a-f]{64})\r?\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
      found.push_back((*it)[1]);
    return found;
  }
  // A TLS connection to the TLS port; null (and a failure) when the handshake failed.
  std::unique_ptr<TestClient> TlsClient(const TlsOptions& options = {},
                                        Where where = Where::current()) {
    auto client = std::make_unique<TestClient>();
    if (!client->Connect(tlsPort)) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "no connection to the TLS port";
      return nullptr;
    }
    if (!client->StartTls(options)) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "TLS handshake: " << client->TlsError();
      return nullptr;
    }
    return client;
  }
  // Refusals of each cause from "larch-client status --json" on the plain port.
  uint64_t Refusals(const char* cause) {
    RunResult run = RunProgram(std::string(LARCH_BIN_DIR) + "/larch-client" + LARCH_EXE_SUFFIX,
                               {"-p", std::to_string(server.Port()), "status", "--json"}, 30000,
                               {"LARCH_PASSWORD="});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    size_t at = run.out.find(std::string("\"") + cause + "\":");
    if (at == std::string::npos) return 0;
    return std::stoull(run.out.substr(run.out.find(':', at) + 1));
  }

  uint16_t tlsPort = 0;
};

TEST_F(TlsTest, MadeCertificateServesTheProtocolAndIsKeptAcrossStarts) {
  ASSERT_TRUE(StartWithTls());
  std::string certificate = Read("larchd.crt");
  ASSERT_THAT(certificate, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(Read("larchd.key"), HasSubstr("PRIVATE KEY-----"));
  EXPECT_TRUE(HasFileAccess(Path("larchd.key"), FileAccess::kPrivate))
      << FileAccessText(Path("larchd.key"));
  EXPECT_EQ(server.CountInLog("TLS: made a self-signed certificate"), 1);
  std::vector<std::string> logged = LoggedFingerprints();
  ASSERT_EQ(logged.size(), 1u) << server.Log();
  EXPECT_EQ(logged[0], PemFingerprint(certificate));

  // Verified against the certificate the server wrote; the fingerprint is the one logged.
  auto client = TlsClient(Trust(certificate));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->PeerFingerprint(), logged[0]);
  EXPECT_THAT(client->TlsVersion(), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
  ASSERT_TRUE(client->Handshake());
  ExpectOpen(*client);
  LogIn(*client);
  SettingsReply before = GetSettings(*client);
  std::string text = before.text + "ban_mask=192.0.2.9\n";
  EXPECT_NE(SetSettings(*client, text, before.version), 0u);
  EXPECT_EQ(GetSettings(*client).text, text);
  EXPECT_THAT(Read("larchd.ini"), HasSubstr("ban_mask=192.0.2.9"));

  // A reconnecting client resumes its session.
  std::shared_ptr<void> session = client->TlsSession();
  ASSERT_NE(session, nullptr);
  auto again = TlsClient(Trust(certificate, session));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->TlsResumed());
  ASSERT_TRUE(again->Handshake());
  ExpectOpen(*again);

  // The next start uses the same files and logs the same fingerprint again.
  client.reset();
  again.reset();
  ASSERT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Read("larchd.crt"), certificate);
  EXPECT_EQ(server.CountInLog("TLS: made a self-signed certificate"), 1);
  logged = LoggedFingerprints();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], logged[0]);
  auto later = TlsClient(Trust(certificate));
  ASSERT_NE(later, nullptr);
  ASSERT_TRUE(later->Handshake());
  ExpectOpen(*later);
}

TEST_F(TlsTest, GivenCertificateAndKeyFilesAreUsed) {
  std::string certificate, key;
  MakeRsaCertificate("larch.test", &certificate, &key);
  // std::filesystem, not File::CreateDirectory: <uv.h> brings <windows.h>, whose CreateDirectory
  // macro renames the call on Windows.
  ASSERT_TRUE(std::filesystem::create_directory(Path("tls")));
  Write("tls/server.pem", certificate);
  Write("tls/server.key", key);
  ASSERT_TRUE(StartWithTls("tls_certificate=tls/server.pem\ntls_private_key=tls/server.key\n"));
  EXPECT_EQ(server.CountInLog("TLS: made a self-signed certificate"), 0);
  EXPECT_FALSE(File::Exists(Path("larchd.crt").c_str()));
  std::vector<std::string> logged = LoggedFingerprints();
  ASSERT_EQ(logged.size(), 1u) << server.Log();
  EXPECT_EQ(logged[0], PemFingerprint(certificate));
  auto client = TlsClient(Trust(certificate));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->PeerFingerprint(), PemFingerprint(certificate));
  ASSERT_TRUE(client->Handshake());
  LogIn(*client);
  SettingsReply before = GetSettings(*client);
  EXPECT_EQ(before.text, Read("larchd.ini"));
  // A text of many records, each way.
  std::string large = before.text;
  while (large.size() < 300 * 1024) large += "# " + std::string(98, 'x') + "\n";
  uint32_t version = SetSettings(*client, large, before.version);
  EXPECT_NE(version, 0u);
  SettingsReply after = GetSettings(*client);
  EXPECT_EQ(after.version, version);
  EXPECT_TRUE(after.text == large) << after.text.size() << " bytes back";
}

TEST_F(TlsTest, OneFileWithoutTheOtherOrAForeignKeyFailsTheStart) {
  std::string certificate, key, otherCertificate, otherKey;
  MakeRsaCertificate("one", &certificate, &key);
  MakeRsaCertificate("two", &otherCertificate, &otherKey);
  struct Case {
    const char* name;
    const char* certificate;  // what larchd.crt holds (null: no file)
    const char* key;          // what larchd.key holds
    const char* error;
  };
  const Case cases[] = {
      {"certificate only", certificate.c_str(), nullptr, "\" is missing while tls_certificate \""},
      {"key only", nullptr, key.c_str(), "\" is missing while tls_private_key \""},
      {"key of another certificate", certificate.c_str(), otherKey.c_str(),
       "does not match the certificate"},
      {"no certificate in the file", "not a certificate\n", key.c_str(), "no PEM certificate in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LarchServer one;
    uint16_t port = FreePort();
    one.Settings("tls_port=" + std::to_string(port) + "\n");
    std::string dir = one.Directory() + "/";
    if (c.certificate != nullptr)
      File::ReplaceContent((dir + "larchd.crt").c_str(), c.certificate, std::strlen(c.certificate));
    if (c.key != nullptr)
      File::ReplaceContent((dir + "larchd.key").c_str(), c.key, std::strlen(c.key));
    one.Launch();
    EXPECT_EQ(one.Wait(20000), 1);
    EXPECT_THAT(one.Err(), HasSubstr("cannot listen on port " + std::to_string(port) + ": "));
    EXPECT_THAT(one.Err(), HasSubstr(c.error));
    EXPECT_THAT(one.Log(), HasSubstr(c.error));
    EXPECT_EQ(one.CountInLog("Server started"), 0);
    // Nothing was made in place of the missing file.
    EXPECT_EQ(File::Exists((dir + "larchd.crt").c_str()), c.certificate != nullptr);
    EXPECT_EQ(File::Exists((dir + "larchd.key").c_str()), c.key != nullptr);
  }
}

TEST_F(TlsTest, BadTlsIsRefusedCheaplyAndTheServerGoesOn) {
  ASSERT_TRUE(StartWithTls("handshake_timeout=60\n"));
  std::string certificate = Read("larchd.crt");
  struct Case {
    const char* name;
    std::string bytes;  // sent as they are (empty: the TLS 1.1 client below)
  };
  const Case cases[] = {
      {"garbage bytes", std::string(300, '\x17')},
      {"the plain protocol", Hex(kHandshakeHex) + Item(6)},
      {"a TLS 1.1 client", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient peer;
    ASSERT_TRUE(peer.Connect(tlsPort));
    if (c.bytes.empty()) {
      TlsOptions old;
      old.tls11Only = true;
      EXPECT_FALSE(peer.StartTls(old));
      EXPECT_THAT(peer.TlsError(), HasSubstr("protocol version"));
    } else {
      peer.Send(c.bytes);
    }
    // Refused at once, not at the handshake deadline a minute away.
    EXPECT_TRUE(peer.WaitClosed(20000));
    EXPECT_EQ(peer.Pending().find("\xc9\x06"), std::string::npos);  // no plain handshake
  }
  EXPECT_TRUE(server.WaitForLog("TLS handshake failed", 10000, 3));
  EXPECT_EQ(server.CountInLog("]: TLS handshake failed: "), 3) << server.Log();
  EXPECT_EQ(server.CountInLog("tls_channel.cpp"), 0);  // no call stack
  EXPECT_GE(Refusals("aborted"), 3u);

  auto client = TlsClient(Trust(certificate));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Handshake());
  ExpectOpen(*client);
  ExpectServing(server);
  // A refusal inside TLS still sends its error item before the connection ends.
  client->Send(Item(200));
  ExpectErrorAndClose(*client, "Unknown request");
}

TEST_F(TlsTest, HandshakeDeadlineAndPreLoginBudgetHoldOnTheTlsPort) {
  // The TLS handshake is part of the handshake deadline.
  ASSERT_TRUE(StartWithTls("handshake_timeout=1\n"));
  TestClient silent;
  ASSERT_TRUE(silent.Connect(tlsPort));
  TestClient halfway;  // TLS done, the protocol's handshake never sent
  ASSERT_TRUE(halfway.Connect(tlsPort));
  ASSERT_TRUE(halfway.StartTls());
  EXPECT_TRUE(silent.WaitClosed(15000));
  EXPECT_TRUE(halfway.WaitClosed(15000));
  EXPECT_TRUE(server.WaitForLog("handshake not completed within 1 s", 5000, 2));
  ASSERT_EQ(server.Stop(), 0);

  // What TLS holds for a connection in its handshake counts in the pre-login budget: a budget
  // below it refuses a TLS client, and the plain port still serves. The client comes from another
  // host's address (127.0.0.1 has a share of its own, apart from the budget); Wine binds only
  // 127.0.0.1.
  if (kWindows) GTEST_SKIP() << "Wine cannot bind a client to 127.0.0.2";
  server.Settings("tls_port=" + std::to_string(tlsPort) + "\nprelogin_memory=4096\n");
  ASSERT_TRUE(server.Start());
  TestClient costly;
  ASSERT_TRUE(costly.Connect(tlsPort, "127.3.0.2"));
  EXPECT_FALSE(costly.StartTls());
  EXPECT_TRUE(server.WaitForLog("Memory for connections not logged in is used up"));
  ExpectServing(server);
}

}  // namespace
}  // namespace testsupport
