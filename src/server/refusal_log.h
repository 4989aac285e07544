// RefusalLog: the server-wide bound on the log lines peers cause: refusals of what a peer sends
// (a bad handshake or item, a size refused, an unknown request, a deadline passed: one Warn line
// each, "Client [ADDRESS]: REASON", without a call stack, since the fault is the peer's),
// disconnects and failed logins. Each source (source_key.h) may write a burst of lines of each
// kind per time window; further ones are counted, and its next line of that kind says how many
// were left out: " (N similar lines suppressed)". Server-wide, at most peer_log_lines_per_second
// such lines are written each second; the lines left out are counted by kind and summed up in one
// Warn line every kSummaryMs at most. The table of sources is bounded like the login guard's.
// Used on the loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_builder.h"
#include "server/address_table.h"
#include "server/server_settings.h"

enum class PeerLine : int32_t { Refusal = 0, Disconnect = 1, FailedLogin = 2 };

class RefusalLog {
 public:
  using Limits = RefusalLogLimits;  // each a key of section "common" of the settings file

  static constexpr uint64_t kSummaryMs = 10000;

  void setLimits(const Limits& values) noexcept { limits = values; }
  const Limits& currentLimits() const noexcept { return limits; }

  // Whether a line of this kind caused by the peer at address ("HOST:PORT") may be written at
  // nowMs: within its source's burst and the server-wide budget. When it may, *suppressed gets the
  // lines of this kind its source was refused since its last one (for appendSuppressed); when it
  // may not, the line is counted as left out. A summary line that has come due is written first.
  bool allow(const char* address, PeerLine kind, uint64_t nowMs, uint64_t* suppressed);
  // Logs the refusal of the peer at address unless allow() says no. True when the line was
  // written.
  bool refuse(const char* address, const char* reason, uint64_t nowMs);
  // The Warn line that sums up the lines the server-wide budget left out, when there are any and
  // kSummaryMs have gone by since the first of them; empty otherwise. Taking it resets the count.
  std::string summaryLine(uint64_t nowMs);
  // " (N similar lines suppressed)" when suppressed is not 0.
  static void appendSuppressed(StringBuilder& line, uint64_t suppressed);
  size_t addressCount() const noexcept { return entries.size(); }

 private:
  static constexpr int kKinds = 3;
  struct Entry {
    uint64_t windowStart = 0;
    uint32_t lines[kKinds] = {};       // written in this window, per kind
    uint64_t suppressed[kKinds] = {};  // left out since the last line of the kind written
  };

  Limits limits;
  AddressTable<Entry> entries;
  // The server-wide count: lines written in the current one-second window, and the lines left
  // out since the last summary (per kind) with the time of the first of them.
  uint64_t secondStart = 0;
  uint32_t secondLines = 0;
  uint64_t leftOut[kKinds] = {};
  uint64_t leftOutSince = 0;
  bool anyLeftOut = false;
};
