// The sources the per-source limits count by: an IPv4 network (/24 by default), an IPv6 /64, an
// IPv4 address mapped into IPv6 as that IPv4 address; and which peers are this computer's own
// loopback.
#include "server/source_address.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {
namespace {

SourceAddress SourceOf(const std::string& address, uint32_t prefixV4 = 24, uint32_t prefixV6 = 64) {
  sockaddr_storage peer = {};
  if (address.find(':') == std::string::npos)
    EXPECT_EQ(uv_ip4_addr(address.c_str(), 4997, reinterpret_cast<sockaddr_in*>(&peer)), 0);
  else
    EXPECT_EQ(uv_ip6_addr(address.c_str(), 4997, reinterpret_cast<sockaddr_in6*>(&peer)), 0);
  return SourceAddress::Of(reinterpret_cast<const sockaddr*>(&peer), prefixV4, prefixV6);
}

TEST(SourceAddressTest, AddressesCountByTheirNetwork) {
  struct Case {
    const char* address;
    uint32_t prefixV4, prefixV6;
    const char* source;
    bool loopback;
  };
  const Case cases[] = {
      {"192.0.2.17", 24, 64, "192.0.2.0/24", false},
      {"192.0.2.255", 24, 64, "192.0.2.0/24", false},
      {"192.0.2.17", 32, 64, "192.0.2.17/32", false},
      {"192.0.2.17", 20, 64, "192.0.0.0/20", false},
      {"192.0.2.17", 0, 64, "0.0.0.0/0", false},
      {"127.0.0.1", 24, 64, "127.0.0.0/24", true},
      {"127.0.0.2", 24, 64, "127.0.0.0/24", false},  // only 127.0.0.1 is the administrator's
      {"127.1.2.3", 24, 64, "127.1.2.0/24", false},
      {"127.0.0.1", 32, 64, "127.0.0.1/32", true},
      // an IPv4 address mapped into IPv6 is that IPv4 address, by the IPv4 prefix
      {"::ffff:192.0.2.17", 24, 64, "192.0.2.0/24", false},
      {"::ffff:127.0.0.1", 24, 128, "127.0.0.0/24", true},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 64, "2001:db8:1:2::/64", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 48, "2001:db8:1::/48", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 60, "2001:db8:1::/60", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 128, "2001:db8:1:2:aaaa:bbbb:cccc:dddd/128", false},
      {"2001:db8::1", 24, 0, "::/0", false},
      {"::1", 24, 64, "::/64", true},
      {"::2", 24, 64, "::/64", false},
      {"fe80::1", 24, 64, "fe80::/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " /" + std::to_string(c.prefixV4) + " /" +
                 std::to_string(c.prefixV6));
    SourceAddress source = SourceOf(c.address, c.prefixV4, c.prefixV6);
    EXPECT_TRUE(source.known);
    EXPECT_EQ(source.text(), c.source);
    EXPECT_EQ(source.loopback, c.loopback);
  }
}

TEST(SourceAddressTest, OneNetworkIsOneSource) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.254", true},
      {"192.0.2.1", "192.0.3.1", false},
      {"127.0.0.1", "127.0.0.99", true},  // the administrator shares its /24 with the rest of it
      {"127.1.0.1", "127.1.1.1", false},
      {"192.0.2.1", "::ffff:192.0.2.77", true},
      {"2001:db8:0:1::1", "2001:db8:0:1:ffff::9", true},
      {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
      // an IPv4 network and the IPv6 network of the same bits are different sources
      {"0.0.0.1", "::1", false},
      {"192.0.2.1", "c000:200::1", false},
  };
  SourceAddressHash hash;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    SourceAddress a = SourceOf(c.first), b = SourceOf(c.second);
    EXPECT_EQ(a == b, c.same);
    if (c.same) {
      EXPECT_EQ(hash(a), hash(b));
    }
  }
}

TEST(SourceAddressTest, APeerOfNoAddressFamilyIsUnknown) {
  sockaddr_storage peer = {};
  EXPECT_FALSE(SourceAddress::Of(reinterpret_cast<const sockaddr*>(&peer), 24, 64).known);
  EXPECT_FALSE(SourceAddress::Of(nullptr, 24, 64).known);
  EXPECT_EQ(SourceAddress().text(), "?");
}

}  // namespace
}  // namespace testsupport
