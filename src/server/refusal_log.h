// RefusalLog: the log lines of what the server refuses a peer (a bad handshake or item, a size
// refused, an unknown request, a deadline passed): one Warn line each, "Client [ADDRESS]: REASON",
// without a call stack, since the fault is the peer's. Each peer address may write a burst of such
// lines per time window; further ones are counted, and the first line after the window says how
// many were left out: " (N similar lines suppressed)". The table of addresses is bounded like the
// login guard's. Used on the loop thread only.
#pragma once

#include <cstdint>

#include "server/address_table.h"

class RefusalLog {
 public:
  // The limits, each a key of section "common" of the settings file.
  struct Limits {
    uint32_t burst = 10;           // "refusal_log_burst": lines per address and window
    uint32_t windowSeconds = 60;   // "refusal_log_window_seconds"
    uint32_t maxAddresses = 1024;  // "refusal_log_addresses": addresses remembered at most
  };

  // One settings key; false when the key is none of these. An invalid value leaves the limit.
  bool applySetting(const char* key, const char* value);
  void resetLimits() { limits = Limits(); }
  const Limits& currentLimits() const noexcept { return limits; }

  // Logs the refusal of the peer at address ("HOST:PORT") unless its host has used its burst.
  // True when the line was written.
  bool refuse(const char* address, const char* reason, uint64_t nowMs);
  size_t addressCount() const noexcept { return entries.size(); }

 private:
  struct Entry {
    uint64_t windowStart = 0;
    uint32_t lines = 0;       // written in this window
    uint64_t suppressed = 0;  // left out since the last line written
  };

  Limits limits;
  AddressTable<Entry> entries;
};
