// RefusalLog: the log lines of what the server refuses a peer (a bad handshake or item, a size
// refused, an unknown request, a deadline passed): one Warn line each, "Client [ADDRESS]: REASON",
// without a call stack, since the fault is the peer's. Each peer address may write a burst of such
// lines per time window; further ones are counted, and the first line after the window says how
// many were left out: " (N similar lines suppressed)". The table of addresses is bounded like the
// login guard's. Used on the loop thread only.
#pragma once

#include <cstdint>

#include "server/address_table.h"
#include "server/server_settings.h"

class RefusalLog {
 public:
  using Limits = RefusalLogLimits;  // each a key of section "common" of the settings file

  void setLimits(const Limits& values) noexcept { limits = values; }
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
