// ConnectionLimits: what peers may cost the server. Deadlines for a connection's handshake, for an
// item it has started to send and for a login whose proof has not come; caps on the connections
// from one source (an IPv4 /24 or IPv6 /64 by default, see SourceAddress) and on those of them
// still in their handshake; server-wide caps on the handshakes in progress and on the connections
// not logged in, past which only this computer's own loopback peers are admitted (up to a reserve
// of their own); a budget for the bytes held by connections that are not logged in, of which one
// source may hold a share only (the loopback peers' bytes are counted apart, so that the
// administrator on this computer is always served); and the number of items one connection may
// have handled in one pass of the loop. The values come from section "common" of the settings file
// (LimitSettings, a part of ServerSettings); the counts are kept here by the server's loop thread.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/string_builder.h"
#include "server/server_settings.h"
#include "server/source_address.h"

class ConnectionLimits {
 public:
  enum Admission {
    Admitted,
    TooManyConnections,  // the source is at max_connections_per_address
    TooManyHandshakes,   // the source is at max_handshakes_per_address
    ServerHandshakes,    // the server is at max_handshakes
    ServerPreLogin,      // the server is at max_prelogin_connections
  };
  enum Hold {
    Held,          // counted
    BudgetUsedUp,  // the bytes would take the total past prelogin_memory
    ShareUsedUp,   // they would take the source past prelogin_memory_per_source
  };

  // Descriptors kept back from connections: the loop's own, the log and settings files.
  static constexpr uint64_t kReservedDescriptors = 64;
  // At most one refusal line per source, or per server-wide cap, in this time (milliseconds).
  static constexpr uint64_t kRefusalLogInterval = 10000;

  LimitSettings settings;

  // The descriptors the process may have: one source is then held to at most half of what is
  // left after the reserve, so that another host is always served, and the connections not
  // logged in leave the loopback reserve free.
  void setDescriptorLimit(uint64_t limit) noexcept { descriptorLimit = limit; }
  // Whether a process that may open limit descriptors surely has wanted of them free while it
  // holds this many connections:
  // the reserve covers its own descriptors, so that nothing needs probing far from the limit.
  static bool descriptorsSurelyFree(uint64_t limit, uint64_t connections,
                                    uint64_t wanted) noexcept {
    return connections + wanted + kReservedDescriptors < limit;
  }
  // The caps in force (0: none): per source, and server-wide for peers other than loopback.
  uint32_t connectionCap() const noexcept;
  uint32_t handshakeCap() const noexcept;
  uint32_t serverPreLoginCap() const noexcept;
  uint32_t serverHandshakeCap() const noexcept;

  // The source a peer counts as under the current settings.
  SourceAddress sourceOf(const sockaddr* peer) const noexcept {
    return SourceAddress::Of(peer, settings.sourcePrefixV4, settings.sourcePrefixV6);
  }

  // A new connection from source: counted (as connected, in its handshake and not logged in)
  // when admitted.
  Admission admit(const SourceAddress& source);
  // The connection from source has completed its handshake.
  void handshakeDone(const SourceAddress& source) noexcept;
  // The connection from source has logged in for the first time: it no longer counts against
  // max_prelogin_connections.
  void loggedIn(const SourceAddress& source) noexcept;
  // The connection from source has ended; handshaking and notLoggedIn: what it still counted as.
  void release(const SourceAddress& source, bool handshaking, bool notLoggedIn) noexcept;
  // Whether a refusal of source for this reason at time now (ms) is logged; *suppressed is then
  // the number of such refusals not logged since the last line. Refusals at a cap of a source are
  // counted per source, those at a server-wide cap once for the server.
  bool logRefusal(const SourceAddress& source, Admission reason, uint64_t now,
                  uint64_t* suppressed);
  // Appends what a refusal for reason names: "N connections from SOURCE (KEY)" and the like.
  void describeRefusal(Admission reason, const SourceAddress& source, StringBuilder& text) const;
  uint32_t connectionsFrom(const SourceAddress& source) const noexcept;
  // Server-wide counts of peers other than loopback, and of loopback peers.
  uint32_t handshakesInProgress(bool loopback) const noexcept;
  uint32_t preLoginConnections(bool loopback) const noexcept;

  // The bytes a connection from source holds before login change from counted to wanted: nothing
  // changes when that would take the total past the budget or the source past its share. Less
  // held is never refused.
  Hold holdPreLogin(const SourceAddress& source, uint64_t& counted, uint64_t wanted) noexcept;
  // Gives back what a connection had counted (logged in, or ended).
  void releasePreLogin(const SourceAddress& source, uint64_t& counted) noexcept;
  // The bytes counted against the budget (loopback: those counted apart).
  uint64_t preLoginHeld(bool loopback = false) const noexcept {
    return loopback ? loopbackBytes : preLoginTotal;
  }
  uint64_t preLoginHeldBy(const SourceAddress& source) const noexcept;

  // How often the deadlines are looked at (milliseconds): a quarter of the shortest one, between
  // 100 ms and 1 s; 0 when no deadline is set.
  uint64_t checkInterval() const noexcept;

 private:
  struct PerSource {
    uint32_t connections = 0;
    uint32_t handshaking = 0;
    uint64_t preLoginBytes = 0;
    // By refusal reason (TooManyConnections, TooManyHandshakes):
    uint64_t lastRefusalLog[2] = {0, 0};  // ms; 0: never
    uint64_t suppressed[2] = {0, 0};      // refusals not logged since
  };
  // Server-wide counts of one kind of peer.
  struct Counts {
    uint32_t handshaking = 0;
    uint32_t notLoggedIn = 0;
  };

  // Whether one more of a kind of connection fits under a server-wide cap: loopback peers have a
  // reserve of their own and may use what the others leave free.
  bool fits(uint32_t others, uint32_t loopback, uint32_t cap, bool fromLoopback) const noexcept;
  Counts& countsOf(const SourceAddress& source) noexcept {
    return source.loopback ? loopbackCounts : otherCounts;
  }

  std::unordered_map<SourceAddress, PerSource, SourceAddressHash> sources;  // with connections
  uint64_t descriptorLimit = 0;                                             // 0: unknown
  Counts otherCounts;          // peers other than loopback
  Counts loopbackCounts;       // 127.0.0.1 and ::1
  uint64_t preLoginTotal = 0;  // bytes of peers other than loopback
  uint64_t loopbackBytes = 0;  // bytes of loopback peers, counted apart
  // Server-wide refusal lines, by reason (ServerHandshakes, ServerPreLogin).
  uint64_t lastServerRefusalLog[2] = {0, 0};  // ms; 0: never
  uint64_t serverSuppressed[2] = {0, 0};
};
