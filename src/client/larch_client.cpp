/*
 * Speaks the client side of the Larch protocol over one TCP connection, plain or through TLS, as
 * requests that each wait for their reply. connect must come first: it opens the socket, checks
 * the server's certificate when TLS is on, and exchanges handshakes. Each later exchange builds
 * its items in a memory buffer, sends them whole and reads the answer through the shared reader.
 * These exchanges run inside guarded, so an exception in the middle closes the connection and the
 * caller must connect again. Logging in and setting a login send SHA-256 digests in place of the
 * password.
 */
#include "client/larch_client.h"

#include <chrono>
#include <cstring>

#include "base/string_builder.h"
#include "base/tagged_reader.h"
#include "base/tagged_writer.h"
#include "base/text_convert.h"
#include "client/client_error.h"
#include "client/socket_tagged_reader.h"
#include "client/tls_client_channel.h"
#include "diag/exception.h"
#include "platform/crypto.h"
#include "platform/interactive.h"
#include "platform/system_error.h"

const char* const LarchClient::kClientVersion = "larch-client 6.0r1";

namespace {

// Items of the protocol, by tag.
constexpr uint8_t kStreamHeaderTag = 201;
constexpr uint8_t kProtocolVersionTag = 7;
constexpr uint8_t kErrorTag = 13;
constexpr uint8_t kPingTag = 6;
constexpr uint8_t kPingReplyTag = 103;
// Item 9 has several uses: it ends the login challenge, follows a ping, closes the requests that
// change the settings or a login, and is the whole confirmation of a new login.
constexpr uint8_t kEndTag = 9;
constexpr uint8_t kLoginTag = 64;
constexpr uint8_t kSaltTag = 22;
constexpr uint8_t kNonceTag = 24;
// Shares its number with kHashTag: 21 is the proof during a login and the account hash in a
// kSetLoginTag request, so only the exchange tells them apart.
constexpr uint8_t kProofTag = 21;
constexpr uint8_t kLoginSuccessTag = 10;
constexpr uint8_t kLoginFailureTag = 11;
constexpr uint8_t kGetSettingsTag = 39;
constexpr uint8_t kSetSettingsTag = 40;
constexpr uint8_t kContentTag = 1;
constexpr uint8_t kVersionTag = 2;
constexpr uint8_t kKeyListTag = 4;
constexpr uint8_t kOsUserTag = 26;
constexpr uint8_t kComputerTag = 27;
constexpr uint8_t kClientVersionTag = 62;
constexpr uint8_t kSettingsDigestTag = 41;
constexpr uint8_t kAllowLockoutTag = 42;
constexpr uint8_t kSetLoginTag = 65;
constexpr uint8_t kNameTag = 20;
constexpr uint8_t kHashTag = 21;
constexpr uint8_t kStatusTag = 90;
constexpr uint8_t kStatusVersionTag = 91;
constexpr uint8_t kUptimeTag = 92;
constexpr uint8_t kSettingsVersionTag = 93;
constexpr uint8_t kCounterTag = 94;
constexpr uint8_t kCounterGroupTag = 95;
constexpr uint8_t kCounterNameTag = 96;
constexpr uint8_t kLogSizeTag = 97;
constexpr uint8_t kCounterValueTag = 98;
constexpr uint8_t kStatusEndTag = 99;

// "tio", a zero byte, then 1, 0.
constexpr char kStreamHeader[6] = {'t', 'i', 'o', 0, 1, 0};

using DigestPart = platform::DigestPart;

// SHA-256 of the parts one after another.
void Digest(const DigestPart* parts, size_t count, uint8_t result[LarchClient::kHashSize]) {
  static_assert(LarchClient::kHashSize == platform::kSha256Size);
  if (!platform::Sha256(parts, count, result)) throw Exception("SHA-256 digest failed");
}

void WriteHandshake(TaggedWriter& writer) {
  writer.WriteBytes(kStreamHeaderTag, kStreamHeader, sizeof kStreamHeader);
  writer.WriteUInt32(kProtocolVersionTag, LarchClient::kProtocolVersion);
}

// A name the system cannot supply becomes an empty string, and setSettings then leaves its item
// out.
CountedString LocalName(bool (*get)(char*, size_t)) {
  char name[256];
  return get(name, sizeof name) ? CountedString(name) : CountedString();
}

}  // namespace

LarchClient::LarchClient() = default;

LarchClient::~LarchClient() {
  close();
}

LarchClient::ChangeOrigin LarchClient::ChangeOrigin::local() {
  ChangeOrigin origin;
  origin.osUser = LocalName(platform::GetCurrentUserName);
  origin.computer = LocalName(platform::GetComputerName);
  origin.clientVersion = kClientVersion;
  return origin;
}

// Runs one request and its reply. After a failure the stream may stand in the middle of a reply,
// and a later request would take the rest as its own answer, so every exception closes the
// connection. Errors of the tagged reader are rethrown as ProtocolException with the peer's name;
// others pass unchanged. A normal return, a refused login included, leaves the connection open.
template <class Exchange>
auto LarchClient::guarded(const char* awaited, Exchange exchange) {
  requireConnection();
  reader->SetAwaited(awaited);
  try {
    return exchange();
  } catch (const TaggedReaderException& e) {
    close();
    StringBuilder text;
    text.Append("Malformed reply from the server ").Append(peer).Append(" (");
    text.Append(awaited).Append("): ").Append(e.what());
    throw ProtocolException(text.CStr());
  } catch (...) {
    close();
    throw;
  }
}

void LarchClient::connect(const CountedString& host, uint16_t port, int32_t timeoutMs) {
  close();
  StringBuilder name;
  name.Append(host).Append(':').AppendUInt(port);
  peer = name.ToString();
  uint32_t address = ResolveHostIPv4(host);
  platform::SocketHandle connected = platform::ConnectTcp(address, port, timeoutMs);
  if (connected == platform::kInvalidSocket) {
    // Read at once, before another call can replace the code of the failed connect.
    uint32_t code = platform::LastErrorCode();
    StringBuilder text;
    text.Append("Cannot connect to ").Append(peer).Append(": ");
    if (code == platform::kErrorTimedOut) {
      text.Append("no answer within ").AppendInt(timeoutMs).Append(" ms");
    } else {
      char reason[256];
      platform::SystemErrorText(code, reason, sizeof reason);
      text.Append(reason);
      if (code == platform::kErrorConnectionRefused) text.Append(" (is the server running?)");
    }
    throw SocketException(static_cast<int32_t>(code), text.CStr());
  }
  // Stored before secure runs, because close() does nothing while socket is invalid and a rejected
  // certificate must close it.
  socket = connected;
  recordedFile = CountedString();
  if (security.tls) secure(host, port);
  // Made after secure, which creates the channel the reader is given; without TLS that pointer is
  // null.
  reader = std::make_unique<SocketTaggedReader>(socket, tls.get());
  reader->SetTimeout(replyTimeoutMs);
  MemoryBuffer bytes;
  {
    TaggedBufferWriter writer(bytes);
    WriteHandshake(writer);
  }
  guarded("the server's handshake", [&] {
    send(bytes, "the handshake");
    verifyHandshake();
  });
}

// One of three checks decides, in this order: the CA file, during the TLS handshake; the pinned
// fingerprint; the known servers file, which accepts and records a server it does not name yet.
// connect calls this before sending the Larch handshake, so a rejected server receives no item of
// the protocol.
void LarchClient::secure(const CountedString& host, uint16_t port) {
  try {
    TlsClientChannel::Verification verification;
    verification.caFile = security.caFile;
    tls = std::make_unique<TlsClientChannel>(socket, host, verification);
    tls->handshake(replyTimeoutMs, peer);
    seenFingerprint = tls->peerFingerprint();
    if (!security.caFile.Empty()) return;  // verified in the handshake
    if (security.pinned) {
      if (seenFingerprint == security.fingerprint) return;
      StringBuilder text;
      text.Append("The certificate of ").Append(peer).Append(" is not the pinned one, nothing ");
      text.Append("was sent to it: it presented ").Append(seenFingerprint.text().c_str());
      text.Append(", the pinned fingerprint is ").Append(security.fingerprint.text().c_str());
      throw ServerIdentityException(text.CStr());
    }
    CountedString path =
        security.knownServersFile.Empty() ? KnownServers::defaultPath() : security.knownServersFile;
    if (KnownServers::checkServer(path, KnownServers::serverName(host, port), seenFingerprint) ==
        KnownServers::Trust::kRecorded)
      recordedFile = path;
  } catch (...) {
    close();
    throw;
  }
}

// Can be called repeatedly: an invalid socket means there is nothing to release. The order
// matters: the reader goes first because it was given the channel's pointer, the channel shuts
// down while the socket is still open, and the socket is closed last.
void LarchClient::close() noexcept {
  if (socket == platform::kInvalidSocket) return;
  reader.reset();
  if (tls) tls->shutdown();
  tls.reset();
  (void)platform::CloseSocket(socket);  // the connection is given up either way
  socket = platform::kInvalidSocket;
}

// Takes effect on the open connection and on later ones, where it also limits the TLS handshake.
void LarchClient::setReplyTimeout(int32_t milliseconds) {
  replyTimeoutMs = milliseconds;
  if (reader) reader->SetTimeout(milliseconds);
}

void LarchClient::requireConnection() const {
  if (!isConnected()) throw SocketException(0, "Not connected to a server");
}

// Call this only inside guarded, which closes the connection when it throws: part of the bytes may
// have gone out already.
void LarchClient::send(const MemoryBuffer& bytes, const char* what) {
  bool sent = tls ? tls->sendAll(bytes.Data(), bytes.Size())
                  : platform::SendAll(socket, bytes.Data(), bytes.Size());
  if (sent) return;
  uint32_t code = platform::LastErrorCode();
  char reason[256];
  platform::SystemErrorText(code, reason, sizeof reason);
  StringBuilder text;
  text.Append("Sending ").Append(what).Append(" to ").Append(peer).Append(" failed: ");
  text.Append(reason);
  throw ConnectionClosedException(static_cast<int32_t>(code), text.CStr());
}

// Returns the next tag and leaves its value for the caller. Reply items are all fetched through
// here, so an item over kMaxReplyValue is refused before its value is read, and an error item
// becomes a ServerErrorException at whatever point of a reply it arrives.
uint32_t LarchClient::nextItem() {
  uint32_t tag = reader->NextTag();
  if (reader->Size() > kMaxReplyValue) {
    StringBuilder text;
    text.Append("The server sent an item of ").AppendInt(reader->Size());
    text.Append(" bytes (tag ").AppendUInt(tag).Append("), more than this client accepts");
    throw ProtocolException(text.CStr());
  }
  if (tag == kErrorTag) {
    CountedString message;
    reader->ReadString(message);
    throw ServerErrorException(message.CStr());
  }
  return tag;
}

void LarchClient::expectItem(uint32_t tag) {
  uint32_t got = nextItem();
  if (got != tag) ThrowInvalidTag(tag, got);
}

void LarchClient::verifyHandshake() {
  // The server may refuse a connection with an error item instead of its handshake.
  if (nextItem() != kStreamHeaderTag || reader->Size() != sizeof kStreamHeader)
    throw ProtocolException("The peer did not answer with the Larch handshake");
  char header[sizeof kStreamHeader];
  reader->ReadValue(header, sizeof header);
  // Compared as bytes because the header has a zero at index 3: a string comparison would stop
  // there and miss the 1 and 0 after it.
  if (std::memcmp(header, kStreamHeader, sizeof header) != 0)
    throw ProtocolException("The peer did not answer with the Larch handshake");
  expectItem(kProtocolVersionTag);
  uint32_t version = reader->ReadUInt32();
  if (version != kProtocolVersion) {
    StringBuilder text;
    text.Append("The server speaks protocol version ").AppendUInt(version);
    text.Append(", this client version ").AppendUInt(kProtocolVersion);
    throw ProtocolException(text.CStr());
  }
}

int64_t LarchClient::ping() {
  return guarded("the ping reply", [&] {
    MemoryBuffer bytes;
    {
      TaggedBufferWriter writer(bytes);
      // The server answers a ping when the item after it arrives; an empty item 9 follows it.
      writer.WriteBytes(kPingTag, nullptr, 0);
      writer.WriteBytes(kEndTag, nullptr, 0);
    }
    // Taken after the buffer is built, so the result covers only sending and waiting, in
    // microseconds: 1.5 ms gives 1500. Changes to the system time do not move the steady clock.
    auto start = std::chrono::steady_clock::now();
    send(bytes, "a ping");
    expectItem(kPingReplyTag);
    reader->ReadValue(nullptr, 0);  // the reply is the tag alone
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  });
}

// Salt and nonce may come in either order, among other items, until item 9. Both flags are needed
// because the caller's arrays start uninitialized, and a proof must not be computed from them
// unfilled.
void LarchClient::readChallenge(uint8_t salt[kSaltSize], uint8_t nonce[kNonceSize]) {
  bool haveSalt = false, haveNonce = false;
  for (uint32_t tag = nextItem(); tag != kEndTag; tag = nextItem()) {
    if (tag == kSaltTag) {
      reader->ReadValue(salt, kSaltSize);
      haveSalt = true;
    } else if (tag == kNonceTag) {
      reader->ReadValue(nonce, kNonceSize);
      haveNonce = true;
    }  // the challenge's other items carry nothing a client needs
  }
  if (!haveSalt || !haveNonce)
    throw ProtocolException("The server's login challenge has no salt or no nonce");
}

// The server answers the name with a salt and a nonce. The client derives the account hash from
// name, salt and password, then shows that it knows the hash by digesting it with the nonce, so
// another nonce gives another proof. A refusal is a normal result: it returns false and copies the
// server's text to refusal unless that is null.
bool LarchClient::login(const CountedString& name, const CountedString& password,
                        CountedString* refusal) {
  return guarded("the login challenge", [&] {
    MemoryBuffer request;
    {
      TaggedBufferWriter writer(request);
      writer.WriteString(kLoginTag, name);
    }
    send(request, "the login request");
    uint8_t salt[kSaltSize], nonce[kNonceSize], hash[kHashSize], proof[kHashSize];
    readChallenge(salt, nonce);
    accountHash(name, salt, password, hash);
    loginProof(hash, nonce, proof);
    MemoryBuffer answer;
    {
      TaggedBufferWriter writer(answer);
      writer.WriteBytes(kProofTag, proof, sizeof proof);
    }
    reader->SetAwaited("the login result");
    send(answer, "the login proof");
    uint32_t tag = nextItem();
    if (tag == kLoginSuccessTag) {
      reader->ReadValue(nullptr, 0);
      return true;
    }
    if (tag != kLoginFailureTag) ThrowInvalidTag(kLoginSuccessTag, tag);
    CountedString text;
    reader->ReadString(text);
    if (refusal) *refusal = text;
    return false;
  });
}

LarchClient::Settings LarchClient::getSettings() {
  return guarded("the settings", [&] {
    MemoryBuffer request;
    {
      TaggedBufferWriter writer(request);
      writer.WriteBytes(kGetSettingsTag, nullptr, 0);
    }
    send(request, "the settings request");
    Settings settings;
    expectItem(kContentTag);
    // Read raw, without text conversion, because the digest below must cover the bytes as the
    // server sent them.
    reader->ReadRaw(settings.content);
    expectItem(kVersionTag);
    settings.version = reader->ReadUInt32();
    expectItem(kKeyListTag);
    CountedString list;
    reader->ReadRaw(list);
    // The list's value is itself a run of tagged items, and tag 0 marks its end. Its keys are
    // Windows-1251 and are converted to UTF-8 here.
    TaggedBufferReader keys(list);
    for (uint32_t tag = keys.NextTag(); tag != 0; tag = keys.NextTag()) {
      if (tag != kContentTag) continue;
      CountedString ansi, key;
      keys.ReadRaw(ansi);
      AnsiToUtf8(ansi, key);
      settings.keys.push_back(key);
    }
    settings.digest = settingsDigest(settings.content);
    return settings;
  });
}

// Items may come in any order until item 99; a field whose item is absent keeps its initial value.
LarchClient::Status LarchClient::status() {
  return guarded("the status", [&] {
    MemoryBuffer request;
    {
      TaggedBufferWriter writer(request);
      writer.WriteBytes(kStatusTag, nullptr, 0);
    }
    send(request, "the status request");
    Status status;
    // Items and counter fields this client does not know are skipped: a newer server may send
    // more.
    for (uint32_t tag = nextItem(); tag != kStatusEndTag; tag = nextItem()) {
      if (tag == kStatusVersionTag) {
        reader->ReadString(status.version);
      } else if (tag == kUptimeTag) {
        status.uptimeMs = reader->ReadUInt64();
      } else if (tag == kSettingsVersionTag) {
        status.settingsVersion = reader->ReadUInt32();
      } else if (tag == kLogSizeTag) {
        status.logSize = reader->ReadUInt64();
      } else if (tag == kCounterTag) {
        CountedString nested;
        reader->ReadRaw(nested);
        TaggedBufferReader fields(nested);
        // A fresh counter for each item 94 keeps a missing field from taking the value of the
        // counter before.
        Status::Counter counter;
        for (uint32_t field = fields.NextTag(); field != 0; field = fields.NextTag()) {
          if (field == kCounterGroupTag)
            fields.ReadString(counter.group);
          else if (field == kCounterNameTag)
            fields.ReadString(counter.name);
          else if (field == kCounterValueTag)
            counter.value = fields.ReadUInt64();
        }
        status.counters.push_back(counter);
      }  // the reader skips the value of any other item
    }
    reader->ReadValue(nullptr, 0);
    return status;
  });
}

uint32_t LarchClient::setSettings(const CountedString& text, uint32_t version,
                                  const ChangeOrigin& origin) {
  return setSettings(text, version, Replacement(), origin);
}

// Sends version beside the text and returns the version the server answers with. Optional items
// are left out when there is nothing to send: a null basis, allowLockout not set, or an empty
// origin field.
uint32_t LarchClient::setSettings(const CountedString& text, uint32_t version,
                                  const Replacement& replacement, const ChangeOrigin& origin) {
  return guarded("the new settings version", [&] {
    MemoryBuffer request;
    {
      TaggedBufferWriter writer(request);
      writer.WriteBytes(kSetSettingsTag, text.CStr(), static_cast<uint64_t>(text.Length()));
      writer.WriteUInt32(kVersionTag, version);
      // A server that does not know items 41 and 42 passes over them.
      if (replacement.basis != nullptr)
        writer.WriteBytes(kSettingsDigestTag, replacement.basis->data(), replacement.basis->size());
      if (replacement.allowLockout) writer.WriteBytes(kAllowLockoutTag, nullptr, 0);
      if (!origin.osUser.Empty()) writer.WriteString(kOsUserTag, origin.osUser);
      if (!origin.computer.Empty()) writer.WriteString(kComputerTag, origin.computer);
      if (!origin.clientVersion.Empty())
        writer.WriteString(kClientVersionTag, origin.clientVersion);
      writer.WriteBytes(kEndTag, nullptr, 0);
    }
    send(request, "the new settings");
    expectItem(kVersionTag);
    return reader->ReadUInt32();
  });
}

// Salt and hash are made here, so the server receives these and not the password. The hash comes
// from the same accountHash that login uses, which must give the same result from the salt in a
// later challenge.
void LarchClient::setLogin(const CountedString& name, const CountedString& password) {
  guarded("the confirmation of the new login", [&] {
    uint8_t salt[kSaltSize], hash[kHashSize];
    randomSalt(salt);
    accountHash(name, salt, password, hash);
    MemoryBuffer request;
    {
      // The server takes these items only when they arrive together with the request item.
      TaggedBufferWriter writer(request);
      writer.WriteBytes(kSetLoginTag, nullptr, 0);
      // The name's bytes go out just as accountHash digested them.
      writer.WriteBytes(kNameTag, name.CStr(), static_cast<uint64_t>(name.Length()));
      writer.WriteBytes(kHashTag, hash, sizeof hash);
      writer.WriteBytes(kSaltTag, salt, sizeof salt);
      writer.WriteBytes(kEndTag, nullptr, 0);
    }
    send(request, "the new login");
    expectItem(kEndTag);
    reader->ReadValue(nullptr, 0);
  });
}

// Digests name, salt and password joined by colons: for name "ann" and password "pw" the input is
// "ann:", the salt, then ":pw". The name's bytes are used as given, so a different case gives a
// different hash. A changed layout would no longer match hashes set earlier.
void LarchClient::accountHash(const CountedString& name, const uint8_t salt[kSaltSize],
                              const CountedString& password, uint8_t result[kHashSize]) {
  const DigestPart parts[] = {{name.CStr(), static_cast<size_t>(name.Length())},
                              {":", 1},
                              {salt, kSaltSize},
                              {":", 1},
                              {password.CStr(), static_cast<size_t>(password.Length())}};
  Digest(parts, sizeof parts / sizeof parts[0], result);
}

// The hash goes in as its raw bytes, not as hexadecimal text, followed by a colon and the nonce.
void LarchClient::loginProof(const uint8_t hash[kHashSize], const uint8_t nonce[kNonceSize],
                             uint8_t result[kHashSize]) {
  const DigestPart parts[] = {{hash, kHashSize}, {":", 1}, {nonce, kNonceSize}};
  Digest(parts, sizeof parts / sizeof parts[0], result);
}

LarchClient::SettingsDigest LarchClient::settingsDigest(const CountedString& text) {
  const DigestPart part = {text.CStr(), static_cast<size_t>(text.Length())};
  SettingsDigest digest;
  Digest(&part, 1, digest.data());
  return digest;
}

CountedString LarchClient::digestText(const SettingsDigest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  StringBuilder text;
  text.Append("SHA256:");
  for (uint8_t byte : digest) text.Append(kDigits[byte >> 4]).Append(kDigits[byte & 15]);
  return text.ToString();
}

// The prefix is optional but must be in capitals, and unlike CertificateFingerprint::parse no
// colons are taken between digits. After false, *digest may hold the bytes decoded before a bad
// digit, so use it only after true.
bool LarchClient::parseDigestText(const char* text, SettingsDigest* digest) {
  if (std::strncmp(text, "SHA256:", 7) == 0) text += 7;
  // The exact length keeps each index in the loop inside the text, text[2 * i + 1] included.
  if (std::strlen(text) != 2 * digest->size()) return false;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest->size(); ++i) {
    int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Fills the salt with uppercase hexadecimal digits, two for each random byte: 0x3F gives '3' and
// 'F'. Each place so carries four random bits, and kSaltSize must be even or the last place would
// stay unset.
void LarchClient::randomSalt(uint8_t result[kSaltSize]) {
  static const char kDigits[] = "0123456789ABCDEF";
  uint8_t bytes[kSaltSize / 2];
  // Throwing here stops setLogin before it has sent anything.
  if (!platform::RandomBytes(bytes, sizeof bytes)) throw Exception("The random generator failed");
  for (size_t i = 0; i < sizeof bytes; ++i) {
    result[2 * i] = static_cast<uint8_t>(kDigits[bytes[i] >> 4]);
    result[2 * i + 1] = static_cast<uint8_t>(kDigits[bytes[i] & 15]);
  }
}
