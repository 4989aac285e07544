// Protocol steps the end-to-end tests share, so that a test reads as what it sends and what it
// expects back: the expectations on the items a connection receives (each failure names what came
// instead, tag and bytes in hex, at the line of the test that expected it), logging in, the
// account and settings requests, and the independent SHA-256 and Adler-32 the tests compute
// their expectations with.
//
//   auto client = server.Handshaken();
//   client->Send(Item(39));
//   ExpectErrorAndClose(*client, kLoginRequired);
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include "support/checksums.h"
#include "support/server_fixture.h"
#include "support/test_client.h"
#include "support/texts.h"

namespace testsupport {

using Where = std::source_location;

// "0a 00 41" (at most the first 64 bytes, then the total) for failure messages.
std::string HexOf(const std::string& bytes);
// A UTF-8 text as the server sends it on the wire (Windows-1251).
std::string Ansi(const std::string& utf8);
// 4 bytes, least significant first, and back (0 unless 4 bytes).
std::string Le32(uint32_t value);
uint32_t FromLe32(const std::string& bytes);

// --- what a connection receives -------------------------------------------------------------

// The next item is tag with exactly value, in the short header up to 240 bytes and the long one
// above (byte for byte what Item(tag, value) makes).
void ExpectItem(TestClient& client, uint8_t tag, const std::string& value = "",
                int32_t timeoutMs = 5000, Where where = Where::current());
// The next item has the tag, whatever its value; returned (tag 0 when none came).
ReceivedItem NextItem(TestClient& client, uint8_t tag, int32_t timeoutMs = 5000,
                      Where where = Where::current());
// The next bytes are exactly these (several items, or a part of one).
void ExpectBytes(TestClient& client, const std::string& bytes, int32_t timeoutMs = 5000,
                 Where where = Where::current());
// The error item 13 carrying text.
void ExpectErrorItem(TestClient& client, const std::string& text, Where where = Where::current());
// The server ends the connection with nothing more sent.
void ExpectEnd(TestClient& client, int32_t timeoutMs = 5000, Where where = Where::current());
// The error item 13 carrying text, then the connection ends.
void ExpectErrorAndClose(TestClient& client, const std::string& text,
                         Where where = Where::current());
// Nothing arrives within the time (a request still waiting for its items, say).
void ExpectNothing(TestClient& client, int32_t timeoutMs, Where where = Where::current());
// The server's handshake arrives (the first 14 bytes of every served connection).
void ExpectHandshake(TestClient& client, int32_t timeoutMs = 5000, Where where = Where::current());

// A ping is answered on this connection.
void ExpectOpen(TestClient& client, Where where = Where::current());
// A ping is answered on a fresh connection: the server still serves.
void ExpectServing(LarchServer& server, Where where = Where::current());
// Whether a server on this port answers a ping on a fresh connection (no failure when not).
bool Pings(uint16_t port);

// --- logging in and the account -------------------------------------------------------------

// The stored hash of an account and the proof a client sends for a challenge's nonce.
std::string AccountHash(const std::string& name, const std::string& salt,
                        const std::string& password);
std::string Proof(const std::string& hash, const std::string& nonce);

struct Challenge {
  std::string salt;
  std::string nonce;
};
// Sends item 64 for name and checks the whole challenge byte for byte (71 bytes in one reply).
Challenge StartLogin(TestClient& client, const std::string& name, Where where = Where::current());
// A whole login: the reply item (10 on success, 11 with the refusal text; tag 0 when none came in
// time).
ReceivedItem LogInAs(TestClient& client, const std::string& name, const std::string& password,
                     int32_t timeoutMs = 5000, Where where = Where::current());
// Logs in as a server without an account allows (any name, the empty password).
void LogIn(TestClient& client, Where where = Where::current());
// Sets the account to name/password with the given salt; the reply is item 9.
void SetAccount(TestClient& client, const std::string& name, const std::string& salt,
                const std::string& password, Where where = Where::current());

// --- the settings ---------------------------------------------------------------------------

struct SettingsReply {
  std::string text;
  uint32_t version = 0;
  std::string keys;
};
// Asks for the settings (item 39) and reads the three reply items (1, 2, 4).
SettingsReply GetSettings(TestClient& client, Where where = Where::current());
// The items of a settings change against version, with the client's names, without the
// closing item 9.
std::string ChangeItems(const std::string& text, uint32_t version);
// Sends a whole change and returns the new version from the reply (0 when none came).
uint32_t SetSettings(TestClient& client, const std::string& text, uint32_t version,
                     Where where = Where::current());

}  // namespace testsupport
