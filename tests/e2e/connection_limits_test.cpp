// End to end: the deadlines and caps that keep one peer from holding the server. A connection
// that stalls in its handshake, in an item or in a login is closed with one Warn line naming the
// deadline, while idle connections stay; a source (an IPv4 /24) at its cap is refused at once (one
// Warn line for a burst) and another source is still served; connections not logged in cannot hold
// more than their memory budget; and a pipelining peer cannot keep a polite one waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

class ConnectionDeadlinesTest : public ServerTest {};

TEST_F(ConnectionDeadlinesTest, StalledConnectionsAreClosedAndIdleOnesStay) {
  ASSERT_TRUE(server.Start("handshake_timeout=1\nitem_timeout=1\nlogin_timeout=1\n"));

  struct Case {
    const char* name;
    bool handshake;     // the client's handshake goes first
    std::string bytes;  // then these
    std::string line;   // the Warn line's reason
  };
  const Case cases[] = {
      {"no handshake", false, "", "handshake not completed within 1 s"},
      {"half a handshake", false, Hex(kHandshakeHex).substr(0, 9),
       "handshake not completed within 1 s"},
      {"half an item", true, Hex("09 0a 01 02 03"), "item not completed within 1 s"},
      {"half a header", true, Hex("ff 09 10"), "item not completed within 1 s"},
      {"login without its proof", true, Item(64, "admin"), "login proof not received within 1 s"},
  };
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (const Case& c : cases) {
    auto client = c.handshake ? server.Handshaken() : server.Connect();
    ASSERT_NE(client, nullptr) << c.name;
    client->Send(c.bytes);
    stalled.push_back(std::move(client));
  }
  // Idle between items, and a ping waiting for its follow-up, are no stalls.
  auto idle = server.Handshaken();
  auto ping = server.Handshaken();
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(ping, nullptr);
  ping->Send(Hex("06 00"));

  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(stalled[i]->WaitClosed(15000));
  }
  EXPECT_TRUE(server.WaitForLog("handshake not completed within 1 s, connection closed", 5000, 2));
  EXPECT_EQ(server.CountInLog("handshake not completed within 1 s"), 2);
  EXPECT_EQ(server.CountInLog("item not completed within 1 s"), 2);
  EXPECT_EQ(server.CountInLog("login proof not received within 1 s"), 1);
  EXPECT_EQ(server.CountInLog(kClientRefusedWarning), 5);  // one line per connection

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past every deadline
  ExpectOpen(*idle);
  ping->Send(Hex("09 00"));
  ExpectItem(*ping, 0x67);

  // an item that completes in time is no stall, however slowly it comes
  auto slow = server.Handshaken();
  ASSERT_NE(slow, nullptr);
  slow->NoDelay();
  slow->Send(Hex("06 00 09 04"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  slow->Send("ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  slow->Send("cd");
  ExpectItem(*slow, 0x67);
  // once logged in, an item that keeps coming is no stall even past the deadline
  auto admin = server.Handshaken();
  ASSERT_NE(admin, nullptr);
  LogIn(*admin);
  admin->NoDelay();
  admin->Send(Hex("06 00") + Item(9, "").substr(0, 1) + "\x05");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    admin->Send("x");
  }
  ExpectItem(*admin, 0x67);
  EXPECT_EQ(server.CountInLog(kClientRefusedWarning), 5);
}

TEST_F(ConnectionDeadlinesTest, NoDeadlinesByDefaultForIdleConnectionsAndOffWhenZero) {
  ASSERT_TRUE(server.Start("handshake_timeout=0\nitem_timeout=0\nlogin_timeout=0\n"));
  auto bare = server.Connect();
  auto half = server.Handshaken();
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(half, nullptr);
  half->Send(Hex("06 00 09 04 61"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ExpectHandshake(*bare);
  bare->Send(Hex(kHandshakeHex));
  ExpectOpen(*bare);
  half->Send("bcd");
  ExpectItem(*half, 0x67);
  EXPECT_EQ(server.CountInLog("WARN"),
            server.CountInLog(kNoAccountWarning) + server.CountInLog(kClearTextWarning));
}

TEST_F(ConnectionDeadlinesTest, IdleTimeoutWhenSet) {
  ASSERT_TRUE(server.Start("idle_timeout=1\n"));
  auto idle = server.Handshaken();
  ASSERT_NE(idle, nullptr);
  EXPECT_TRUE(idle->WaitClosed(15000));
  EXPECT_TRUE(server.WaitForLog("nothing received within 1 s, connection closed"));
}

class ConnectionCapsTest : public ServerTest {
 protected:
  // A connection the server refused: closed at once, without its handshake.
  static bool Refused(TestClient& client) {
    return client.Read(14, 5000).empty() && client.WaitClosed(5000);
  }
};

TEST_F(ConnectionCapsTest, ASourceAtItsCapsIsRefusedAndOthersAreServed) {
  ASSERT_TRUE(server.Start("max_connections_per_address=5\nmax_handshakes_per_address=3\n"));
  // the addresses of one /24 are one source; another /24 is another
  const char* const capped[] = {"127.3.0.1", "127.3.0.2", "127.3.0.200"};
  const char* const other = "127.3.1.1";

  // three in their handshake: the fourth from that source is refused, another source served
  std::vector<std::unique_ptr<TestClient>> held;
  for (const char* source : capped) {
    held.push_back(server.Connect(source));
    ASSERT_NE(held.back(), nullptr);
    ExpectHandshake(*held.back());
    ASSERT_FALSE(HasFailure());
  }
  for (const char* source : capped) {
    auto refused = server.Connect(source);
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(Refused(*refused)) << source;
  }
  auto served = server.Handshaken(other);
  ASSERT_NE(served, nullptr);
  ExpectOpen(*served);
  EXPECT_TRUE(
      server.WaitForLog("refused: 3 connections from 127.3.0.0/24 in their handshake "
                        "(max_handshakes_per_address)"));

  // once they have completed it, two more; the sixth is refused
  for (auto& client : held) {
    client->Send(Hex(kHandshakeHex));
    ExpectOpen(*client);
  }
  for (int i = 0; i < 2; ++i) {
    held.push_back(server.Handshaken(capped[i]));
    ASSERT_NE(held.back(), nullptr);
  }
  for (const char* source : capped) {
    auto refused = server.Connect(source);
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(Refused(*refused)) << source;
  }
  EXPECT_TRUE(
      server.WaitForLog("refused: 5 connections from 127.3.0.0/24 (max_connections_per_address)"));
  served = server.Handshaken(other);
  ASSERT_NE(served, nullptr);
  ExpectOpen(*served);
  // one line for each burst of refusals
  EXPECT_EQ(server.CountInLog("(max_handshakes_per_address)"), 1);
  EXPECT_EQ(server.CountInLog("(max_connections_per_address)"), 1);

  // a connection that ends gives its place back
  held.front()->Close();
  held.erase(held.begin());
  bool again = false;
  for (int attempt = 0; attempt < 100 && !again; ++attempt) {
    auto client = server.Handshaken(capped[2]);  // null while the place is still taken
    again = client != nullptr;
    if (again) {
      ExpectOpen(*client);
      held.push_back(std::move(client));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(again);
}

TEST_F(ConnectionCapsTest, OneHostHoldingStalledConnectionsCannotLockAnotherOut) {
  // the default caps: one source holds its handshakes; another source is served all along
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<TestClient>> stalled;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto client = server.Connect("127.4.0.1");
    ASSERT_NE(client, nullptr);
    if (client->Read(14, 5000) == Hex(kHandshakeHex))
      stalled.push_back(std::move(client));
    else
      ++refused;
  }
  EXPECT_EQ(stalled.size(), 256u);
  EXPECT_EQ(refused, 44);
  for (int i = 0; i < 5; ++i) {
    auto other = server.Handshaken("127.4.1.1");
    ASSERT_NE(other, nullptr);
    ExpectOpen(*other);
  }
}

class PreLoginMemoryTest : public ServerTest {};

TEST_F(PreLoginMemoryTest, ConnectionsNotLoggedInStayWithinTheirBudget) {
  ASSERT_TRUE(server.Start("prelogin_memory=100000\n"));
  // one connection holds 60,000 bytes of an unfinished item (sources other than loopback, whose
  // bytes are counted apart)
  auto first = server.Handshaken("127.5.0.1");
  ASSERT_NE(first, nullptr);
  first->Send(Hex("06 00") + LongHeader(9, 65000) + std::string(60000, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // a second that would take the total past the budget is refused
  auto second = server.Handshaken("127.5.1.1");
  ASSERT_NE(second, nullptr);
  second->Send(Hex("06 00") + LongHeader(9, 65000) + std::string(60000, 'b'));
  ExpectErrorAndClose(*second, "Memory for connections not logged in is used up");
  // a logged-in connection does not count against it
  auto admin = server.Handshaken();
  ASSERT_NE(admin, nullptr);
  LogIn(*admin);
  admin->Send(Hex("06 00") + Item(9, std::string(200000, 'c')));
  ExpectItem(*admin, 0x67);
  // the first is served to the end of its item, and then what it held is given back
  first->Send(std::string(5000, 'a'));
  ExpectItem(*first, 0x67);
  auto third = server.Handshaken("127.5.2.1");
  ASSERT_NE(third, nullptr);
  third->Send(Hex("06 00") + LongHeader(9, 65000) + std::string(65000, 'd'));
  ExpectItem(*third, 0x67);
}

class FairnessTest : public ServerTest {};

TEST_F(FairnessTest, APipeliningPeerIsServedInFullOverManyPassesBesideAPoliteOne) {
  // one item per connection per pass: the flood's pings take many passes, its reading stopped
  // and started again in between
  ASSERT_TRUE(server.Start("items_per_pass=1\n"));
  auto flood = server.Handshaken();
  auto polite = server.Handshaken();
  ASSERT_NE(flood, nullptr);
  ASSERT_NE(polite, nullptr);
  // Under Wine a pass costs far more: fewer pings still take thousands of passes.
  const int kPings = kWindows ? 50000 : 200000;
  std::string pings, replies;
  for (int i = 0; i < kPings; ++i) pings += Hex("06 00 09 00"), replies += Hex("67 00");
  flood->Send(pings);
  for (int i = 0; i < 20; ++i) ExpectOpen(*polite);
  ExpectBytes(*flood, replies, 120000);
  ExpectOpen(*flood);
  EXPECT_EQ(server.CountInLog("WARN"),
            server.CountInLog(kNoAccountWarning) + server.CountInLog(kClearTextWarning));
}

}  // namespace
}  // namespace testsupport
