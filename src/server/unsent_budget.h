// UnsentBudget: the replies that connections hold for peers that have not taken them, counted over
// the whole server against "unsent_memory", and the connections closed when the total passes it:
// the largest backlogs of connections not logged in first, then those of logged-in ones; a
// logged-in connection whose backlog is a single reply (an administrator reading a settings text)
// is never chosen. The total is kept by an add on every write queued and a subtraction on every
// write done (or its connection closing); the connections are looked at only while it is over.
// Also the other half of "send_timeout": the interval at which backlogs that stand still are
// looked for. The server owns it; loop thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "server/item_list.h"
#include "server/server_settings.h"
#include "server/server_stats.h"

class Client;

class UnsentBudget {
 public:
  using Limits = UnsentLimits;  // each a key of section "common" of the settings file

  // What one connection has waiting, as the choice of what to close sees it.
  struct Backlog {
    uint64_t bytes = 0;   // counted against the budget
    uint64_t writes = 0;  // writes not done yet
    bool loggedIn = false;
  };

  void setLimits(const Limits& values) noexcept { limits = values; }
  const Limits& currentLimits() const noexcept { return limits; }

  // A connection's count (counted) grows by bytes, or shrinks by at most bytes, or is given back
  // whole (the connection is closing).
  void add(uint64_t& counted, uint64_t bytes) noexcept {
    counted += bytes;
    total += bytes;
  }
  void remove(uint64_t& counted, uint64_t bytes) noexcept {
    uint64_t taken = bytes < counted ? bytes : counted;
    counted -= taken;
    total -= taken;
  }
  void release(uint64_t& counted) noexcept { remove(counted, counted); }
  bool over() const noexcept { return limits.memory != 0 && total > limits.memory; }
  uint64_t held() const noexcept { return total; }

  // The backlogs to close, in that order, so that a total of held bytes comes within the budget
  // (indexes into backlogs; fewer when the ones that may be closed do not suffice).
  std::vector<size_t> chooseVictims(const std::vector<Backlog>& backlogs, uint64_t held) const;
  // While over the budget: closes the chosen connections among clients (each with one Warn line,
  // rate-limited like every refusal line, and counted in stats). Closing only starts here: no
  // connection or request is destroyed, so this may run inside any connection's callback.
  void enforce(const ItemList& clients, ServerStats& stats);
  // Closes the client when its backlog has not moved for the send timeout at time now (loop time,
  // ms): true then.
  bool closeIfStalled(Client& client, uint64_t now, ServerStats& stats) const;
  // How often the send timeout wants the connections looked at (ms); 0 when it is off.
  uint64_t checkInterval() const noexcept;

 private:
  Limits limits;
  uint64_t total = 0;  // bytes counted by all connections not closing
};
