#include "server/connection_limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t ConnectionLimits::connectionCap() const noexcept {
  uint64_t cap = settings.maxConnectionsPerAddress;
  if (descriptorLimit > 0) {
    // One address may hold at most half of the descriptors left for connections.
    uint64_t share = descriptorLimit > kReservedDescriptors + 2
                         ? (descriptorLimit - kReservedDescriptors) / 2
                         : 1;
    if (cap == 0 || cap > share) cap = share;
  }
  return static_cast<uint32_t>(cap);
}

uint32_t ConnectionLimits::handshakeCap() const noexcept {
  uint32_t cap = settings.maxHandshakesPerAddress;
  uint32_t connections = connectionCap();
  if (connections != 0 && (cap == 0 || cap > connections)) cap = connections;
  return cap;
}

ConnectionLimits::Admission ConnectionLimits::admit(uint32_t address) {
  PerAddress& entry = addresses[address];
  uint32_t connections = connectionCap();
  uint32_t handshakes = handshakeCap();
  if (connections != 0 && entry.connections >= connections) return TooManyConnections;
  if (handshakes != 0 && entry.handshaking >= handshakes) return TooManyHandshakes;
  ++entry.connections;
  ++entry.handshaking;
  return Admitted;
}

void ConnectionLimits::handshakeDone(uint32_t address) noexcept {
  auto found = addresses.find(address);
  if (found != addresses.end() && found->second.handshaking > 0) --found->second.handshaking;
}

void ConnectionLimits::release(uint32_t address, bool handshaking) noexcept {
  auto found = addresses.find(address);
  if (found == addresses.end()) return;
  PerAddress& entry = found->second;
  if (handshaking && entry.handshaking > 0) --entry.handshaking;
  if (entry.connections > 0) --entry.connections;
  if (entry.connections == 0) addresses.erase(found);
}

bool ConnectionLimits::logRefusal(uint32_t address, Admission reason, uint64_t now,
                                  uint64_t* suppressed) {
  *suppressed = 0;
  auto found = addresses.find(address);
  if (found == addresses.end() || reason == Admitted) return true;
  PerAddress& entry = found->second;
  int kind = reason == TooManyConnections ? 0 : 1;
  if (entry.lastRefusalLog[kind] != 0 && now - entry.lastRefusalLog[kind] < kRefusalLogInterval) {
    ++entry.suppressed[kind];
    return false;
  }
  entry.lastRefusalLog[kind] = now == 0 ? 1 : now;
  *suppressed = entry.suppressed[kind];
  entry.suppressed[kind] = 0;
  return true;
}

uint32_t ConnectionLimits::connectionsFrom(uint32_t address) const noexcept {
  auto found = addresses.find(address);
  return found == addresses.end() ? 0 : found->second.connections;
}

bool ConnectionLimits::holdPreLogin(uint64_t& counted, uint64_t wanted) noexcept {
  if (wanted > counted) {
    uint64_t more = wanted - counted;
    if (settings.preLoginMemory != 0 && preLoginTotal + more > settings.preLoginMemory)
      return false;
    preLoginTotal += more;
  } else {
    preLoginTotal -= counted - wanted;
  }
  counted = wanted;
  return true;
}

void ConnectionLimits::releasePreLogin(uint64_t& counted) noexcept {
  preLoginTotal -= counted;
  counted = 0;
}

uint64_t ConnectionLimits::checkInterval() const noexcept {
  uint64_t shortest = 0;
  for (uint32_t seconds : {settings.handshakeTimeout, settings.itemTimeout, settings.loginTimeout,
                           settings.idleTimeout})
    if (seconds != 0 && (shortest == 0 || seconds < shortest)) shortest = seconds;
  if (shortest == 0) return 0;
  uint64_t interval = shortest * 1000 / 4;
  if (interval < 100) interval = 100;
  if (interval > 1000) interval = 1000;
  return interval;
}
