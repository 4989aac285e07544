// LoginGuard: what the server keeps to make guessing the administrator's password slow.
// Per source (an IPv4 /24, an IPv6 /64, see source_key.h; the machine itself, 127.0.0.1 or ::1,
// is a source of its own): attempts are counted; after the first few, every further answer to a
// login from that source is held back by a growing delay, and answers to one source leave one
// after the other however many connections it opens. At most login_queue_per_source answers of a
// source wait, none longer than login_max_delay_ms: a further attempt is refused at once, unjudged.
// Server-wide: past login_failures_per_second, the answers to sources that have not logged in
// successfully are spaced out to that rate (the machine itself is exempt), and one summary line
// per interval says so. The table of sources is bounded: a source unused for a while is forgotten;
// when the table is full the source unused for longest makes room, and the new source starts as a
// suspect (with the delay), so that rotating over many sources gains nothing. Also the decisions
// and log lines of the login exchange. Used on the loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/counted_string.h"
#include "base/string_builder.h"
#include "server/address_table.h"
#include "server/admin_access.h"
#include "server/admin_account.h"
#include "server/server_settings.h"

class LoginGuard {
 public:
  using Limits = LoginLimits;  // each a key of section "common" of the settings file

  enum Verdict {
    kAccepted,
    kRefused,               // wrong name or proof
    kRemoteWithoutAccount,  // right empty-password proof, but no account and not from this computer
    kPlainNotAllowed,       // "plain_admin" allows no login on this plain connection
  };
  // Where a login comes from.
  struct Origin {
    const char* host;  // the peer's address, without the port
    bool overTls;      // the connection is over TLS
  };

  LoginGuard() = default;
  ~LoginGuard() = default;
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  void setLimits(const Limits& values) noexcept { limits = values; }
  const Limits& currentLimits() const noexcept { return limits; }

  // A proof from host arrived at nowMs. True with *due set to the time its answer may leave
  // (nowMs or later); every such proof counts as an attempt of its source until the source
  // succeeds or is forgotten. False when the attempt is refused at once, without being judged:
  // its source has login_queue_per_source answers waiting, or its answer could not leave within
  // login_max_delay_ms.
  bool admit(const char* host, uint64_t nowMs, uint64_t* due);
  // A login from host succeeded: its source's failures are forgotten, and the source is trusted
  // (spared the server-wide spacing) while it stays among the last sources that logged in.
  void succeeded(const char* host);
  // The Warn line that sums up the interval just ended, when the server-wide budget was passed in
  // it and kSummaryMs have gone by since the last such line; empty otherwise. Taking it starts the
  // next interval.
  std::string summaryLine(uint64_t nowMs);
  // Whether answers are being spaced out server-wide (as of the last call given a time).
  bool underPressure() const noexcept { return pressure; }
  size_t addressCount() const noexcept { return entries.size(); }
  // The key a host's attempts are counted under.
  static std::string guardKeyOf(const char* host);
  // 127.0.0.1, ::1 or ::ffff:127.0.0.1: spared the server-wide spacing, and a source of its own.
  static bool isMachineItself(const char* host);

  static constexpr uint64_t kSummaryMs = 10000;

  // Whether the login is accepted. A login that plainAdmin does not allow on this connection is
  // refused before its proof is looked at, so that a port closed to administrators tells nothing
  // about the password. While no account is stored, the empty password (any name) is accepted
  // only from a loopback address of this computer.
  static Verdict judge(const AdminAccount& account, PlainAdmin plainAdmin, const Origin& origin,
                       const CountedString& name, const uint8_t proof[AdminAccount::kHashSize],
                       const uint8_t salt[AdminAccount::kSaltSize],
                       const uint8_t nonce[AdminAccount::kNonceSize]);
  // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  static bool isLoopback(const char* host);

  // Calls runRequests of the server at `dueMs` (loop time) at the latest.
  void init(uv_loop_t* loop, void (*wake)(void* data), void* data);
  void wakeAt(uint64_t dueMs);

  // The log lines of logins and account changes (the format log watchers match):
  //   Login failed for user "NAME" from HOST port PORT[; REASON]
  //   Login succeeded for user "NAME" from HOST port PORT
  //   Account changed to user "NEW" by user "NAME" from HOST port PORT
  // NAME: at most 64 bytes of the name, then "..."; a quote, a backslash and control bytes as
  // \xHH, so that the name can neither end the quotes nor start a line.
  static void appendUser(StringBuilder& text, const CountedString& name);
  // " from HOST port PORT" for an address text "HOST:PORT".
  static void appendFrom(StringBuilder& text, const char* address);
  // The host part of an address text "HOST:PORT" (the whole text when there is no colon).
  static std::string hostOf(const char* address);

 private:
  struct Entry {
    uint32_t attempts = 0;          // proofs since the source last succeeded or was forgotten
    uint64_t nextAnswer = 0;        // loop time before which no answer of this source leaves
    uint64_t lastSeen = 0;          // loop time of its last proof
    uint64_t interval = 0;          // the summary interval of its last proof (to count sources)
    std::vector<uint64_t> waiting;  // due times of its answers not yet left, ascending
  };

  static void onTimer(uv_timer_t* timer);
  uint32_t delayFor(uint32_t attempts) const;
  // Starts a new one-second window of the server-wide count when the current one is over.
  void rollWindow(uint64_t nowMs);
  void countSource(Entry& entry);
  void startInterval(uint64_t nowMs);

  Limits limits;
  AddressTable<Entry> entries;
  AddressTable<bool> trusted;  // sources that logged in successfully, the last kTrusted of them
  // The server-wide count: attempts of untrusted sources in the current one-second window.
  uint64_t windowStart = 0;
  uint32_t windowAttempts = 0;
  bool pressure = false;  // past the budget: answers are spaced out
  uint64_t nextSlot = 0;  // loop time of the last spaced-out answer
  // The current summary interval.
  uint64_t intervalId = 1;
  uint64_t intervalStart = 0;
  uint64_t lastSummary = 0;
  bool summarised = false;  // a summary line was taken (at lastSummary)
  bool pressureInInterval = false;
  uint64_t intervalAttempts = 0;
  uint64_t intervalRefused = 0;
  uint64_t intervalSources = 0;
  uv_timer_t timer;
  bool timerReady = false;
  uint64_t timerDue = 0;
  void (*wakeCall)(void*) = nullptr;
  void* wakeData = nullptr;
};
