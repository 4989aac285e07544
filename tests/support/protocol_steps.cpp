/*
 * Plays the client's side of the protocol for tests: it sends encoded items through a TestClient
 * and compares the replies with what is expected. Failures are recorded at the caller's location,
 * passed down as where, and the helpers then return, so later steps still run on a connection that
 * has gone wrong. A login takes the salt and nonce from StartLogin, hashes the account with the
 * salt and then proves that hash with the nonce. GetSettings yields a version in the form that
 * SetSettings takes.
 */
#include "support/protocol_steps.h"

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// An item as a failure message shows it: "item 13 (5 bytes: 55 6e 6b 6e 6f)".
std::string Describe(uint8_t tag, const std::string& value, const std::string& encoded) {
  std::string text = "item " + std::to_string(tag) + " (" + std::to_string(value.size()) +
                     " bytes: " + HexOf(value) + ")";
  // Tag and value may equal the expected ones while the header differs; without this remark both
  // halves of the message would look the same.
  if (encoded.size() >= 2 && static_cast<unsigned char>(encoded[0]) == 0xFF && value.size() <= 240)
    text += " in a long header";
  return text;
}

// What the connection holds besides: unread bytes, and whether it has ended.
std::string Rest(const TestClient& client) {
  std::string text = client.Ended() ? "the connection has ended" : "the connection is open";
  if (!client.Pending().empty()) text += "; unread: " + HexOf(client.Pending());
  return text;
}

}  // namespace

// Shows at most 64 bytes: "A\n" gives "41 0a", and 70 bytes give 64 pairs followed by " ... (70
// bytes)".
std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  const size_t shown = std::min<size_t>(bytes.size(), 64);
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, because a negative char from 0x80 up would index before the start of kDigits.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (i > 0) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  if (shown < bytes.size()) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  if (bytes.empty()) text = "none";
  return text;
}

std::string Ansi(const std::string& utf8) {
  // Written here rather than taken from the code under test: ASCII as it is, the Russian
  // alphabet to its Windows-1251 bytes, anything else to '?'.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // For D0 9F that is 0x10, and the next byte makes it 0x10 << 6 | 0x1F = 0x41F, which becomes
    // 0xCF below.
    uint32_t point = c & (0x3F >> (length - 1));
    // The bound on i + k stops at a sequence cut off by the end of the text.
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      point = point << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    // These 64 letters lie in the same order in both encodings; the two letters at 0x401 and 0x451
    // lie outside the run and need their own cases.
    if (point >= 0x410 && point <= 0x44F)
      out += static_cast<char>(0xC0 + (point - 0x410));
    else if (point == 0x401)
      out += static_cast<char>(0xA8);
    else if (point == 0x451)
      out += static_cast<char>(0xB8);
    else
      out += '?';
  }
  return out;
}

// Lowest byte first: 0x01020304 becomes 04 03 02 01. The list of four chars keeps zero bytes, so
// the result has four bytes for any value.
std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// Any length but 4 gives 0, so callers check the length themselves to tell that from a real 0.
uint32_t FromLe32(const std::string& bytes) {
  if (bytes.size() != 4) return 0;
  uint32_t value = 0;
  // Starts at the highest byte. The cast to uint8_t keeps a byte from 0x80 up from being
  // sign-extended over the bytes already gathered.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Compares the whole encoding, so the right tag and value under a different header fail too.
void ExpectItem(TestClient& client, uint8_t tag, const std::string& value, int32_t timeoutMs,
                Where where) {
  const std::string expected = Item(tag, value);
  ReceivedItem item;
  if (!client.ReadItem(&item, timeoutMs)) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected " << Describe(tag, value, expected) << ", but no whole item came within "
        << timeoutMs << " ms; " << Rest(client);
    return;
  }
  if (item.bytes != expected) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected " << Describe(tag, value, expected) << ",\n     got "
        << Describe(item.tag, item.value, item.bytes);
  }
}

// Checks the tag alone and leaves the value to the caller. An item with the wrong tag is reported
// but still returned; a default item is returned when none came.
ReceivedItem NextItem(TestClient& client, uint8_t tag, int32_t timeoutMs, Where where) {
  ReceivedItem item;
  if (!client.ReadItem(&item, timeoutMs)) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected an item " << static_cast<int>(tag) << ", but no whole item came within "
        << timeoutMs << " ms; " << Rest(client);
    return ReceivedItem{};
  }
  if (item.tag != tag) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected an item " << static_cast<int>(tag) << ",\n     got "
        << Describe(item.tag, item.value, item.bytes);
  }
  return item;
}

// Asks for exactly as many bytes as expected; anything after them is left for the next step.
void ExpectBytes(TestClient& client, const std::string& bytes, int32_t timeoutMs, Where where) {
  std::string got = client.Read(bytes.size(), timeoutMs);
  if (got != bytes) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected " << bytes.size() << " bytes: " << HexOf(bytes) << ",\n     got " << got.size()
        << " bytes: " << HexOf(got) << "; " << Rest(client);
  }
}

void ExpectErrorItem(TestClient& client, const std::string& text, Where where) {
  ExpectItem(client, 13, text, 5000, where);
}

// Unread bytes count as a failure even when the connection has ended, so expected replies must be
// read first.
void ExpectEnd(TestClient& client, int32_t timeoutMs, Where where) {
  if (!client.WaitClosed(timeoutMs)) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected the connection to end within " << timeoutMs << " ms; " << Rest(client);
  } else if (!client.Pending().empty()) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected nothing more before the end, got " << HexOf(client.Pending());
  }
}

// The item has to be taken before the end is checked, or its bytes would be reported as unread.
void ExpectErrorAndClose(TestClient& client, const std::string& text, Where where) {
  ExpectErrorItem(client, text, where);
  ExpectEnd(client, 5000, where);
}

// Looks at received bytes alone; whether the connection is still open is not checked.
void ExpectNothing(TestClient& client, int32_t timeoutMs, Where where) {
  std::string got = client.ReadAvailable(timeoutMs);
  if (!got.empty()) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected nothing within " << timeoutMs << " ms, got " << got.size()
        << " bytes: " << HexOf(got);
  }
}

void ExpectHandshake(TestClient& client, int32_t timeoutMs, Where where) {
  ExpectBytes(client, Hex(kHandshakeHex), timeoutMs, where);
}

void ExpectOpen(TestClient& client, Where where) {
  // Two items without a value, tags 6 and 9, each followed by a zero length. Earlier replies must
  // have been read, or they would be taken for the answer.
  client.Send(Hex("06 00 09 00"));
  ExpectItem(client, 0x67, "", 5000, where);
}

void ExpectServing(LarchServer& server, Where where) {
  auto client = server.Handshaken();
  if (client == nullptr) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "no handshaken connection to port " << server.Port();
    return;
  }
  ExpectOpen(*client, where);
}

// Gives a plain result and adds no test failure of its own, so it also suits a server that may not
// be answering.
bool Pings(uint16_t port) {
  TestClient client;
  if (!client.Connect(port) || !client.Handshake()) return false;
  client.Send(Hex("06 00 09 00"));
  return client.Read(2) == Hex("67 00");
}

std::string AccountHash(const std::string& name, const std::string& salt,
                        const std::string& password) {
  return Sha256(name + ":" + salt + ":" + password);
}

// Takes the hash as the 32 raw bytes of AccountHash, not as hex; with a nonce of 16 characters the
// hashed text is 32 + 1 + 16 = 49 bytes.
std::string Proof(const std::string& hash, const std::string& nonce) {
  return Sha256(hash + ":" + nonce);
}

Challenge StartLogin(TestClient& client, const std::string& name, Where where) {
  client.Send(Item(64, name));
  std::string bytes = client.Read(71);
  Challenge c;
  // Without all 71 bytes there are no fixed positions to cut at, so an empty challenge is
  // returned.
  if (bytes.size() != 71) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected the 71 bytes of a challenge, got " << bytes.size() << ": " << HexOf(bytes)
        << "; " << Rest(client);
    return c;
  }
  // The parts add up to 8 + 16 (salt) + 2 + 16 (nonce) + 29 = 71 bytes, which puts the salt at 8,
  // the nonce at 26 and the tail at 42. The 10 that ends head and middle is the length 16 of the
  // value after it.
  const std::string head = Hex("83 04 15 00 00 00 16 10"), middle = Hex("18 10");
  const std::string tail =
      Hex("53 10 06 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 83 04 0F 00 00 00 85 01 72 09 00");
  if (bytes.substr(0, 8) != head || bytes.substr(24, 2) != middle || bytes.substr(42) != tail) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "not the form of a challenge: " << HexOf(bytes.substr(0, 8)) << " [salt] "
        << HexOf(bytes.substr(24, 2)) << " [nonce] " << HexOf(bytes.substr(42));
  }
  c.salt = bytes.substr(8, 16);
  c.nonce = bytes.substr(26, 16);
  for (char ch : c.nonce) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) {
      ADD_FAILURE_AT(where.file_name(), where.line())
          << "the nonce is not uppercase hex: " << HexOf(c.nonce);
      break;
    }
  }
  return c;
}

// Returns the reply unjudged, so a test can examine a refusal as well as a success; a default item
// means that none came in time.
ReceivedItem LogInAs(TestClient& client, const std::string& name, const std::string& password,
                     int32_t timeoutMs, Where where) {
  Challenge c = StartLogin(client, name, where);
  client.Send(Item(21, Proof(AccountHash(name, c.salt, password), c.nonce)));
  ReceivedItem item;
  if (!client.ReadItem(&item, timeoutMs)) item = ReceivedItem{};
  return item;
}

// Uses the account "admin" with an empty password, so the hashed text ends in the colon after the
// salt.
void LogIn(TestClient& client, Where where) {
  Challenge c = StartLogin(client, "admin", where);
  client.Send(Item(21, Proof(AccountHash("admin", c.salt, ""), c.nonce)));
  ExpectItem(client, 10, "", 5000, where);
}

// Sends the hash, not the password. LogInAs hashes with the salt from the challenge, so the salt
// in item 22 must be the one hashed here.
void SetAccount(TestClient& client, const std::string& name, const std::string& salt,
                const std::string& password, Where where) {
  client.Send(Item(65) + Item(20, name) + Item(21, AccountHash(name, salt, password)) +
              Item(22, salt) + Item(9));
  ExpectItem(client, 9, "", 5000, where);
}

// The three replies are read in a fixed order: text, version, keys. A version of the wrong length
// is reported and becomes 0.
SettingsReply GetSettings(TestClient& client, Where where) {
  client.Send(Item(39));
  SettingsReply s;
  s.text = NextItem(client, 1, 5000, where).value;
  std::string version = NextItem(client, 2, 5000, where).value;
  if (version.size() != 4) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "a version of 4 bytes expected, got " << HexOf(version);
  }
  s.version = FromLe32(version);
  s.keys = NextItem(client, 4, 5000, where).value;
  return s;
}

// Leaves out the item 9 that SetSettings appends, so a caller can add further items or hold the
// end back.
std::string ChangeItems(const std::string& text, uint32_t version) {
  return Item(40, text) + Item(2, Le32(version)) + Item(26, "ivan") + Item(27, "PC-7") +
         Item(62, "6.0.1");
}

// Returns the version from the reply, or 0 if it is malformed; comparing it with the one sent is
// left to the caller.
uint32_t SetSettings(TestClient& client, const std::string& text, uint32_t version, Where where) {
  client.Send(ChangeItems(text, version) + Item(9));
  std::string reply = NextItem(client, 2, 5000, where).value;
  if (reply.size() != 4) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "a version of 4 bytes expected, got " << HexOf(reply);
  }
  return FromLe32(reply);
}

}  // namespace testsupport
