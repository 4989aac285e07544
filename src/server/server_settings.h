// ServerSettings: every key of section "common" of the settings file as one value. One table holds
// a row per key (its name and the function that parses and stores it, with its range); the
// defaults are the member initialisers below. parse() builds a value from a text, on top of the
// defaults, with what it found wrong; the server swaps a new value in whole or keeps the old one.
// A plain value: no sharing, no threads. Also used without a server (larchd --check, the client
// tool checking a text before it sends it).
#pragma once

#include <cstdint>
#include <vector>

#include "base/counted_string.h"
#include "server/admin_access.h"
#include "server/ip_mask_list.h"

// The connection limits and deadlines.
struct LimitSettings {
  // Deadlines in seconds; 0 turns one off.
  uint32_t handshakeTimeout = 10;  // from the connection to the end of the client's handshake
  uint32_t itemTimeout = 30;       // from an item's first byte to its last
  uint32_t loginTimeout = 30;      // from a login request to its proof
  uint32_t idleTimeout = 0;        // from the last byte received (off: clients may idle)
  // Caps on connections from one source (see below); 0 means no cap.
  uint32_t maxConnectionsPerAddress = 1024;
  uint32_t maxHandshakesPerAddress = 256;
  // Bytes received and not yet consumed on all connections that are not logged in.
  uint64_t preLoginMemory = 64ull * 1024 * 1024;
  // Items one connection has handled before the loop turns to the others; 0: no bound.
  uint32_t itemsPerPass = 1024;

  // Sources and the server-wide shares of connections not logged in.
  uint32_t sourcePrefixV4 =
      24;  // "source_prefix_v4": IPv4 addresses of one source share these bits
  uint32_t sourcePrefixV6 = 64;  // "source_prefix_v6": the same for IPv6
  // "prelogin_memory_per_source": the most of the pre-login bytes one source may hold; 0: no share
  uint64_t preLoginMemoryPerSource = 8ull * 1024 * 1024;
  uint32_t maxHandshakes = 1024;           // "max_handshakes": server-wide; 0: no cap
  uint32_t maxPreLoginConnections = 8192;  // "max_prelogin_connections": server-wide; 0: no cap
  // "loopback_reserve": connections from 127.0.0.1 or ::1 admitted past the server-wide caps and
  // descriptors kept back for them
  uint32_t loopbackReserve = 16;
};

// What slows down guessing the administrator's password.
struct LoginLimits {
  uint32_t maxFailures = 5;      // "login_max_failures": failed logins that close a connection
  uint32_t freeFailures = 3;     // "login_free_failures": failures of one address answered at once
  uint32_t delayMs = 100;        // "login_delay_ms": the first delay; it doubles per failure
  uint32_t maxDelayMs = 10000;   // "login_max_delay_ms": the longest delay
  uint32_t forgetSeconds = 600;  // "login_forget_seconds": an address unused this long is forgotten
  uint32_t maxAddresses = 4096;  // "login_addresses": addresses remembered at most
  // Server-wide and per-source bounds, so that guessing from many sources is slow too.
  uint32_t failuresPerSecond = 20;  // "login_failures_per_second": past it answers are spaced out
  uint32_t queuePerSource = 4;      // "login_queue_per_source": answers of one source waiting
};

// How many refusal lines one address may write.
struct RefusalLogLimits {
  uint32_t burst = 10;           // "refusal_log_burst": lines per address and window
  uint32_t windowSeconds = 60;   // "refusal_log_window_seconds"
  uint32_t maxAddresses = 1024;  // "refusal_log_addresses": addresses remembered at most
  // The server-wide bound on lines caused by peers (refusals, disconnects, failed logins).
  uint32_t peerLinesPerSecond = 50;  // "peer_log_lines_per_second"
};

// How much of the settings history is kept: the oldest entries go first.
struct HistoryLimits {
  uint32_t keep = 1000;  // "history_keep": entries at most; 0: no bound
  uint32_t maxMb = 256;  // "history_max_mb": MiB of entries at most; 0: no bound
};

// TLS beside the plain port (read at start; a change applies at the next start).
struct TlsSettings {
  uint16_t port = 0;  // "tls_port": 0 (or absent) leaves TLS off
  // "tls_certificate" and "tls_private_key": PEM files, a relative path taken from the settings
  // file's folder. Both missing: a self-signed certificate is made and written there.
  CountedString certificate = "larchd.crt";
  CountedString privateKey = "larchd.key";
};

// Replies that peers have not taken yet, over all connections.
struct UnsentLimits {
  uint64_t memory = 256ull * 1024 * 1024;  // "unsent_memory": bytes of them at most; 0: no budget
  uint32_t sendTimeout = 60;  // "send_timeout": seconds a backlog may stand still; 0: no deadline
};

// How a key line of "common" was taken.
enum class SettingUse {
  Applied,       // a key of this section, used
  UnknownKey,    // no key of this section: the line is ignored
  IgnoredValue,  // a known key whose value is invalid: the line is ignored
  BadValue,      // a value that does not parse (an address pattern): a replacement is refused
};

// One line of a settings text that was ignored or is invalid, or where reading stopped early.
struct SettingsFinding {
  int64_t line;        // 1 for the first line
  bool error;          // a replacement holding it is refused
  CountedString what;  // "unknown key, ignored", ...
  CountedString text;  // the line as written
  // "line N: " + what + ": " + text
  CountedString describe() const;
};
using SettingsFindings = std::vector<SettingsFinding>;

struct ServerSettings {
  static constexpr uint16_t kDefaultPort = 4997;

  uint16_t clientPort = kDefaultPort;  // "client_port"
  IpMaskList masks;                    // "ip_mask" and "ban_mask"
  LimitSettings limits;
  LoginLimits login;
  RefusalLogLimits refusalLog;
  HistoryLimits history;
  TlsSettings tls;
  UnsentLimits unsent;
  // Where the administrator may log in.
  PlainAdmin plainAdmin = PlainAdmin::kAny;  // "plain_admin": on the plain port
  // "key=value" of every key line of "common", in the order read (what a reload logs as changed).
  std::vector<CountedString> commonLines;

  // The settings a text gives, on top of the defaults. Each line of "common" that is ignored or
  // invalid, and where reading stopped before the end, is added to *findings when given.
  static ServerSettings parse(const CountedString& text, SettingsFindings* findings = nullptr);
  // What reading the text finds, without keeping the settings.
  static SettingsFindings check(const CountedString& text);
  // Whether a finding would refuse a replacement holding it.
  static bool hasErrors(const SettingsFindings& findings) noexcept;

  // One key line of "common" applied to this value; an invalid value leaves the setting as it was.
  SettingUse apply(const CountedString& key, const CountedString& value);
};
