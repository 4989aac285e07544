// End to end: what replies and memory a crowd of peers can make the server hold. An allocation
// that fails on one connection's path (its receive block, the bytes of its items, its request, its
// replies) ends that connection with one Warn line and the server serves on, also when the
// process runs into an address-space limit; replies not taken by their peers are held to a budget
// over the whole server (the largest backlogs not logged in go first, an administrator waiting for
// a settings text stays) and to a send timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/larch_client.h"
#include "platform/resource_limits.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kOutOfMemory = "out of memory with ";
const std::string kPing = Hex("06 00 09 00");

// A refusal counter of the server's status (read by a logged-in connection of its own).
uint64_t Refusals(const LarchServer& server, const char* cause) {
  LarchClient watcher;
  watcher.connect("127.0.0.1", server.Port());
  EXPECT_TRUE(watcher.login("anyone", ""));
  for (const auto& counter : watcher.status().counters)
    if (std::string(counter.group.CStr()) == "refusals" &&
        std::string(counter.name.CStr()) == cause)
      return counter.value;
  ADD_FAILURE() << "no counter refusals." << cause;
  return 0;
}

// Pipelines about bytes of pings on a connection (that may read nothing); returns early once the
// server has closed it.
void SendPings(TestClient& client, size_t bytes) {
  static const std::string chunk = [] {
    std::string pings;
    while (pings.size() < 256 * 1024) pings += kPing;
    return pings;
  }();
  for (size_t sent = 0; sent < bytes && !client.Ended(); sent += chunk.size()) client.Send(chunk);
}

// The peer addresses ("127.0.0.2") of the log lines that hold text.
std::set<std::string> AddressesOfLines(const LarchServer& server, const std::string& text) {
  std::set<std::string> addresses;
  std::istringstream log(server.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) == std::string::npos) continue;
    size_t open = line.find("Client [");
    size_t colon = open == std::string::npos ? open : line.find(':', open);
    if (colon != std::string::npos) addresses.insert(line.substr(open + 8, colon - open - 8));
  }
  return addresses;
}

TEST(AllocationFailure, EndsOnlyThatConnection) {
  const struct {
    const char* name;
    const char* fault;  // LARCH_TEST_ALLOC_FAULTS
    bool handshake;     // the server's handshake still goes out
  } cases[] = {
      // libuv calls the read callback right after a failed allocation: closing in between once
      // made it call through a null pointer
      {"the block for a read", "receive:0:1", true},
      {"keeping the bytes of an item", "item:0:1", true},
      {"the request an item starts", "request:0:1", true},
      {"a reply", "reply:1:1", true},
      {"the handshake", "reply:0:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LarchServer server;
    server.UseProgram("larchd_faults");
    server.AddEnvironment(std::string("LARCH_TEST_ALLOC_FAULTS=") + c.fault);
    ASSERT_TRUE(server.Start());
    auto victim = server.Connect();
    ASSERT_NE(victim, nullptr);
    if (c.handshake) {
      ExpectHandshake(*victim);
      victim->Send(Hex(kHandshakeHex) + kPing);
    }
    EXPECT_TRUE(victim->WaitClosed(10000));
    EXPECT_EQ(victim->Pending(), "") << "nothing is answered: " << HexOf(victim->Pending());
    EXPECT_TRUE(server.WaitForLog(kOutOfMemory));
    ExpectServing(server);
    EXPECT_EQ(server.CountInLog(kOutOfMemory), 1);
    EXPECT_EQ(Refusals(server, "out_of_memory"), 1u);
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(AllocationFailure, ServerSurvivesAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
#endif
#endif
  LarchServer server;
  // No budget for replies: the flood must run into the limit itself.
  ASSERT_TRUE(server.Start("unsent_memory=0\nsend_timeout=0\n"));
  // An idle server maps about 20 MB: about 100 MB are left for the peers' replies.
  if (!platform::SetAddressSpaceLimit(server.ProcessId(), 128ull * 1024 * 1024))
    GTEST_SKIP() << "the address space of another process cannot be limited on this system";
  // Eight peers that pipeline pings and read nothing would hold 8 x 64 MiB of replies.
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(server.Handshaken(("127.0.0." + std::to_string(2 + i)).c_str()));
    ASSERT_NE(flood.back(), nullptr);
    flood.back()->PauseReading();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline && server.CountInLog(kOutOfMemory) == 0) {
    for (auto& peer : flood) SendPings(*peer, 4 << 20);
  }
  EXPECT_GT(server.CountInLog(kOutOfMemory), 0) << "the limit was never reached";
  flood.clear();
  ASSERT_TRUE(server.Running());
  ExpectServing(server);
  EXPECT_EQ(server.Stop(), 0);
}

class UnsentRepliesTest : public ServerTest {};

TEST_F(UnsentRepliesTest, PastTheBudgetTheLargestBacklogsNotLoggedInAreClosed) {
  // A settings text of 6 MB, more than the sockets take: the administrator's reply waits in the
  // server while the others flood.
  ASSERT_TRUE(server.Start("unsent_memory=16777216\nsend_timeout=0\n"));
  const std::string file = server.Directory() + "/larchd.ini";
  std::string text = ReadFile(file);
  while (text.size() < 6000000) text += "; a comment line to make the settings text long enough\n";
  WriteFile(file, text);
  auto admin = LoggedIn();
  ASSERT_NE(admin, nullptr);
  admin->PauseReading();
  admin->Send(Item(39));

  // three polite peers with a few replies each, three that never stop
  std::vector<std::unique_ptr<TestClient>> polite, heavy;
  for (int i = 0; i < 3; ++i) {
    polite.push_back(server.Handshaken(("127.0.0." + std::to_string(5 + i)).c_str()));
    heavy.push_back(server.Handshaken(("127.0.0." + std::to_string(2 + i)).c_str()));
    ASSERT_NE(polite.back(), nullptr);
    ASSERT_NE(heavy.back(), nullptr);
    polite.back()->PauseReading();
    heavy.back()->PauseReading();
    std::string pings;
    for (int p = 0; p < 1000; ++p) pings += kPing;
    polite.back()->Send(pings);
  }
  const std::string closed = "(unsent_memory), connection closed";
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline && server.CountInLog(closed) < 3) {
    for (auto& peer : heavy) SendPings(*peer, 1 << 20);
  }
  EXPECT_EQ(AddressesOfLines(server, closed),
            (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  for (auto& peer : heavy) {
    peer->ResumeReading();
    EXPECT_TRUE(peer->WaitClosed(30000));
  }
  // The others lost nothing.
  std::string replies;
  for (int p = 0; p < 1000; ++p) replies += Hex("67 00");
  for (auto& peer : polite) {
    peer->ResumeReading();
    ExpectBytes(*peer, replies);
    ExpectOpen(*peer);
  }
  admin->ResumeReading();
  EXPECT_EQ(NextItem(*admin, 1, 30000).value.size(), text.size());
  NextItem(*admin, 2);
  NextItem(*admin, 4);
  ExpectOpen(*admin);
  EXPECT_EQ(Refusals(server, "unsent_memory"), 3u);
}

TEST_F(UnsentRepliesTest, ABacklogThatStandsStillIsClosedAfterTheSendTimeout) {
  ASSERT_TRUE(server.Start("send_timeout=2\n"));
  auto idle = Client();
  auto stalled = Client("127.0.0.2");
  auto reader = Client("127.0.0.3");
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(stalled, nullptr);
  ASSERT_NE(reader, nullptr);
  // 32 MB of pings: 16 MB of replies, more than the sockets between the two sides take.
  stalled->PauseReading();
  SendPings(*stalled, 32 << 20);
  EXPECT_TRUE(
      server.WaitForLog("replies not taken within 2 s (send_timeout), connection closed", 30000));
  EXPECT_EQ(AddressesOfLines(server, "(send_timeout)"), std::set<std::string>{"127.0.0.2"});
  stalled->ResumeReading();
  EXPECT_TRUE(stalled->WaitClosed(30000));
  // A peer that takes its replies as they come is no stall, however many there are; one without
  // replies waiting neither.
  std::string replies;
  for (int round = 0; round < 64; ++round) {  // 16 MB of pings, 8 MB of replies
    SendPings(*reader, 256 * 1024);
    replies += reader->ReadAvailable(0);
  }
  std::string rest = reader->Read(8 * 1024 * 1024 - replies.size(), 30000);
  EXPECT_EQ(replies.size() + rest.size(), 8u * 1024 * 1024);
  ExpectOpen(*reader);
  ExpectOpen(*idle);
  EXPECT_EQ(Refusals(server, "send_timeout"), 1u);
}

}  // namespace
}  // namespace testsupport
