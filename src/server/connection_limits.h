// ConnectionLimits: what one peer may cost the server. Deadlines for a connection's handshake,
// for an item it has started to send and for a login whose proof has not come; caps on the
// connections from one address and on those of them still in their handshake; a budget for the
// bytes held by connections that are not logged in; and the number of items one connection may
// have handled in one pass of the loop. The values come from section "common" of the settings
// file (LimitSettings, a part of ServerSettings); the counts are kept here, per IPv4 address, by
// the server's loop thread.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "server/server_settings.h"

class ConnectionLimits {
 public:
  enum Admission { Admitted, TooManyConnections, TooManyHandshakes };

  // Descriptors kept back from connections: the loop's own, the log and settings files.
  static constexpr uint64_t kReservedDescriptors = 64;
  // At most one refusal line per address in this time (milliseconds).
  static constexpr uint64_t kRefusalLogInterval = 10000;

  LimitSettings settings;

  // The descriptors the process may have: one address is then held to at most half of what is
  // left after the reserve, so that another host is always served.
  void setDescriptorLimit(uint64_t limit) noexcept { descriptorLimit = limit; }
  // Whether a process that may open limit descriptors surely has wanted of them free while it
  // holds this many connections:
  // the reserve covers its own descriptors, so that nothing needs probing far from the limit.
  static bool descriptorsSurelyFree(uint64_t limit, uint64_t connections,
                                    uint64_t wanted) noexcept {
    return connections + wanted + kReservedDescriptors < limit;
  }
  uint32_t connectionCap() const noexcept;
  uint32_t handshakeCap() const noexcept;

  // A new connection from address: counted (as connected and in its handshake) when admitted.
  Admission admit(uint32_t address);
  // The connection from address has completed its handshake.
  void handshakeDone(uint32_t address) noexcept;
  // The connection from address has ended (handshaking: before completing its handshake).
  void release(uint32_t address, bool handshaking) noexcept;
  // Whether a refusal of address for this reason at time now (ms) is logged; *suppressed is then
  // the number of such refusals not logged since the last line.
  bool logRefusal(uint32_t address, Admission reason, uint64_t now, uint64_t* suppressed);
  uint32_t connectionsFrom(uint32_t address) const noexcept;

  // The bytes a connection holds before login change from counted to wanted: false (nothing
  // changed) when that would take the total past the budget.
  bool holdPreLogin(uint64_t& counted, uint64_t wanted) noexcept;
  // Gives back what a connection had counted (logged in, or ended).
  void releasePreLogin(uint64_t& counted) noexcept;
  uint64_t preLoginHeld() const noexcept { return preLoginTotal; }

  // How often the deadlines are looked at (milliseconds): a quarter of the shortest one, between
  // 100 ms and 1 s; 0 when no deadline is set.
  uint64_t checkInterval() const noexcept;

 private:
  struct PerAddress {
    uint32_t connections = 0;
    uint32_t handshaking = 0;
    // By refusal reason (TooManyConnections, TooManyHandshakes):
    uint64_t lastRefusalLog[2] = {0, 0};  // ms; 0: never
    uint64_t suppressed[2] = {0, 0};      // refusals not logged since
  };

  std::unordered_map<uint32_t, PerAddress> addresses;  // only addresses with connections
  uint64_t descriptorLimit = 0;                        // 0: unknown
  uint64_t preLoginTotal = 0;
};
