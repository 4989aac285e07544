// End to end: settings replacements that are never lost and cannot cut off their sender. Two texts
// that share their Adler-32 are told apart by the SHA-256 of the text a replacement was prepared
// against: the one the connection was last served, and the one item 41 names (for a replacement
// on a new connection). A replacement whose masks would refuse its own connection's address is
// refused unless item 42 overrides that.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

class SettingsSafetyTest : public ServerTest {
 protected:
  std::string SettingsPath() const { return server.Directory() + "/larchd.ini"; }
  std::string Current() const { return ReadFile(SettingsPath()); }
};

// The case: an admin holds the text with ".123"; another admin changes it to ".204",
// which keeps the version; the first admin's replacement, prepared against ".123", is refused.
TEST_F(SettingsSafetyTest, AStaleReplacementWithTheSameVersionIsRefusedOnItsConnection) {
  ASSERT_TRUE(server.Start());
  const SameVersionTexts texts = SameVersionPair(Current());
  ASSERT_EQ(Adler(texts.first), Adler(texts.second));
  const uint32_t version = Adler(texts.first);
  WriteFile(SettingsPath(), texts.first);
  auto first = LoggedIn();
  auto second = LoggedIn();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetSettings(*first).text, texts.first);  // what the first admin edits

  EXPECT_EQ(GetSettings(*second).version, version);
  EXPECT_EQ(SetSettings(*second, texts.second, version), version);

  first->Send(ChangeItems(texts.first + "# mine\n", version) + Item(9));
  ExpectErrorAndClose(*first, Ansi(kConcurrentChange));
  EXPECT_EQ(Current(), texts.second);

  // A connection's own accepted replacement is what it was last served: it may go on from there.
  const std::string next = texts.second + "# next\n";
  EXPECT_EQ(SetSettings(*second, next, version), Adler(next));
  EXPECT_EQ(SetSettings(*second, next + "# again\n", Adler(next)), Adler(next + "# again\n"));
}

// Item 41 carries the digest of the text read, so a connection that was served nothing is
// checked too; a value that is no SHA-256 is a malformed item.
TEST_F(SettingsSafetyTest, TheDigestItemProtectsAReplacementOnANewConnection) {
  ASSERT_TRUE(server.Start());
  const SameVersionTexts texts = SameVersionPair(Current());
  WriteFile(SettingsPath(), texts.second);  // changed since texts.first was read
  const uint32_t version = Adler(texts.first);
  const struct {
    const char* name;
    std::string digest;  // the value of item 41
    std::string error;   // the error item; empty when accepted
  } cases[] = {
      {"the digest of the text read before the change", Sha256(texts.first),
       Ansi(kConcurrentChange)},
      {"a digest of 31 bytes", Sha256(texts.second).substr(1),
       "Invalid tag size(41) [need:32, but:31]"},
      {"the digest of the current text", Sha256(texts.second), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LoggedIn();
    ASSERT_NE(client, nullptr);
    const std::string text = texts.second + "# " + c.name + "\n";
    client->Send(ChangeItems(text, version) + Item(41, c.digest) + Item(9));
    if (c.error.empty()) {
      EXPECT_EQ(FromLe32(NextItem(*client, 2).value), Adler(text));
      EXPECT_EQ(Current(), text);
    } else {
      ExpectErrorAndClose(*client, c.error);
      EXPECT_EQ(Current(), texts.second);
    }
  }
}

// Masks that would refuse the sender's own address are refused, naming it, the file untouched;
// the same masks sent from an address they serve, or with item 42, are stored.
TEST_F(SettingsSafetyTest, MasksThatWouldRefuseTheSendersAddressAreRefused) {
  ASSERT_TRUE(server.Start());
  const std::string original = Current();
  const char* const kRefused =
      "Settings refused: the masks would refuse this connection's address 127.0.0.1 "
      "(larch-client --force stores them anyway)";
  for (const char* lines : {"ip_mask = 10.*\n", "ban_mask = 127.0.0.1\n",
                            "ip_mask = 127.*\nban_mask = 127.0.0.0-9\n"}) {
    SCOPED_TRACE(lines);
    auto client = LoggedIn();
    ASSERT_NE(client, nullptr);
    client->Send(ChangeItems(original + lines, GetSettings(*client).version) + Item(9));
    ExpectErrorAndClose(*client, kRefused);
    EXPECT_EQ(Current(), original);
  }
  EXPECT_TRUE(server.WaitForLog(std::string("]: ") + kRefused));

  // From 127.0.0.2 the ban of 127.0.0.1 cuts nobody off who sends it.
  const std::string banned = original + "ban_mask = 127.0.0.1\n";
  auto other = server.Handshaken("127.0.0.2");
  ASSERT_NE(other, nullptr);
  LogIn(*other);
  EXPECT_EQ(SetSettings(*other, banned, GetSettings(*other).version), Adler(banned));
  EXPECT_EQ(SetSettings(*other, original, Adler(banned)), Adler(original));
}

// With item 42 the masks are stored: the connection that sent them stays, the next one from its
// address is refused before the handshake, and another loopback address is still served.
TEST_F(SettingsSafetyTest, TheOverrideItemStoresMasksThatRefuseTheSender) {
  ASSERT_TRUE(server.Start());
  const std::string text = Current() + "ban_mask = 127.0.0.1\n";
  auto admin = LoggedIn();
  ASSERT_NE(admin, nullptr);
  admin->Send(ChangeItems(text, GetSettings(*admin).version) + Item(42) + Item(9));
  EXPECT_EQ(FromLe32(NextItem(*admin, 2).value), Adler(text));
  EXPECT_EQ(Current(), text);
  ExpectOpen(*admin);

  auto refused = server.Connect("127.0.0.1");
  ASSERT_NE(refused, nullptr);
  ExpectEnd(*refused);  // closed without the handshake
  EXPECT_TRUE(server.WaitForLog("refused: address not allowed by the settings"));
  EXPECT_NE(server.Handshaken("127.0.0.2"), nullptr);
}

}  // namespace
}  // namespace testsupport
