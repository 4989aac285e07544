// The connection limits: the per-source caps and the server-wide ones with their loopback reserve
// (also as the descriptor limit bounds them), the rate of refusal lines, the pre-login budget and
// the shares of sources in it, how often the deadlines are looked at; and that a reload of the
// settings file applies them afresh.
#include "server/connection_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "server/client.h"
#include "server/server.h"
#include "support/process.h"

namespace testsupport {
namespace {

SourceAddress Source(const char* address) {
  sockaddr_in peer = {};
  EXPECT_EQ(uv_ip4_addr(address, 4997, &peer), 0);
  return SourceAddress::Of(reinterpret_cast<const sockaddr*>(&peer), 24, 64);
}

TEST(ConnectionLimitsTest, PerSourceCaps) {
  ConnectionLimits limits;
  limits.settings.maxConnectionsPerAddress = 4;
  limits.settings.maxHandshakesPerAddress = 2;
  // two addresses of one /24 count together
  const SourceAddress a = Source("192.0.2.1"), a2 = Source("192.0.2.200"), b = Source("192.0.3.1");
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a2), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::TooManyHandshakes);
  EXPECT_EQ(limits.admit(b), ConnectionLimits::Admitted);  // another source has its own
  limits.handshakeDone(a);
  limits.handshakeDone(a2);
  EXPECT_EQ(limits.admit(a2), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a2), ConnectionLimits::TooManyConnections);
  EXPECT_EQ(limits.connectionsFrom(a), 4u);
  limits.release(a, true, true);  // one of those still in their handshake
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  for (int i = 0; i < 4; ++i) limits.release(a, i < 2, true);  // two in their handshake
  EXPECT_EQ(limits.connectionsFrom(a), 0u);
  limits.release(a, true, true);  // more releases than connections change nothing
  EXPECT_EQ(limits.connectionsFrom(a), 0u);
  EXPECT_EQ(limits.connectionsFrom(b), 1u);
  EXPECT_EQ(limits.handshakesInProgress(false), 1u);
  EXPECT_EQ(limits.preLoginConnections(false), 1u);
}

TEST(ConnectionLimitsTest, OneSourceHoldsAtMostHalfTheDescriptors) {
  ConnectionLimits limits;
  EXPECT_EQ(limits.connectionCap(), 1024u);  // limit unknown: as set
  EXPECT_EQ(limits.serverPreLoginCap(), 8192u);
  limits.setDescriptorLimit(1024 * 1024);
  EXPECT_EQ(limits.connectionCap(), 1024u);
  EXPECT_EQ(limits.serverPreLoginCap(), 8192u);
  EXPECT_EQ(limits.serverHandshakeCap(), 1024u);
  limits.setDescriptorLimit(320);
  EXPECT_EQ(limits.connectionCap(), (320u - ConnectionLimits::kReservedDescriptors) / 2);
  // the connections not logged in leave the descriptors of the loopback reserve free
  EXPECT_EQ(limits.serverPreLoginCap(), 320u - ConnectionLimits::kReservedDescriptors - 16);
  EXPECT_EQ(limits.serverHandshakeCap(), limits.serverPreLoginCap());
  limits.settings.maxConnectionsPerAddress = 0;  // no cap of its own: still half
  limits.settings.maxPreLoginConnections = 0;
  EXPECT_EQ(limits.connectionCap(), (320u - ConnectionLimits::kReservedDescriptors) / 2);
  EXPECT_EQ(limits.serverPreLoginCap(), 320u - ConnectionLimits::kReservedDescriptors - 16);
  limits.setDescriptorLimit(10);
  EXPECT_EQ(limits.connectionCap(), 1u);
  EXPECT_EQ(limits.handshakeCap(), 1u);  // never above the connection cap
  EXPECT_EQ(limits.serverPreLoginCap(), 1u);
}

TEST(ConnectionLimitsTest, ServerWideCapsKeepRoomForLoopback) {
  ConnectionLimits limits;
  limits.settings.maxHandshakes = 3;
  limits.settings.maxPreLoginConnections = 5;
  limits.settings.loopbackReserve = 2;
  const SourceAddress loopback = Source("127.0.0.1");
  ASSERT_TRUE(loopback.loopback);
  // each step: a connection from a source of its own (or loopback) admitted, or done with its
  // handshake, or logged in; what the admission gives
  enum Step { Admit, HandshakeDone, LoggedIn };
  struct Case {
    const char* what;
    Step step;
    const char* address;
    ConnectionLimits::Admission expected;
  };
  const Case cases[] = {
      {"others take every handshake", Admit, "192.0.1.1", ConnectionLimits::Admitted},
      {"", Admit, "192.0.2.1", ConnectionLimits::Admitted},
      {"", Admit, "192.0.3.1", ConnectionLimits::Admitted},
      {"the next other is refused", Admit, "192.0.4.1", ConnectionLimits::ServerHandshakes},
      {"loopback has its reserve", Admit, "127.0.0.1", ConnectionLimits::Admitted},
      {"", Admit, "127.0.0.1", ConnectionLimits::Admitted},
      {"past its reserve", Admit, "127.0.0.1", ConnectionLimits::ServerHandshakes},
      {"127.0.0.2 is no loopback", Admit, "127.0.0.2", ConnectionLimits::ServerHandshakes},
      {"handshakes done", HandshakeDone, "192.0.1.1", ConnectionLimits::Admitted},
      {"", HandshakeDone, "192.0.2.1", ConnectionLimits::Admitted},
      {"", HandshakeDone, "127.0.0.1", ConnectionLimits::Admitted},
      {"", HandshakeDone, "127.0.0.1", ConnectionLimits::Admitted},
      {"others fill the connections not logged in", Admit, "192.0.5.1", ConnectionLimits::Admitted},
      {"", Admit, "192.0.6.1", ConnectionLimits::Admitted},
      {"", HandshakeDone, "192.0.5.1", ConnectionLimits::Admitted},
      {"", HandshakeDone, "192.0.6.1", ConnectionLimits::Admitted},
      {"the next other is refused", Admit, "192.0.7.1", ConnectionLimits::ServerPreLogin},
      {"loopback past its reserve", Admit, "127.0.0.1", ConnectionLimits::ServerPreLogin},
      {"a loopback login gives its place back", LoggedIn, "127.0.0.1", ConnectionLimits::Admitted},
      {"", Admit, "127.0.0.1", ConnectionLimits::Admitted},
      {"not to the others", Admit, "192.0.7.1", ConnectionLimits::ServerPreLogin},
      {"an other's login gives one back", LoggedIn, "192.0.5.1", ConnectionLimits::Admitted},
      {"", Admit, "192.0.7.1", ConnectionLimits::Admitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.address);
    SourceAddress source = Source(c.address);
    if (c.step == Admit) {
      EXPECT_EQ(limits.admit(source), c.expected);
    } else if (c.step == HandshakeDone) {
      limits.handshakeDone(source);
    } else {
      limits.loggedIn(source);
    }
  }
  EXPECT_EQ(limits.preLoginConnections(false), 5u);
  EXPECT_EQ(limits.preLoginConnections(true), 2u);
  EXPECT_EQ(limits.handshakesInProgress(false), 2u);  // 192.0.3.1 and 192.0.7.1
  EXPECT_EQ(limits.handshakesInProgress(true), 1u);

  // with no reserve loopback peers take what the others leave, no more
  limits.settings.loopbackReserve = 0;
  EXPECT_EQ(limits.admit(loopback), ConnectionLimits::ServerHandshakes);
  limits.settings.maxHandshakes = 0;
  EXPECT_EQ(limits.admit(loopback), ConnectionLimits::ServerPreLogin);
  limits.settings.maxPreLoginConnections = 0;  // no cap
  EXPECT_EQ(limits.admit(Source("192.0.8.1")), ConnectionLimits::Admitted);
}

TEST(ConnectionLimitsTest, RefusalLinesAreRateLimitedPerSourceAndReason) {
  ConnectionLimits limits;
  limits.settings.maxConnectionsPerAddress = 1;
  const SourceAddress a = Source("192.0.2.1"), b = Source("192.0.3.1");
  ASSERT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  uint64_t suppressed = 99;
  EXPECT_TRUE(limits.logRefusal(a, ConnectionLimits::TooManyConnections, 1000, &suppressed));
  EXPECT_EQ(suppressed, 0u);
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(limits.logRefusal(a, ConnectionLimits::TooManyConnections, 2000, &suppressed));
  EXPECT_TRUE(limits.logRefusal(a, ConnectionLimits::TooManyHandshakes, 2000, &suppressed));
  EXPECT_TRUE(limits.logRefusal(a, ConnectionLimits::TooManyConnections,
                                1000 + ConnectionLimits::kRefusalLogInterval, &suppressed));
  EXPECT_EQ(suppressed, 5u);
  // at a server-wide cap one line for all sources, whether they hold connections or not
  EXPECT_TRUE(limits.logRefusal(b, ConnectionLimits::ServerPreLogin, 3000, &suppressed));
  EXPECT_FALSE(limits.logRefusal(a, ConnectionLimits::ServerPreLogin, 3000, &suppressed));
  EXPECT_FALSE(
      limits.logRefusal(Source("192.0.4.1"), ConnectionLimits::ServerPreLogin, 4000, &suppressed));
  EXPECT_TRUE(limits.logRefusal(b, ConnectionLimits::ServerHandshakes, 4000, &suppressed));
  EXPECT_TRUE(limits.logRefusal(b, ConnectionLimits::ServerPreLogin,
                                3000 + ConnectionLimits::kRefusalLogInterval, &suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_EQ(limits.connectionsFrom(b), 0u);  // logging keeps no entry for a source
}

TEST(ConnectionLimitsTest, PreLoginBudgetAndTheSharesOfSources) {
  ConnectionLimits limits;
  limits.settings.preLoginMemory = 1000;
  limits.settings.preLoginMemoryPerSource = 400;
  // one connection each; a and a2 share a /24
  const char* const addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.3.1", "192.0.4.1", "127.0.0.1"};
  const SourceAddress a = Source("192.0.2.1"), loopback = Source("127.0.0.1");
  uint64_t counted[5] = {};
  for (const char* address : addresses)
    ASSERT_EQ(limits.admit(Source(address)), ConnectionLimits::Admitted);
  struct Case {
    int connection;  // into addresses
    uint64_t wanted;
    ConnectionLimits::Hold expected;
    uint64_t total, apart;  // held afterwards: against the budget, by loopback
  };
  const Case cases[] = {
      {0, 300, ConnectionLimits::Held, 300, 0},
      {1, 101, ConnectionLimits::ShareUsedUp, 300, 0},  // the /24 would hold 401
      {1, 100, ConnectionLimits::Held, 400, 0},
      {0, 250, ConnectionLimits::Held, 350, 0},  // less is never refused
      {2, 400, ConnectionLimits::Held, 750, 0},
      {3, 300, ConnectionLimits::BudgetUsedUp, 750, 0},
      {3, 250, ConnectionLimits::Held, 1000, 0},
      {4, 400, ConnectionLimits::Held, 1000, 400},  // loopback: its share apart from the budget
      {4, 401, ConnectionLimits::ShareUsedUp, 1000, 400},
      {2, 0, ConnectionLimits::Held, 600, 400},
      {3, 500, ConnectionLimits::ShareUsedUp, 600, 400},
      {3, 400, ConnectionLimits::Held, 750, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(addresses[c.connection]) + " wants " + std::to_string(c.wanted));
    uint64_t before = counted[c.connection];
    EXPECT_EQ(limits.holdPreLogin(Source(addresses[c.connection]), counted[c.connection], c.wanted),
              c.expected);
    EXPECT_EQ(counted[c.connection], c.expected == ConnectionLimits::Held ? c.wanted : before);
    EXPECT_EQ(limits.preLoginHeld(), c.total);
    EXPECT_EQ(limits.preLoginHeld(true), c.apart);
  }
  EXPECT_EQ(limits.preLoginHeldBy(a), 350u);
  EXPECT_EQ(limits.preLoginHeldBy(loopback), 400u);
  for (int i = 0; i < 5; ++i) limits.releasePreLogin(Source(addresses[i]), counted[i]);
  EXPECT_EQ(limits.preLoginHeld(), 0u);
  EXPECT_EQ(limits.preLoginHeld(true), 0u);
  EXPECT_EQ(limits.preLoginHeldBy(a), 0u);

  // without shares a source may take the whole budget; loopback is still counted apart, up to
  // the budget; without a budget nothing is refused
  limits.settings.preLoginMemoryPerSource = 0;
  EXPECT_EQ(limits.holdPreLogin(a, counted[0], 1000), ConnectionLimits::Held);
  EXPECT_EQ(limits.holdPreLogin(loopback, counted[4], 1000), ConnectionLimits::Held);
  EXPECT_EQ(limits.holdPreLogin(loopback, counted[4], 1001), ConnectionLimits::BudgetUsedUp);
  limits.settings.preLoginMemory = 0;
  EXPECT_EQ(limits.holdPreLogin(Source(addresses[2]), counted[2], 1u << 30),
            ConnectionLimits::Held);
}

TEST(ConnectionLimitsTest, DeadlinesAreLookedAtOftenEnough) {
  ConnectionLimits limits;
  EXPECT_EQ(limits.checkInterval(), 1000u);  // defaults: 10 s and 30 s
  limits.settings.handshakeTimeout = 1;
  EXPECT_EQ(limits.checkInterval(), 250u);
  limits.settings = LimitSettings();
  limits.settings.handshakeTimeout = limits.settings.itemTimeout = 0;
  limits.settings.loginTimeout = limits.settings.idleTimeout = 0;
  EXPECT_EQ(limits.checkInterval(), 0u);  // no deadline: no timer
}

class ReloadServer : public Server {
 public:
  explicit ReloadServer(const std::string& program) : Server(1, program.c_str()) {}
  Client* createClient() override { return new Client(); }
};

TEST(ConnectionLimitsTest, AReloadAppliesTheFileAfresh) {
  TempDir dir;
  WriteFile(dir.Join("larchd.ini"), "[common]\nitem_timeout=5\nitems_per_pass=7\n");
  ReloadServer server(dir.Join("larchd"));
  server.loadSettings();
  EXPECT_EQ(server.limits().settings.itemTimeout, 5u);
  EXPECT_EQ(server.limits().settings.itemsPerPass, 7u);
  // a key no longer in the file goes back to its default; an invalid value leaves the default
  WriteFile(dir.Join("larchd.ini"), "[common]\nitems_per_pass=x\nlogin_timeout=9\n");
  server.reloadSettings();
  EXPECT_EQ(server.limits().settings.itemTimeout, LimitSettings().itemTimeout);
  EXPECT_EQ(server.limits().settings.itemsPerPass, LimitSettings().itemsPerPass);
  EXPECT_EQ(server.limits().settings.loginTimeout, 9u);
}

}  // namespace
}  // namespace testsupport
