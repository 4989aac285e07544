// Whether a settings text would refuse the connection that sends it: the masks judged against an
// IPv4 peer, an IPv4-mapped IPv6 peer (by its IPv4 address) and another IPv6 peer (which the
// masks do not cover), and the refusal's text.
#include "server/settings_lockout.h"

#include <gtest/gtest.h>

#include <string>

#include "diag/exception.h"

namespace {

sockaddr_storage Peer(const char* address) {
  sockaddr_storage peer = {};
  if (std::string(address).find(':') == std::string::npos)
    EXPECT_EQ(uv_ip4_addr(address, 40000, reinterpret_cast<sockaddr_in*>(&peer)), 0) << address;
  else
    EXPECT_EQ(uv_ip6_addr(address, 40000, reinterpret_cast<sockaddr_in6*>(&peer)), 0) << address;
  return peer;
}

TEST(SettingsLockout, MasksJudgeThePeerAsTheServerDoesAtAccept) {
  const struct {
    const char* common;  // lines of [common]
    const char* peer;
    bool served;
  } cases[] = {
      {"", "127.0.0.1", true},
      {"ip_mask = 10.*\n", "127.0.0.1", false},
      {"ip_mask = 10.*; 127.0.0.1\n", "127.0.0.1", true},
      {"ban_mask = 127.0.0.1\n", "127.0.0.1", false},
      {"ban_mask = 127.0.0.1\n", "127.0.0.2", true},
      {"ip_mask = 127.*\nban_mask = 127.0.0.7\n", "127.0.0.7", false},
      {"ip_mask = 127.0.0.7\nban_mask = 127.*\n", "127.0.0.7", true},  // the narrowest decides
      {"ip_mask = 10.*\n", "::ffff:127.0.0.1", false},
      {"ip_mask = 10.*\n", "::ffff:10.1.2.3", true},
      {"ip_mask = 10.*\n", "::1", true},  // no mask covers an IPv6 address
      {"ip_mask = 10.*\n", "2001:db8::7f00:1", true},
      {"[other]\nip_mask = 10.*\n", "127.0.0.1", true},  // only [common] counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.common) + " from " + c.peer);
    const std::string text = std::string("[common]\n") + c.common;
    const sockaddr_storage peer = Peer(c.peer);
    if (c.served) {
      EXPECT_NO_THROW(refuseSelfLockout(text.c_str(), peer));
    } else {
      EXPECT_THROW(refuseSelfLockout(text.c_str(), peer), PeerException);
    }
  }
}

TEST(SettingsLockout, TheRefusalNamesTheAddress) {
  for (const char* peer : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(peer);
    try {
      refuseSelfLockout("[common]\nip_mask = 10.*\n", Peer(peer));
      FAIL() << "not refused";
    } catch (const PeerException& e) {
      EXPECT_STREQ(e.what(),
                   "Settings refused: the masks would refuse this connection's address 127.0.0.1 "
                   "(larch-client --force stores them anyway)");
    }
  }
}

}  // namespace
