#include "server/settings_lockout.h"

#include <cstring>

#include "base/string_builder.h"
#include "diag/exception.h"
#include "server/server_settings.h"

namespace {

// The IPv4 address (network byte order) the masks judge the peer by; false when it has none.
bool PeerIPv4(const sockaddr_storage& peer, uint32_t* address) {
  if (peer.ss_family == AF_INET) {
    *address = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
    return true;
  }
  if (peer.ss_family != AF_INET6) return false;
  // ::ffff:a.b.c.d, as a dual-stack listener reports an IPv4 peer.
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const uint8_t* bytes =
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr);
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  std::memcpy(address, bytes + 12, 4);
  return true;
}

}  // namespace

bool masksServePeer(const IpMaskList& masks, const sockaddr_storage& peer) {
  uint32_t address = 0;
  return !PeerIPv4(peer, &address) || masks.isAddressAllowed(address);
}

void refuseSelfLockout(const CountedString& text, const sockaddr_storage& peer) {
  const ServerSettings next = ServerSettings::parse(text);
  if (masksServePeer(next.masks, peer)) return;
  uint32_t address = 0;
  (void)PeerIPv4(peer, &address);  // there is one: the masks refused it
  const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address);
  StringBuilder message;
  message.Append("Settings refused: the masks would refuse this connection's address ");
  for (int i = 0; i < 4; ++i) {
    if (i > 0) message.Append('.');
    message.AppendUInt(octets[i]);
  }
  message.Append(" (larch-client --force stores them anyway)");
  throw PeerException(message.CStr());
}
