/*
 * Reduces a host text to its network's text by parsing it, zeroing the host bytes and printing it
 * again, so different spellings of one address give one key.
 */
#include "server/source_key.h"

#include <uv.h>

#include <cstring>

namespace {

// "a.b.c.0/24" of the four bytes, whose last one the caller has cleared.
std::string IPv4Key(const unsigned char* bytes) {
  char text[32];
  if (uv_inet_ntop(AF_INET, bytes, text, sizeof text) != 0) return std::string();
  return std::string(text) + "/24";
}

}  // namespace

std::string SourceKeyOf(const char* host) {
  unsigned char bytes[16];
  if (uv_inet_pton(AF_INET, host, bytes) == 0) {
    bytes[3] = 0;
    return IPv4Key(bytes);
  }
  if (uv_inet_pton(AF_INET6, host, bytes) != 0) return host;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Tested before the /64 cut, which would clear bytes 8 to 15 and with them the whole IPv4
  // address.
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    bytes[15] = 0;
    return IPv4Key(bytes + 12);
  }
  std::memset(bytes + 8, 0, 8);
  char text[64];
  if (uv_inet_ntop(AF_INET6, bytes, text, sizeof text) != 0) return host;
  return std::string(text) + "/64";
}
