// The connection limits: the per-address caps (also as the
// descriptor limit bounds them), the rate of refusal lines, the pre-login budget and how often
// the deadlines are looked at; and that a reload of the settings file applies them afresh.
#include "server/connection_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "server/client.h"
#include "server/server.h"
#include "support/process.h"

namespace testsupport {
namespace {

TEST(ConnectionLimitsTest, PerAddressCaps) {
  ConnectionLimits limits;
  limits.settings.maxConnectionsPerAddress = 4;
  limits.settings.maxHandshakesPerAddress = 2;
  const uint32_t a = 0x0100007F, b = 0x0200007F;
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::TooManyHandshakes);
  EXPECT_EQ(limits.admit(b), ConnectionLimits::Admitted);  // another address has its own
  limits.handshakeDone(a);
  limits.handshakeDone(a);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  EXPECT_EQ(limits.admit(a), ConnectionLimits::TooManyConnections);
  EXPECT_EQ(limits.connectionsFrom(a), 4u);
  limits.release(a, true);  // one of those still in their handshake
  EXPECT_EQ(limits.admit(a), ConnectionLimits::Admitted);
  for (int i = 0; i < 4; ++i) limits.release(a, i < 1);
  EXPECT_EQ(limits.connectionsFrom(a), 0u);
  limits.release(a, true);  // more releases than connections change nothing
  EXPECT_EQ(limits.connectionsFrom(a), 0u);
  EXPECT_EQ(limits.connectionsFrom(b), 1u);
}

TEST(ConnectionLimitsTest, OneAddressHoldsAtMostHalfTheDescriptors) {
  ConnectionLimits limits;
  EXPECT_EQ(limits.connectionCap(), 256u);  // limit unknown: as set
  limits.setDescriptorLimit(1024 * 1024);
  EXPECT_EQ(limits.connectionCap(), 256u);
  limits.setDescriptorLimit(320);
  EXPECT_EQ(limits.connectionCap(), (320u - ConnectionLimits::kReservedDescriptors) / 2);
  limits.settings.maxConnectionsPerAddress = 0;  // no cap of its own: still half
  EXPECT_EQ(limits.connectionCap(), (320u - ConnectionLimits::kReservedDescriptors) / 2);
  limits.setDescriptorLimit(10);
  EXPECT_EQ(limits.connectionCap(), 1u);
  EXPECT_EQ(limits.handshakeCap(), 1u);  // never above the connection cap
}

TEST(ConnectionLimitsTest, RefusalLinesAreRateLimitedPerAddressAndReason) {
  ConnectionLimits limits;
  limits.settings.maxConnectionsPerAddress = 1;
  const uint32_t a = 0x0100007F;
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
}

TEST(ConnectionLimitsTest, PreLoginBudget) {
  ConnectionLimits limits;
  limits.settings.preLoginMemory = 1000;
  uint64_t first = 0, second = 0;
  EXPECT_TRUE(limits.holdPreLogin(first, 600));
  EXPECT_FALSE(limits.holdPreLogin(second, 401));  // past the budget: nothing counted
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(limits.holdPreLogin(second, 400));
  EXPECT_EQ(limits.preLoginHeld(), 1000u);
  EXPECT_TRUE(limits.holdPreLogin(first, 100));  // less held is never refused
  EXPECT_EQ(limits.preLoginHeld(), 500u);
  limits.releasePreLogin(second);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(limits.preLoginHeld(), 100u);
  limits.settings.preLoginMemory = 0;  // no budget
  EXPECT_TRUE(limits.holdPreLogin(second, 1u << 30));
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
