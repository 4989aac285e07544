// LoginGuard: what the server keeps to make guessing the administrator's password slow. Failed
// logins are counted per peer address; after the first few, every further answer to a login from
// that address is held back by a growing delay, and answers to one address leave no faster than
// those delays allow however many connections it opens. The table of addresses is bounded: the
// address unused for longest makes room for a new one, and an address unused for a while is
// forgotten. Also the decisions and log lines of the login exchange. Used on the loop thread only.
#pragma once

#include <uv.h>

#include <cstdint>
#include <string>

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

  // A proof from host arrived at nowMs: the time its answer is due (nowMs or later). Every proof
  // counts as an attempt of its address until the address succeeds or is forgotten.
  uint64_t answerDue(const char* host, uint64_t nowMs);
  // A login from host succeeded: its failures are forgotten.
  void succeeded(const char* host);
  size_t addressCount() const noexcept { return entries.size(); }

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
    uint32_t attempts = 0;    // proofs since the address last succeeded or was forgotten
    uint64_t nextAnswer = 0;  // loop time before which no answer of this address leaves
    uint64_t lastSeen = 0;    // loop time of its last proof
  };

  static void onTimer(uv_timer_t* timer);
  uint32_t delayFor(uint32_t attempts) const;

  Limits limits;
  AddressTable<Entry> entries;
  uv_timer_t timer;
  bool timerReady = false;
  uint64_t timerDue = 0;
  void (*wakeCall)(void*) = nullptr;
  void* wakeData = nullptr;
};
