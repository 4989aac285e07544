// SourceKey: which source a peer host counts as for the limits kept per source. An IPv4 address
// counts with its /24 ("192.0.2.0/24"), an IPv6 address with its /64 ("2001:db8:1:2::/64"); an
// IPv4-mapped IPv6 address counts as the IPv4 address it carries. A text that is no address is
// its own source. A pure function: any thread.
#pragma once

#include <string>

// The source key of a host text ("192.0.2.7", "2001:db8::1", "::ffff:10.0.0.1").
std::string SourceKeyOf(const char* host);
