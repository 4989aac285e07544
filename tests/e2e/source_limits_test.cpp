// End to end: many sources at once. Stalled connections from other sources (other 127.x.y.0/24
// networks, standing in for other hosts) that hold every handshake, every place for a connection
// not logged in, the pre-login memory or the last descriptors cannot keep the administrator on
// this computer (127.0.0.1) from logging in; one source cannot take more than its share of the
// pre-login memory; and the server-wide refusals are logged once for a burst.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/larch_client.h"
#include "platform/resource_limits.h"
#include "server/server_settings.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"
#include "support/system_texts.h"

namespace testsupport {
namespace {

class SourceLimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    if (kWindows)
      GTEST_SKIP() << "Windows binds a client socket to 127.0.0.1 only, so there is no other "
                      "loopback source to stand in for another host";
  }

  // A connection the server refused: closed at once, without its handshake.
  static bool Refused(TestClient& client) {
    return client.Read(14, 5000).empty() && client.WaitClosed(5000);
  }
  // "127.N.i.1": one address of each of many /24 sources.
  static std::string SourceNumber(int network, int i) {
    return "127." + std::to_string(network) + "." + std::to_string(i) + ".1";
  }
  // Connections from count sources that have the server's handshake and send nothing.
  std::vector<std::unique_ptr<TestClient>> Stall(int network, int count, bool handshake) {
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < count; ++i) {
      std::string source = SourceNumber(network, i);
      held.push_back(handshake ? server.Handshaken(source.c_str())
                               : server.Connect(source.c_str()));
      EXPECT_NE(held.back(), nullptr) << source;
      if (held.back() == nullptr) break;
      if (!handshake) ExpectHandshake(*held.back());
    }
    return held;
  }
  // The administrator logs in from 127.0.0.1 and the connection stays.
  std::unique_ptr<TestClient> Administrator() {
    auto admin = server.Handshaken("127.0.0.1");
    EXPECT_NE(admin, nullptr);
    if (admin != nullptr) LogIn(*admin);
    return admin;
  }
};

TEST_F(SourceLimitsTest, TheAdministratorIsServedWhileOthersHoldEveryHandshake) {
  ASSERT_TRUE(server.Start("max_handshakes=6\nloopback_reserve=2\nhandshake_timeout=0\n"));
  auto stalled = Stall(1, 6, false);
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 3; ++i) {  // another source is refused, one line for the burst
    auto refused = server.Connect(SourceNumber(1, 10 + i).c_str());
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(Refused(*refused));
  }
  EXPECT_TRUE(server.WaitForLog(
      "refused: 6 connections in their handshake on the server (max_handshakes)"));
  EXPECT_EQ(server.CountInLog("(max_handshakes)"), 1);

  // 127.0.0.1 has a reserve of two handshakes of its own, and no more
  auto first = server.Connect("127.0.0.1");
  auto second = server.Connect("127.0.0.1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ExpectHandshake(*first);
  ExpectHandshake(*second);
  auto third = server.Connect("127.0.0.1");
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(Refused(*third));
  first->Send(Hex(kHandshakeHex));
  LogIn(*first);
  auto admin = Administrator();  // the place the first had in its handshake
  ASSERT_FALSE(HasFailure());

  // a stalled handshake that ends gives its place back to the others
  stalled.front()->Close();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto other = server.Connect(SourceNumber(1, 20).c_str());
    served = other != nullptr && other->Read(14, 5000) == Hex(kHandshakeHex);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

TEST_F(SourceLimitsTest, TheAdministratorIsServedWhileOthersHoldEveryPlaceNotLoggedIn) {
  ASSERT_TRUE(
      server.Start("max_prelogin_connections=12\nmax_connections_per_address=4\n"
                   "loopback_reserve=1\n"));
  // twelve idle connections from three /24 sources of four addresses each
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 12; ++i) {
    std::string source = "127.2." + std::to_string(i / 4) + "." + std::to_string(1 + i % 4);
    idle.push_back(server.Handshaken(source.c_str()));
    ASSERT_NE(idle.back(), nullptr) << source;
  }
  // a fifth address of a full /24 is at its source's cap; a new source at the server's
  auto sameSource = server.Connect("127.2.0.99");
  auto newSource = server.Connect("127.2.9.1");
  ASSERT_NE(sameSource, nullptr);
  ASSERT_NE(newSource, nullptr);
  EXPECT_TRUE(Refused(*sameSource));
  EXPECT_TRUE(Refused(*newSource));
  EXPECT_TRUE(
      server.WaitForLog("refused: 4 connections from 127.2.0.0/24 (max_connections_per_address)"));
  EXPECT_TRUE(server.WaitForLog(
      "refused: 12 connections not logged in on the server (max_prelogin_connections)"));

  // one loopback connection not logged in at a time (the reserve); each that logs in gives its
  // place back, so the administrator can open as many as it needs
  std::vector<std::unique_ptr<TestClient>> admins;
  for (int i = 0; i < 3; ++i) {
    auto waiting = server.Handshaken("127.0.0.1");
    ASSERT_NE(waiting, nullptr);
    auto past = server.Connect("127.0.0.1");
    ASSERT_NE(past, nullptr);
    EXPECT_TRUE(Refused(*past)) << "past the loopback reserve";
    LogIn(*waiting);
    admins.push_back(std::move(waiting));
  }
  ExpectOpen(*admins.front());
  auto stillRefused = server.Connect("127.2.9.1");  // the logins gave nothing to the others
  ASSERT_NE(stillRefused, nullptr);
  EXPECT_TRUE(Refused(*stillRefused));
  for (auto& client : idle) ExpectOpen(*client);
}

// The bytes the connections not logged in hold, from the status of a logged-in watcher.
uint64_t PreLoginBytes(LarchClient& watcher) {
  for (const auto& counter : watcher.status().counters)
    if (std::string(counter.group.CStr()) == "connections" &&
        std::string(counter.name.CStr()) == "prelogin_bytes")
      return counter.value;
  return 0;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST_F(SourceLimitsTest, OneSourceTakesAtMostItsShareOfThePreLoginMemory) {
  ASSERT_TRUE(server.Start("prelogin_memory=200000\nprelogin_memory_per_source=100000\n"));
  LarchClient watcher;  // logged in from 127.0.0.1: holds nothing that counts
  watcher.connect("127.0.0.1", server.Port());
  ASSERT_TRUE(watcher.login("admin", ""));
  // 60,000 bytes of an unfinished 65,000-byte item, after a ping that waits for it
  const std::string unfinished = Hex("06 00") + LongHeader(9, 65000) + std::string(60000, 'x');
  const std::string rest(5000, 'x');
  const std::string sourceUsedUp =
      "Memory for connections not logged in from this source is used up";

  auto first = server.Handshaken("127.6.0.1");
  ASSERT_NE(first, nullptr);
  first->Send(unfinished);
  ASSERT_TRUE(WaitUntil([&] { return PreLoginBytes(watcher) >= 60000; }));
  // a second address of the same /24 would take the source past its share
  auto sameSource = server.Handshaken("127.6.0.2");
  ASSERT_NE(sameSource, nullptr);
  sameSource->Send(unfinished);
  ExpectErrorAndClose(*sameSource, sourceUsedUp);
  // two other sources take what is left of the budget; a fourth gets none
  auto second = server.Handshaken("127.6.1.1");
  auto third = server.Handshaken("127.6.2.1");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  second->Send(unfinished);
  third->Send(unfinished);
  ASSERT_TRUE(WaitUntil([&] { return PreLoginBytes(watcher) >= 180000; }));
  auto fourth = server.Handshaken("127.6.3.1");
  ASSERT_NE(fourth, nullptr);
  fourth->Send(unfinished);
  ExpectErrorAndClose(*fourth, "Memory for connections not logged in is used up");

  // loopback's bytes are counted apart: its item is served, and it logs in
  auto admin = server.Handshaken("127.0.0.1");
  ASSERT_NE(admin, nullptr);
  admin->Send(unfinished);
  admin->Send(rest);
  ExpectItem(*admin, 0x67);
  LogIn(*admin);

  // a finished item gives its bytes back: the source is served again
  first->Send(rest);
  ExpectItem(*first, 0x67);
  auto again = server.Handshaken("127.6.0.2");
  ASSERT_NE(again, nullptr);
  again->Send(unfinished + rest);
  ExpectItem(*again, 0x67);
}

TEST_F(SourceLimitsTest, WithTheDefaultsAThousandStalledConnectionsCannotLockTheAdministratorOut) {
  ASSERT_TRUE(server.Start());
  LarchClient watcher;
  watcher.connect("127.0.0.1", server.Port());
  ASSERT_TRUE(watcher.login("admin", ""));
  // 1,100 connections from 11 sources, each holding 65,000 bytes of an unfinished item: more than
  // the 64 MiB budget, each source under its 8 MiB share
  const std::string unfinished = Hex("06 00") + LongHeader(9, 65500) + std::string(65000, 'x');
  std::vector<std::unique_ptr<TestClient>> holders;
  for (int i = 0; i < 1100; ++i) {
    std::string source = "127.8." + std::to_string(i % 11) + "." + std::to_string(1 + i / 11);
    holders.push_back(server.Handshaken(source.c_str()));
    ASSERT_NE(holders.back(), nullptr) << source;
    holders.back()->Send(unfinished);
  }
  const uint64_t budget = LimitSettings().preLoginMemory;
  ASSERT_TRUE(WaitUntil([&] { return PreLoginBytes(watcher) + unfinished.size() > budget; }));
  EXPECT_TRUE(server.WaitForLog("Memory for connections not logged in is used up"));

  // the administrator's item and login are served all the same
  auto admin = server.Handshaken("127.0.0.1");
  ASSERT_NE(admin, nullptr);
  admin->Send(unfinished + std::string(500, 'x'));
  ExpectItem(*admin, 0x67);
  LogIn(*admin);
  EXPECT_LE(PreLoginBytes(watcher), budget + LimitSettings().preLoginMemoryPerSource);
}

TEST_F(SourceLimitsTest, TheLastDescriptorsAreKeptForTheAdministrator) {
  if (!HasDescriptorLimit()) GTEST_SKIP() << "no per-process descriptor limit to lower";
  ASSERT_TRUE(server.Start("loopback_reserve=8\nhandshake_timeout=0\n"));
  ASSERT_TRUE(platform::SetFileLimit(server.ProcessId(), 60));
  // other sources take descriptors until they are refused
  std::vector<std::unique_ptr<TestClient>> held;
  int refused = 0;
  for (int i = 0; i < 80; ++i) {
    auto client = server.Connect(SourceNumber(7, i).c_str());
    ASSERT_NE(client, nullptr);
    if (client->Read(14, 2000) == Hex(kHandshakeHex))
      held.push_back(std::move(client));
    else
      ++refused;
  }
  EXPECT_GT(held.size(), 10u);
  EXPECT_GT(refused, 5);
  ASSERT_TRUE(server.WaitForLog("Out of file descriptors"));
  EXPECT_EQ(server.CountInLog("Out of file descriptors"), 1) << "one line for the whole shortage";
  // the reserve still lets the administrator in, twice over
  auto admin = Administrator();
  auto another = Administrator();
  ASSERT_FALSE(HasFailure());
  auto other = server.Connect(SourceNumber(7, 100).c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(Refused(*other));
}

}  // namespace
}  // namespace testsupport
