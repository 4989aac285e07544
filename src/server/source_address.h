// SourceAddress: the peer host a connection comes from as the per-source limits count it. An
// IPv4 address counts by its network (default /24), an IPv6 address by its /64 (an IPv4 address
// mapped into IPv6 counts as that IPv4 address), so that one host or one network with many
// addresses is one source. Whether the peer is the loopback address a client on this computer uses
// (127.0.0.1, ::1) is kept beside it: the server keeps room for such peers. A plain value.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct SourceAddress {
  uint8_t bytes[16] = {};  // the network, IPv4 as ::ffff:a.b.c.0; bits past the prefix are 0
  uint8_t prefix = 0;      // bits that name the source (of 32 for IPv4, of 128 for IPv6)
  bool ipv4 = false;
  bool loopback = false;  // the peer is 127.0.0.1 or ::1
  bool known = false;     // the peer was an IPv4 or IPv6 address

  // The source of peer, counting IPv4 addresses by their first prefixV4 bits (0..32) and IPv6
  // addresses by their first prefixV6 bits (0..128); an unknown source for any other family.
  static SourceAddress Of(const sockaddr* peer, uint32_t prefixV4, uint32_t prefixV6) noexcept;

  // "192.0.2.0/24", "2001:db8:1:2::/64"; "?" for an unknown source.
  std::string text() const;

  bool operator==(const SourceAddress& other) const noexcept {
    return prefix == other.prefix && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
  }
};

struct SourceAddressHash {
  size_t operator()(const SourceAddress& source) const noexcept;
};
