/*
 * Turns a socket address into the fixed-size value that per-source counting can compare and hash.
 * Of() puts IPv4 and IPv6 into one 16-byte form, notes loopback, then clears the bits past the
 * prefix, so two peers of one network end up with identical bytes. The hash and text() work from
 * those masked bytes, so neither can tell single hosts of a network apart.
 */
#include "server/source_address.h"

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Clears every bit of bytes past the first bits.
void KeepPrefix(uint8_t bytes[16], uint32_t bits) noexcept {
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t start = i * 8;
    // For bits = 20, bytes 0 and 1 stay whole, byte 2 is masked with 0xFF << 4 and keeps its upper
    // four bits, and bytes 3 to 15 become 0.
    if (bits >= start + 8) continue;
    bytes[i] = bits <= start ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF << (start + 8 - bits)));
  }
}

}  // namespace

SourceAddress SourceAddress::Of(const sockaddr* peer, uint32_t prefixV4,
                                uint32_t prefixV6) noexcept {
  SourceAddress source;
  if (peer == nullptr) return source;
  if (peer->sa_family == AF_INET) {
    std::memcpy(source.bytes, kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(source.bytes + 12, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
    source.ipv4 = true;
  } else if (peer->sa_family == AF_INET6) {
    std::memcpy(source.bytes, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
    // A mapped address is marked as IPv4 here, so it takes the IPv4 prefix below and equals the
    // same host seen over AF_INET.
    source.ipv4 = std::memcmp(source.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  } else {
    return source;
  }
  source.known = true;
  if (source.ipv4) {
    static const uint8_t kLoopback[4] = {127, 0, 0, 1};
    // Must come before KeepPrefix: with a /24 the masked bytes would read 127.0.0.0.
    source.loopback = std::memcmp(source.bytes + 12, kLoopback, 4) == 0;
    source.prefix = static_cast<uint8_t>(prefixV4 > 32 ? 32 : prefixV4);
    // The IPv4 bits follow the 96 bits of the mapped prefix, so a /24 keeps 120 bits and clears
    // only byte 15.
    KeepPrefix(source.bytes, 96 + source.prefix);
  } else {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    source.loopback = std::memcmp(source.bytes, kLoopback, 16) == 0;
    source.prefix = static_cast<uint8_t>(prefixV6 > 128 ? 128 : prefixV6);
    KeepPrefix(source.bytes, source.prefix);
  }
  return source;
}

std::string SourceAddress::text() const {
  if (!known) return "?";
  char name[INET6_ADDRSTRLEN] = "";
  if (ipv4) {
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes + 12, 4);
    uv_ip4_name(&in, name, sizeof name);
  } else {
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, bytes, 16);
    uv_ip6_name(&in6, name, sizeof name);
  }
  return std::string(name) + "/" + std::to_string(prefix);
}

size_t SourceAddressHash::operator()(const SourceAddress& source) const noexcept {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, source.bytes, 8);
  // Only bytes and prefix go in, the fields operator== compares, so equal sources hash alike.
  std::memcpy(&low, source.bytes + 8, 8);
  // 64-bit mixing (splitmix64's finaliser) of both halves and the prefix
  uint64_t x = high * 0x9E3779B97F4A7C15ull ^ low ^ (static_cast<uint64_t>(source.prefix) << 56);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}
