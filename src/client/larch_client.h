// LarchClient: one blocking connection to a Larch server, speaking the tag stream protocol: the
// handshake, ping, login, reading and replacing the settings, and changing the administrator's
// login, over plain TCP or TLS. The client owns its socket, its TLS channel and its reader; one
// thread uses it at a time. Every failure is an exception (client/client_error.h, or
// SocketException for a connection that cannot be made); after any failure except a refused login
// the connection is closed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/counted_string.h"
#include "base/memory_buffer.h"
#include "client/known_servers.h"
#include "platform/tcp_socket.h"

class SocketTaggedReader;
class TlsClientChannel;

class LarchClient {
 public:
  static constexpr uint16_t kDefaultPort = 4997;
  static constexpr uint16_t kDefaultTlsPort = 4998;
  static constexpr int32_t kDefaultConnectTimeoutMs = 5000;
  static constexpr int32_t kDefaultReplyTimeoutMs = 30000;
  // The protocol version both sides send in the handshake.
  static constexpr uint32_t kProtocolVersion = 10;
  // The largest reply value accepted (a settings file); anything larger is a malformed reply.
  static constexpr int32_t kMaxReplyValue = 64 * 1024 * 1024;
  static constexpr int kHashSize = 32;
  static constexpr int kSaltSize = 16;
  static constexpr int kNonceSize = 16;
  // The version text sent with every settings change.
  static const char* const kClientVersion;

  // SHA-256 of a settings text: what tells apart two texts that share their version.
  using SettingsDigest = std::array<uint8_t, kHashSize>;

  struct Settings {
    CountedString content;            // the settings file's bytes, as they are
    uint32_t version = 0;             // Adler-32 of the content (0: no settings file)
    std::vector<CountedString> keys;  // the setting keys the server lists, UTF-8
    SettingsDigest digest{};          // SHA-256 of the content
  };

  // What a settings replacement carries besides its text and version.
  struct Replacement {
    // The digest of the text the change was prepared against (item 41): the server refuses the
    // change, as it does a stale version, when its file is no longer that text. Null: not sent.
    const SettingsDigest* basis = nullptr;
    // Store the text even when its masks would refuse the address this client connects from
    // (item 42); otherwise the server refuses such a text.
    bool allowLockout = false;
  };

  // Who makes a settings change; recorded by the server in its change history.
  struct ChangeOrigin {
    CountedString osUser;
    CountedString computer;
    CountedString clientVersion;
    // The user this program runs as, this computer's name and kClientVersion.
    static ChangeOrigin local();
  };

  // How the server is doing (the status request).
  struct Status {
    struct Counter {
      CountedString group;  // "connections", "requests", "refusals", "logins", ...
      CountedString name;
      uint64_t value = 0;
    };
    CountedString version;  // the server's version line
    uint64_t uptimeMs = 0;
    uint32_t settingsVersion = 0;
    uint64_t logSize = 0;  // bytes of the main log
    std::vector<Counter> counters;
  };

  // How connections are made: plain TCP, or TLS with the server's certificate checked in one of
  // three ways, the first that is given: against CA certificates (the chain and the host name),
  // against a pinned fingerprint, or by trust on first use with a known servers file.
  struct Security {
    bool tls = false;
    CountedString caFile;  // PEM certificates to verify the server's chain against
    bool pinned = false;   // the certificate must have this fingerprint
    CertificateFingerprint fingerprint;
    CountedString knownServersFile;  // empty: KnownServers::defaultPath()
  };

  LarchClient();
  ~LarchClient();
  LarchClient(const LarchClient&) = delete;
  LarchClient& operator=(const LarchClient&) = delete;

  // Connects to host (dotted quad or name) and exchanges and verifies the handshake. Raises
  // SocketException (HostNotFoundSocketException for an unknown name) when no connection can
  // be made within timeoutMs, ProtocolException when the peer's handshake is not the server's.
  void connect(const CountedString& host, uint16_t port,
               int32_t timeoutMs = kDefaultConnectTimeoutMs);
  void close() noexcept;
  bool isConnected() const noexcept { return socket != platform::kInvalidSocket; }
  // Milliseconds to wait for each part of a reply (negative: without limit). Also bounds each
  // wait of the TLS handshake.
  void setReplyTimeout(int32_t milliseconds);
  // For the connections made after it.
  void setSecurity(const Security& value) { security = value; }
  // After a TLS connection: the fingerprint of the server's certificate, and where trust on first
  // use recorded it when this connection was the server's first (empty otherwise).
  const CertificateFingerprint& serverFingerprint() const { return seenFingerprint; }
  const CountedString& recordedIn() const { return recordedFile; }

  // One ping; returns the round-trip time in microseconds.
  int64_t ping();
  // Logs in with the challenge and response. True on success; false when the server refuses,
  // with its text (UTF-8) in *refusal. The connection stays open either way.
  bool login(const CountedString& name, const CountedString& password,
             CountedString* refusal = nullptr);
  // Needs a login.
  Settings getSettings();
  // Replaces the settings file with text, prepared against version (as getSettings gave it);
  // returns the new version. A stale version ends in the server's error (ServerErrorException).
  // Needs a login.
  uint32_t setSettings(const CountedString& text, uint32_t version,
                       const ChangeOrigin& origin = ChangeOrigin::local());
  // The same with the replacement's further items.
  uint32_t setSettings(const CountedString& text, uint32_t version, const Replacement& replacement,
                       const ChangeOrigin& origin = ChangeOrigin::local());
  // The server's status. Needs a login.
  Status status();
  // Stores a new administrator name and password (hashed here with a fresh random salt). The
  // name goes to the server as its UTF-8 bytes. Needs a login.
  void setLogin(const CountedString& name, const CountedString& password);

  // SHA-256(name, ":", salt, ":", password): what the server stores for an account.
  static void accountHash(const CountedString& name, const uint8_t salt[kSaltSize],
                          const CountedString& password, uint8_t result[kHashSize]);
  // SHA-256(account hash, ":", nonce): the answer to a login challenge.
  static void loginProof(const uint8_t hash[kHashSize], const uint8_t nonce[kNonceSize],
                         uint8_t result[kHashSize]);
  static SettingsDigest settingsDigest(const CountedString& text);
  // "SHA256:" and 64 lowercase hexadecimal digits; parseDigestText takes that, the digits alone,
  // in either case, and says false for anything else.
  static CountedString digestText(const SettingsDigest& digest);
  static bool parseDigestText(const char* text, SettingsDigest* digest);
  // 16 uppercase hexadecimal characters from the system's secure random generator.
  static void randomSalt(uint8_t result[kSaltSize]);

 private:
  void requireConnection() const;
  void send(const MemoryBuffer& bytes, const char* what);
  // Reads the next item's header; an error item becomes ServerErrorException, an oversized
  // value a ProtocolException. Returns the tag.
  uint32_t nextItem();
  // nextItem, which must have the given tag.
  void expectItem(uint32_t tag);
  void verifyHandshake();
  // The TLS handshake on the connected socket and the check of the server's certificate that
  // security asks for; host and port name the server in the known servers file.
  void secure(const CountedString& host, uint16_t port);
  void readChallenge(uint8_t salt[kSaltSize], uint8_t nonce[kNonceSize]);
  // Runs an exchange: malformed replies become ProtocolException, and any failure closes the
  // connection before it reaches the caller.
  template <class Exchange>
  auto guarded(const char* awaited, Exchange exchange);

  platform::SocketHandle socket = platform::kInvalidSocket;  // owned
  std::unique_ptr<TlsClientChannel> tls;                     // over socket; null: plain TCP
  std::unique_ptr<SocketTaggedReader> reader;                // reads from socket or tls
  Security security;
  CertificateFingerprint seenFingerprint;
  CountedString recordedFile;
  int32_t replyTimeoutMs = kDefaultReplyTimeoutMs;
  CountedString peer;  // "host:port", for messages
};
