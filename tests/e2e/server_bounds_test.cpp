// End to end: what a hostile or careless peer can make the server hold. Items declared too large
// are refused before their value is buffered; a peer trickling bytes into an unfinished item costs
// about the bytes it sent; a peer that does not read its replies is closed; descriptors running
// out refuse connections with one Warn line and the server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/resource_limits.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"
#include "support/system_texts.h"

namespace testsupport {
namespace {

uint64_t Resident(const LarchServer& server) {
  uint64_t current = 0, peak = 0;
  EXPECT_TRUE(platform::ResidentMemory(server.ProcessId(), &current, &peak));
  return current;
}

class ServerBoundsTest : public RunningServerTest {};

TEST_F(ServerBoundsTest, OversizedItemsAreRefusedFromTheirHeader) {
  struct Case {
    const char* name;
    bool handshake;  // the client's handshake goes first
    std::string header;
    std::string error;
  };
  const std::string beforeLogin = " bytes, at most 65536 allowed before login";
  const Case cases[] = {
      {"request item", true, LongHeader(40, 65537), "Item too large: 65537" + beforeLogin},
      {"in place of the stream header", false, LongHeader(201, 0x7FFFFFFF),
       "Item too large: 2147483647" + beforeLogin},
      {"above the largest size", true, LongHeader(6, 0x80000000), "Tag size too long: 2147483648"},
      {"all ones", false, LongHeader(201, 0xFFFFFFFF), "Tag size too long: 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    ASSERT_NE(client, nullptr);
    ExpectHandshake(*client);
    // Only the header is sent: the refusal cannot wait for the value.
    client->Send((c.handshake ? Hex(kHandshakeHex) : "") + c.header);
    ExpectErrorAndClose(*client, c.error);
  }
  EXPECT_TRUE(server.WaitForLog("Item too large: 65537", 5000));

  // The largest allowed item is waited for and then handled like any other.
  auto client = Client();
  ASSERT_NE(client, nullptr);
  client->Send(LongHeader(5, 65536));
  ExpectNothing(*client, 300);
  client->Send(std::string(65536, 'x'));
  ExpectErrorAndClose(*client, kUnknownRequest);
  ExpectServing(server);
}

TEST_F(ServerBoundsTest, AfterLoginTheLimitIsASettingsText) {
  // A settings text well above the limit before login is taken once logged in.
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  std::string text = "[common]\n";
  while (text.size() < 200000) text += "; a comment line to make the settings text long enough\n";
  SettingsReply before = GetSettings(*client);
  ASSERT_FALSE(HasFailure());
  client->Send(Item(40, text) + Item(2, Le32(before.version)) + Item(26, "u") + Item(27, "pc") +
               Item(62, "1") + Item(9));
  ExpectItem(*client, 2, Le32(Adler(text)));

  // Above 64 MiB it is refused from the header on, as before login.
  client->Send(LongHeader(40, 64 * 1024 * 1024 + 1));
  ExpectErrorAndClose(*client, "Item too large: 67108865 bytes, at most 67108864 allowed");
}

TEST_F(ServerBoundsTest, ALoginInProgressTakesTheLargerLimitAway) {
  // A logged-in connection that starts another login is not logged in until it is answered: an
  // item above the limit before login is refused while the challenge waits for its proof.
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  StartLogin(*client, "admin");
  ASSERT_FALSE(HasFailure());
  client->Send(LongHeader(40, 65537));
  ExpectErrorAndClose(*client, "Item too large: 65537 bytes, at most 65536 allowed before login");
}

TEST_F(ServerBoundsTest, TricklingIntoAnUnfinishedItemCostsAboutWhatItSends) {
  // Many peers each declare an item and send its value a byte per write. Were every read to keep
  // its 64 KiB block this would be 40 x 400 x 64 KiB, about 1 GB; what is held should be near the
  // 16 KB sent, so a 32 MB margin leaves room for the allocator and the log without hiding that.
  const int kPeers = 40, kBytes = 400;
  std::vector<std::unique_ptr<TestClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Client());
    ASSERT_NE(peers.back(), nullptr);
    peers.back()->NoDelay();
    peers.back()->Send(LongHeader(40, 60000));
  }
  uint64_t before = Resident(server);
  for (int b = 0; b < kBytes; ++b) {
    for (auto& peer : peers) peer->Send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ExpectServing(server);  // every byte sent before has been read by now
  uint64_t after = Resident(server);
  EXPECT_LT(after, before + 32 * 1024 * 1024) << "before " << before << ", after " << after;
  // The peers are still waited for, not refused.
  for (auto& peer : peers) ExpectNothing(*peer, 0);
}

TEST_F(ServerBoundsTest, PeerThatDoesNotReadItsRepliesIsClosed) {
  // A settings file of about 1 MB, asked for again and again by a peer that reads nothing: past
  // 64 MiB of replies waiting (after what the sockets' buffers take) the connection is closed.
  std::string text = "[common]\nclient_port=" + std::to_string(server.Port()) + "\n";
  while (text.size() < 1000000) text += "; a comment line to make the settings text long enough\n";
  WriteFile(server.Directory() + "/larchd.ini", text);
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  client->PauseReading();
  const std::string closing = "bytes of replies not taken by the peer, closing the connection";
  // A request that is still current takes the items that arrive meanwhile as its own, so on a
  // slow build many of these are swallowed: keep asking until the bound is hit (or 60 s pass).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && server.CountInLog(closing) == 0) {
    client->Send(Item(39));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(server.WaitForLog(closing));
  client->ResumeReading();
  EXPECT_TRUE(client->WaitClosed(20000));
  EXPECT_EQ(server.CountInLog("Send to client"), 0) << "cancelled writes are no failures";
  ExpectServing(server);
}

TEST_F(ServerBoundsTest, TwoThousandIdleConnectionsAreServed) {
  uint64_t soft = 0, hard = 0;
  ASSERT_TRUE(platform::GetFileLimit(0, &soft, &hard));
  if (hard < 4200)
    GTEST_SKIP() << "descriptor limit " << hard << " is too low for 2000 connections";
  ASSERT_TRUE(platform::SetFileLimit(0, std::max<uint64_t>(soft, 4200)));
  // (Windows has no such limit: there is none to raise for the server.)
  if (HasDescriptorLimit()) {
    ASSERT_TRUE(platform::SetFileLimit(server.ProcessId(), 4200));
  }
  const int kConnections = 2000;
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < kConnections; ++i) {
    // from 100 sources (an IPv4 /24 is one), each connection through its handshake as the
    // product's clients do (those still in it have a server-wide cap, max_handshakes)
    std::string source = "127.0." + std::to_string(1 + i % 100) + ".1";
    idle.push_back(server.Handshaken(source.c_str()));
    ASSERT_NE(idle.back(), nullptr) << "connection " << i;
  }
  // Every one of them is answered, the last connected first.
  for (int i = kConnections - 1; i >= 0; i -= 97) {
    SCOPED_TRACE("connection " + std::to_string(i));
    idle[i]->Send(Hex("06 00 09 00"));
    ExpectItem(*idle[i], 0x67);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(server.CountInLog("Out of file descriptors"), 0);
  idle.clear();
  ExpectServing(server);
}

TEST_F(ServerBoundsTest, RunningOutOfDescriptorsRefusesWithOneWarnLine) {
  if (!HasDescriptorLimit())
    GTEST_SKIP() << "Windows has no per-process limit on open handles that a test could lower "
                    "for the server (no setrlimit/prlimit), so it cannot run out of them";
  ASSERT_TRUE(platform::SetFileLimit(server.ProcessId(), 40));
  std::vector<std::unique_ptr<TestClient>> held;
  int refused = 0;
  for (int i = 0; i < 120; ++i) {
    auto client = server.Connect();
    ASSERT_NE(client, nullptr);
    if (client->Read(14, 2000) == Hex(kHandshakeHex))
      held.push_back(std::move(client));
    else
      ++refused;  // accepted and closed at once
  }
  EXPECT_GT(held.size(), 10u);
  EXPECT_GT(refused, 50);
  ASSERT_TRUE(server.WaitForLog("Out of file descriptors"));
  EXPECT_EQ(server.CountInLog("Out of file descriptors"), 1) << "one line for the whole shortage";
  // Those kept are still served, and so are new peers once some have gone.
  held.front()->Send(Hex(kHandshakeHex) + Hex("06 00 09 00"));
  ExpectItem(*held.front(), 0x67);
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectServing(server);
}

}  // namespace
}  // namespace testsupport
