/*
 * Keeps the counts that decide whether a connection is admitted and how many bytes may be held
 * before login. admit() tests the source's caps and the server-wide ones first and counts only
 * once all have passed, in the source's entry and in the counters of its kind, loopback or other.
 * handshakeDone(), loggedIn() and release() take those counts back as the connection advances and
 * ends. Pre-login bytes are tracked separately by holdPreLogin(), against a budget and the
 * source's share. A cap, share or budget of 0 means no limit.
 */
#include "server/connection_limits.h"

uint32_t ConnectionLimits::connectionCap() const noexcept {
  uint64_t cap = settings.maxConnectionsPerAddress;
  if (descriptorLimit > 0) {
    // One source may hold at most half of the descriptors left for connections.
    uint64_t share = descriptorLimit > kReservedDescriptors + 2
                         ? (descriptorLimit - kReservedDescriptors) / 2
                         : 1;
    // With 1024 descriptors the share is (1024 - 64) / 2 = 480: a setting of 0 or 1000 becomes
    // 480, while 100 stays. The share is at least 1, since a result of 0 would lift the cap.
    if (cap == 0 || cap > share) cap = share;
  }
  return static_cast<uint32_t>(cap);
}

uint32_t ConnectionLimits::handshakeCap() const noexcept {
  uint32_t cap = settings.maxHandshakesPerAddress;
  uint32_t connections = connectionCap();
  // A connection in its handshake also counts as a connection, so a handshake cap above the
  // connection cap could never be reached. An unset one takes the connection cap.
  if (connections != 0 && (cap == 0 || cap > connections)) cap = connections;
  return cap;
}

uint32_t ConnectionLimits::serverPreLoginCap() const noexcept {
  uint64_t cap = settings.maxPreLoginConnections;
  if (descriptorLimit > 0) {
    // The connections not logged in leave the descriptors of the loopback reserve free.
    uint64_t kept = kReservedDescriptors + settings.loopbackReserve;
    // With 1024 descriptors and a loopback reserve of 16, the room is 1024 - 80 = 944; it never
    // falls to 0, which would mean no cap.
    uint64_t room = descriptorLimit > kept + 1 ? descriptorLimit - kept : 1;
    if (cap == 0 || cap > room) cap = room;
  }
  return static_cast<uint32_t>(cap);
}

uint32_t ConnectionLimits::serverHandshakeCap() const noexcept {
  uint32_t cap = settings.maxHandshakes;
  uint32_t connections = serverPreLoginCap();
  if (connections != 0 && (cap == 0 || cap > connections)) cap = connections;
  return cap;
}

// With cap 100 and reserve 8, other peers are refused once they number 100, however many loopback
// peers there are. A loopback peer gets in while fewer than 8 are counted, even on a full server;
// with 8 counted, only while the others are at most 91.
bool ConnectionLimits::fits(uint32_t others, uint32_t loopback, uint32_t cap,
                            bool fromLoopback) const noexcept {
  if (cap == 0) return true;
  if (!fromLoopback) return others < cap;
  return loopback < settings.loopbackReserve || uint64_t{others} + loopback < cap;
}

ConnectionLimits::Admission ConnectionLimits::admit(const SourceAddress& source) {
  auto found = sources.find(source);
  if (found != sources.end()) {
    uint32_t connections = connectionCap();
    uint32_t handshakes = handshakeCap();
    if (connections != 0 && found->second.connections >= connections) return TooManyConnections;
    if (handshakes != 0 && found->second.handshaking >= handshakes) return TooManyHandshakes;
  }
  if (!fits(otherCounts.handshaking, loopbackCounts.handshaking, serverHandshakeCap(),
            source.loopback))
    return ServerHandshakes;
  if (!fits(otherCounts.notLoggedIn, loopbackCounts.notLoggedIn, serverPreLoginCap(),
            source.loopback))
    return ServerPreLogin;
  // The entry is created only after the last test, so a refused source without connections leaves
  // nothing in the map.
  PerSource& entry = found != sources.end() ? found->second : sources[source];
  ++entry.connections;
  ++entry.handshaking;
  Counts& counts = countsOf(source);
  ++counts.handshaking;
  ++counts.notLoggedIn;
  return Admitted;
}

// The count is kept per source, not per connection, so call this once for each connection: a
// second call would take away another one's handshake.
void ConnectionLimits::handshakeDone(const SourceAddress& source) noexcept {
  auto found = sources.find(source);
  if (found == sources.end() || found->second.handshaking == 0) return;
  --found->second.handshaking;
  Counts& counts = countsOf(source);
  if (counts.handshaking > 0) --counts.handshaking;
}

void ConnectionLimits::loggedIn(const SourceAddress& source) noexcept {
  if (sources.find(source) == sources.end()) return;
  Counts& counts = countsOf(source);
  if (counts.notLoggedIn > 0) --counts.notLoggedIn;
}

// The flags must give the connection's present state: after handshakeDone() or loggedIn() the
// matching one is false, or the count would be taken back twice.
void ConnectionLimits::release(const SourceAddress& source, bool handshaking,
                               bool notLoggedIn) noexcept {
  auto found = sources.find(source);
  if (found == sources.end()) return;
  PerSource& entry = found->second;
  Counts& counts = countsOf(source);
  if (handshaking && entry.handshaking > 0) {
    --entry.handshaking;
    if (counts.handshaking > 0) --counts.handshaking;
  }
  if (notLoggedIn && counts.notLoggedIn > 0) --counts.notLoggedIn;
  if (entry.connections > 0) --entry.connections;
  // The source's refusal times and suppressed counts go with its entry.
  if (entry.connections == 0) sources.erase(found);
}

bool ConnectionLimits::logRefusal(const SourceAddress& source, Admission reason, uint64_t now,
                                  uint64_t* suppressed) {
  *suppressed = 0;
  uint64_t* last = nullptr;
  uint64_t* count = nullptr;
  if (reason == ServerHandshakes || reason == ServerPreLogin) {
    int kind = reason == ServerHandshakes ? 0 : 1;
    last = &lastServerRefusalLog[kind];
    count = &serverSuppressed[kind];
  } else {
    auto found = sources.find(source);
    if (found == sources.end() || reason == Admitted) return true;
    int kind = reason == TooManyConnections ? 0 : 1;
    last = &found->second.lastRefusalLog[kind];
    count = &found->second.suppressed[kind];
  }
  // A refusal logged at 5000 leaves those at 6000 and 14999 counted only; one at 15000 is logged
  // with *suppressed 2. A time of 0 is stored as 1, because 0 means never logged.
  if (*last != 0 && now - *last < kRefusalLogInterval) {
    ++*count;
    return false;
  }
  *last = now == 0 ? 1 : now;
  *suppressed = *count;
  *count = 0;
  return true;
}

// The numbers are the caps in force, which may be lower than the setting named beside them.
void ConnectionLimits::describeRefusal(Admission reason, const SourceAddress& source,
                                       StringBuilder& text) const {
  std::string from = source.text();
  switch (reason) {
    case TooManyConnections:
      text.AppendUInt(connectionCap()).Append(" connections from ").Append(from.c_str());
      text.Append(" (max_connections_per_address)");
      break;
    case TooManyHandshakes:
      text.AppendUInt(handshakeCap()).Append(" connections from ").Append(from.c_str());
      text.Append(" in their handshake (max_handshakes_per_address)");
      break;
    case ServerHandshakes:
      text.AppendUInt(serverHandshakeCap());
      text.Append(" connections in their handshake on the server (max_handshakes)");
      break;
    case ServerPreLogin:
      text.AppendUInt(serverPreLoginCap());
      text.Append(" connections not logged in on the server (max_prelogin_connections)");
      break;
    case Admitted:
      break;
  }
}

uint32_t ConnectionLimits::connectionsFrom(const SourceAddress& source) const noexcept {
  auto found = sources.find(source);
  return found == sources.end() ? 0 : found->second.connections;
}

uint32_t ConnectionLimits::handshakesInProgress(bool loopback) const noexcept {
  return loopback ? loopbackCounts.handshaking : otherCounts.handshaking;
}

uint32_t ConnectionLimits::preLoginConnections(bool loopback) const noexcept {
  return loopback ? loopbackCounts.notLoggedIn : otherCounts.notLoggedIn;
}

// wanted is the connection's new total, not an increase: from counted 1000, wanted 1500 adds 500.
// A refusal leaves the totals and counted as they were.
ConnectionLimits::Hold ConnectionLimits::holdPreLogin(const SourceAddress& source,
                                                      uint64_t& counted, uint64_t wanted) noexcept {
  auto found = sources.find(source);
  PerSource* entry = found == sources.end() ? nullptr : &found->second;
  uint64_t& total = source.loopback ? loopbackBytes : preLoginTotal;
  if (wanted <= counted) {
    uint64_t less = counted - wanted;
    total -= less;
    if (entry != nullptr) entry->preLoginBytes -= entry->preLoginBytes < less ? 0 : less;
    counted = wanted;
    return Held;
  }
  uint64_t more = wanted - counted;
  uint64_t share = settings.preLoginMemoryPerSource;
  if (share != 0 && entry != nullptr && entry->preLoginBytes + more > share) return ShareUsedUp;
  // Loopback peers have their share apart from the budget (the budget itself when no share is set).
  bool apart = source.loopback && share != 0;
  // With a share set, all loopback sources together are held to that one share, so running out is
  // reported as ShareUsedUp.
  uint64_t budget = apart ? share : settings.preLoginMemory;
  if (budget != 0 && total + more > budget) return apart ? ShareUsedUp : BudgetUsedUp;
  total += more;
  if (entry != nullptr) entry->preLoginBytes += more;
  counted = wanted;
  return Held;
}

void ConnectionLimits::releasePreLogin(const SourceAddress& source, uint64_t& counted) noexcept {
  // Wanting 0 takes the branch that cannot refuse, and leaves counted at 0, so a repeated call
  // gives back nothing more.
  holdPreLogin(source, counted, 0);
}

uint64_t ConnectionLimits::preLoginHeldBy(const SourceAddress& source) const noexcept {
  auto found = sources.find(source);
  return found == sources.end() ? 0 : found->second.preLoginBytes;
}

uint64_t ConnectionLimits::checkInterval() const noexcept {
  uint64_t shortest = 0;
  for (uint32_t seconds : {settings.handshakeTimeout, settings.itemTimeout, settings.loginTimeout,
                           settings.idleTimeout})
    if (seconds != 0 && (shortest == 0 || seconds < shortest)) shortest = seconds;
  // Must precede the clamping below, which would turn "no deadline" into 100 ms.
  if (shortest == 0) return 0;
  // A shortest deadline of 2 s gives 500 ms; one of 10 s gives 2500, cut to 1000.
  uint64_t interval = shortest * 1000 / 4;
  if (interval < 100) interval = 100;
  if (interval > 1000) interval = 1000;
  return interval;
}
