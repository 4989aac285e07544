// End to end: a real larchd serving TCP clients on 127.0.0.1. Handshake, framing, request
// dispatch and timing, disconnection lines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/protocol_steps.h"
#include "support/server_fixture.h"

namespace testsupport {
namespace {

const std::string kUnknown = "Unknown request";

// The wire form of the Russian version error: Windows-1251 bytes.
std::string WrongVersionText() {
  return Hex(
      "cd e5 e2 e5 f0 ed e0 ff 20 e2 e5 f0 f1 e8 ff 20 ef f0 ee f2 ee ea ee eb e0 20 e2 e7 e0 "
      "e8 ec ee e4 e5 e9 f1 f2 e2 e8 ff");
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  void TearDown() override {
    if (server.Running()) {
      EXPECT_EQ(server.Stop(), 0);
    }
  }
  LarchServer server;
};

TEST_F(ServerConnectionTest, HandshakeArrivesFirstAndPingIsAnswered) {
  auto client = server.Connect();
  ASSERT_NE(client, nullptr);
  // the server speaks first, before the client has sent anything
  EXPECT_EQ(client->Read(14), Hex(kHandshakeHex));
  client->Send(Hex(kHandshakeHex) + Hex("06 00 09 00"));
  EXPECT_EQ(client->Read(2), Hex("67 00"));
  EXPECT_EQ(client->ReadAvailable(200), "");  // exactly 67 00
}

TEST_F(ServerConnectionTest, ItemsSplitAnywhereAreServedAlike) {
  // the handshake one byte per write is served as if sent at once
  auto client = server.Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Read(14), Hex(kHandshakeHex));
  for (char c : Hex(kHandshakeHex)) {
    client->Send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client->Send(Hex("06 00 09 00"));
  EXPECT_EQ(client->Read(2), Hex("67 00"));

  // a long-header item split after its 0xFF and inside its size is cut out whole
  std::string item = Item(5, std::string(300, 'x'));
  client->Send(item.substr(0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->Send(item.substr(1, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client->ReadAvailable(100), "");  // nothing before the item is complete
  client->Send(item.substr(4));
  ExpectErrorAndClose(*client, kUnknown);
}

struct BadHandshake {
  const char* name;
  std::string bytes;
  std::string error;
};

TEST_F(ServerConnectionTest, BadHandshakesEndWithTheirErrorText) {
  const BadHandshake cases[] = {
      {"wrong first tag", Hex("07 04 0a 00 00 00"), "Invalid tag [need:201, but:7]"},
      {"header of 5 bytes", Hex("c9 05 74 69 6f 00 01"), "Invalid tag stream format"},
      {"misspelt tio", Hex("c9 06 74 69 70 00 01 00"), "Invalid tag stream format"},
      {"byte 6 is 1", Hex("c9 06 74 69 6f 00 01 01"), "Invalid tag stream format"},
      {"no version item", Hex("c9 06 74 69 6f 00 01 00 06 00"), "Invalid tag [need:7, but:6]"},
      {"version of 8 bytes", Hex("c9 06 74 69 6f 00 01 00 07 08 0a 00 00 00 00 00 00 00"),
       "Invalid tag size(7) [need:4, but:8]"},
      {"version 9", Hex("c9 06 74 69 6f 00 01 00 07 04 09 00 00 00"), WrongVersionText()},
      {"version 11", Hex("c9 06 74 69 6f 00 01 00 07 04 0b 00 00 00"), WrongVersionText()},
  };
  for (const BadHandshake& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Read(14), Hex(kHandshakeHex));
    client->Send(c.bytes);
    ExpectErrorAndClose(*client, c.error);
  }
  EXPECT_TRUE(server.WaitForLog("Неверная версия протокола взаимодействия", 5000, 2));
}

TEST_F(ServerConnectionTest, PingTiming) {
  // a ping followed by a ping: the second item is the first ping's follow-up, one reply
  auto twice = server.Handshaken();
  ASSERT_NE(twice, nullptr);
  twice->Send(Hex("06 00 06 00"));
  EXPECT_EQ(twice->ReadAvailable(300), Hex("67 00"));

  // two complete pings back to back: two replies
  auto pair = server.Handshaken();
  ASSERT_NE(pair, nullptr);
  pair->Send(Hex("06 00 09 00 06 00 09 00"));
  EXPECT_EQ(pair->Read(4), Hex("67 00 67 00"));

  // a lone ping gets nothing and the connection stays; it waits for its follow-up across check
  // passes and is answered when that arrives, however late
  auto lone = server.Handshaken();
  ASSERT_NE(lone, nullptr);
  lone->Send(Hex("06 00"));
  EXPECT_EQ(lone->ReadAvailable(300), "");
  lone->Send(Hex("09 00"));
  EXPECT_EQ(lone->Read(2), Hex("67 00"));
  ExpectOpen(*lone);

  // the same for a set-login request whose items come one write at a time
  auto setter = server.Handshaken();
  ASSERT_NE(setter, nullptr);
  LogIn(*setter);
  setter->NoDelay();
  for (const std::string& item : {Item(65), Item(20, "admin"), Item(21, std::string(32, 'h')),
                                  Item(22, std::string(16, 's'))}) {
    setter->Send(item);
    EXPECT_EQ(setter->ReadAvailable(100), "");
  }
  setter->Send(Item(9));
  EXPECT_EQ(setter->Read(2), Hex("09 00"));
}

// Replies to the items of one read leave together; the bytes and their order are those of one
// write per reply, also when an error item and the close follow them.
TEST_F(ServerConnectionTest, RepliesOfOneReadKeepTheirBytesAndOrder) {
  auto many = server.Handshaken();
  ASSERT_NE(many, nullptr);
  std::string pings, replies;
  for (int i = 0; i < 16000; ++i) pings += Hex("06 00 09 00"), replies += Hex("67 00");
  many->Send(pings);
  EXPECT_EQ(many->Read(replies.size()), replies);
  many->Send(Hex("06 00 09 00"));  // and the connection goes on as before
  EXPECT_EQ(many->Read(2), Hex("67 00"));

  auto failing = server.Handshaken();
  ASSERT_NE(failing, nullptr);
  failing->Send(Hex("06 00 09 00 06 00 09 00 05 00 06 00 09 00"));
  EXPECT_EQ(failing->Read(4), Hex("67 00 67 00"));
  ExpectErrorAndClose(*failing, kUnknown);  // nothing of the items after the failure
}

TEST_F(ServerConnectionTest, RequestDispatch) {
  auto unknown = server.Handshaken();
  ASSERT_NE(unknown, nullptr);
  unknown->Send(Hex("05 00"));
  ExpectErrorAndClose(*unknown, kUnknown);

  // get settings, set settings and set login need a login first
  for (uint8_t tag : {39, 40, 65}) {
    SCOPED_TRACE(static_cast<int>(tag));
    auto client = server.Handshaken();
    ASSERT_NE(client, nullptr);
    client->Send(Item(tag, "x"));
    ExpectErrorAndClose(*client, "Login required");
  }
  EXPECT_TRUE(server.WaitForLog("Login required", 5000, 3));
}

TEST_F(ServerConnectionTest, DisconnectionIsLoggedWithAddressAndCount) {
  auto first = server.Handshaken();
  auto second = server.Handshaken();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // make sure both are attached before either leaves
  first->Send(Hex("06 00 09 00"));
  second->Send(Hex("06 00 09 00"));
  ASSERT_EQ(first->Read(2), Hex("67 00"));
  ASSERT_EQ(second->Read(2), Hex("67 00"));

  first->Close();
  ASSERT_TRUE(server.WaitForLog("Общее количество подключений 1"));
  second->Close();
  ASSERT_TRUE(server.WaitForLog("Общее количество подключений 0"));
  std::string log = server.Log();
  EXPECT_EQ(server.CountInLog("INFO  Клиент 127.0.0.1:"), 2);
  EXPECT_EQ(server.CountInLog(" отключился"), 2);
  EXPECT_EQ(log.find("Send to client"), std::string::npos);
  // No warning but the one at start that no account is set.
  EXPECT_EQ(server.CountInLog("WARN"), server.CountInLog("WARN No administrator account is set"));
}

TEST(ServerRequestTest, ConnectionDroppedWhileItsRequestIsQueued) {
  // A ping whose follow-up never comes is queued until the next check pass; dropping the
  // connection right away must leave the server serving (no run of a freed request).
  LarchServer server;
  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 20; ++i) {
    auto client = server.Handshaken();
    ASSERT_NE(client, nullptr);
    client->Send(Hex("06 00"));
    client->Close();
  }
  auto check = server.Handshaken();
  ASSERT_NE(check, nullptr);
  check->Send(Hex("06 00 09 00"));
  EXPECT_EQ(check->Read(2), Hex("67 00"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
