// End to end: a real larchd serving TCP clients on 127.0.0.1. Handshake, framing, request
// dispatch and timing, disconnection lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The wire form of the Russian version error: Windows-1251 bytes.
std::string WrongVersionText() {
  return Hex(
      "cd e5 e2 e5 f0 ed e0 ff 20 e2 e5 f0 f1 e8 ff 20 ef f0 ee f2 ee ea ee eb e0 20 e2 e7 e0 "
      "e8 ec ee e4 e5 e9 f1 f2 e2 e8 ff");
}

class ServerConnectionTest : public RunningServerTest {};

TEST_F(ServerConnectionTest, HandshakeArrivesFirstAndPingIsAnswered) {
  auto client = server.Connect();
  ASSERT_NE(client, nullptr);
  // the server speaks first, before the client has sent anything
  ExpectHandshake(*client);
  client->Send(Hex(kHandshakeHex) + Hex("06 00 09 00"));
  ExpectItem(*client, 0x67);
  ExpectNothing(*client, 200);  // exactly 67 00
}

TEST_F(ServerConnectionTest, ItemsSplitAnywhereAreServedAlike) {
  // the handshake one byte per write is served as if sent at once
  auto client = server.Connect();
  ASSERT_NE(client, nullptr);
  ExpectHandshake(*client);
  for (char c : Hex(kHandshakeHex)) {
    client->Send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ExpectOpen(*client);

  // a long-header item split after its 0xFF and inside its size is cut out whole
  std::string item = Item(5, std::string(300, 'x'));
  client->Send(item.substr(0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->Send(item.substr(1, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ExpectNothing(*client, 100);  // nothing before the item is complete
  client->Send(item.substr(4));
  ExpectErrorAndClose(*client, kUnknownRequest);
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
    ExpectHandshake(*client);
    client->Send(c.bytes);
    ExpectErrorAndClose(*client, c.error);
  }
  EXPECT_TRUE(server.WaitForLog(kWrongProtocolVersion, 5000, 2));
}

TEST_F(ServerConnectionTest, PingTiming) {
  // a ping followed by a ping: the second item is the first ping's follow-up, one reply
  auto twice = Client();
  ASSERT_NE(twice, nullptr);
  twice->Send(Hex("06 00 06 00"));
  ExpectItem(*twice, 0x67);
  ExpectNothing(*twice, 300);

  // two complete pings back to back: two replies
  auto pair = Client();
  ASSERT_NE(pair, nullptr);
  pair->Send(Hex("06 00 09 00 06 00 09 00"));
  ExpectBytes(*pair, Hex("67 00 67 00"));

  // a lone ping gets nothing and the connection stays; it waits for its follow-up across check
  // passes and is answered when that arrives, however late
  auto lone = Client();
  ASSERT_NE(lone, nullptr);
  lone->Send(Hex("06 00"));
  ExpectNothing(*lone, 300);
  lone->Send(Hex("09 00"));
  ExpectItem(*lone, 0x67);
  ExpectOpen(*lone);

  // the same for a set-login request whose items come one write at a time
  auto setter = LoggedIn();
  ASSERT_NE(setter, nullptr);
  setter->NoDelay();
  for (const std::string& item : {Item(65), Item(20, "admin"), Item(21, std::string(32, 'h')),
                                  Item(22, std::string(16, 's'))}) {
    setter->Send(item);
    ExpectNothing(*setter, 100);
  }
  setter->Send(Item(9));
  ExpectItem(*setter, 9);
}

// Replies to the items of one read leave together; the bytes and their order are those of one
// write per reply, also when an error item and the close follow them.
TEST_F(ServerConnectionTest, RepliesOfOneReadKeepTheirBytesAndOrder) {
  auto many = Client();
  ASSERT_NE(many, nullptr);
  std::string pings, replies;
  for (int i = 0; i < 16000; ++i) pings += Hex("06 00 09 00"), replies += Hex("67 00");
  many->Send(pings);
  ExpectBytes(*many, replies);
  ExpectOpen(*many);  // and the connection goes on as before

  auto failing = Client();
  ASSERT_NE(failing, nullptr);
  failing->Send(Hex("06 00 09 00 06 00 09 00 05 00 06 00 09 00"));
  ExpectBytes(*failing, Hex("67 00 67 00"));
  ExpectErrorAndClose(*failing, kUnknownRequest);  // nothing of the items after the failure
}

TEST_F(ServerConnectionTest, RequestDispatch) {
  auto unknown = Client();
  ASSERT_NE(unknown, nullptr);
  unknown->Send(Hex("05 00"));
  ExpectErrorAndClose(*unknown, kUnknownRequest);

  // get settings, set settings and set login need a login first
  for (uint8_t tag : {39, 40, 65}) {
    SCOPED_TRACE(static_cast<int>(tag));
    auto client = Client();
    ASSERT_NE(client, nullptr);
    client->Send(Item(tag, "x"));
    ExpectErrorAndClose(*client, kLoginRequired);
  }
  EXPECT_TRUE(server.WaitForLog(kLoginRequired, 5000, 3));
}

TEST_F(ServerConnectionTest, DisconnectionIsLoggedWithAddressAndCount) {
  auto first = Client();
  auto second = Client();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // make sure both are attached before either leaves
  ExpectOpen(*first);
  ExpectOpen(*second);
  ASSERT_FALSE(::testing::Test::HasFailure());

  first->Close();
  ASSERT_TRUE(server.WaitForLog(std::string(kConnectionCount) + "1"));
  second->Close();
  ASSERT_TRUE(server.WaitForLog(std::string(kConnectionCount) + "0"));
  EXPECT_EQ(server.CountInLog("INFO  Клиент 127.0.0.1:"), 2);
  EXPECT_EQ(server.CountInLog(kClientLeft), 2);
  EXPECT_THAT(server.Log(), Not(HasSubstr("Send to client")));
  // No warning but the ones at start: no account is set, credentials cross in the clear.
  EXPECT_EQ(server.CountInLog("WARN"),
            server.CountInLog(kNoAccountWarning) + server.CountInLog(kClearTextWarning));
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
  ExpectServing(server);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
