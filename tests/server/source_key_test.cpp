// SourceKeyOf: the source a host counts as for the limits kept per source.
#include "server/source_key.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceKey, IPv4By24AndIPv6By64) {
  const struct {
    const char* host;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.0/24"},
      {"192.0.3.7", "192.0.3.0/24"},
      {"127.0.0.1", "127.0.0.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.0/24"},  // an IPv4-mapped address counts as its IPv4 address
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},  // its own source
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKeyOf(c.host), c.key) << c.host;
}

}  // namespace
