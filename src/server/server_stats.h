// ServerStats: the counters of one server run, shown by the status request. Owned by the server
// and touched only on its loop's thread. Refusal causes and request kinds are small fixed tables
// with the names the status reply carries; a new cause is one more enumerator and one more name.
#pragma once

#include <cstdint>

struct ServerStats {
  // Why a connection or a request was refused (the connection is then ended or never served).
  enum Refusal : int32_t {
    RefusedAddress = 0,    // the settings' address masks exclude the peer
    RefusedDescriptors,    // too few file descriptors left
    RefusedLoginRequired,  // an administrator's request before a login
    RefusedError,          // any other failure ended the connection with an error item
    RefusedAborted,        // a failure ended the connection without an error item
    RefusedDeadline,       // a handshake, item or login proof did not come in time
    RefusedLimit,          // the address is at its cap of connections or of handshakes
    RefusedMemory,         // the memory for connections not logged in is used up
    // replies and memory
    RefusedOutOfMemory,   // an allocation on the connection's path failed
    RefusedUnsentMemory,  // the server's replies not taken by peers passed their budget
    RefusedSendTimeout,   // its replies were not taken for the send timeout
    kRefusalCount
  };
  // The requests, by kind.
  enum RequestKind : int32_t {
    RequestPing = 0,
    RequestLogin,
    RequestSetLogin,
    RequestGetSettings,
    RequestSetSettings,
    RequestStatus,
    kRequestKindCount
  };

  // "address", "descriptors", "login_required", "error", "aborted", "deadline", "limit",
  // "prelogin_memory", "out_of_memory", "unsent_memory", "send_timeout".
  static const char* refusalName(int32_t cause) noexcept;
  // "ping", "login", "set_login", "get_settings", "set_settings", "status".
  static const char* requestName(int32_t kind) noexcept;

  void refuse(Refusal cause) noexcept { ++refusals[cause]; }
  void served(RequestKind kind) noexcept { ++requests[kind]; }

  uint64_t totalConnections = 0;  // connections accepted and served since the start
  uint64_t failedLogins = 0;      // logins answered with a refusal
  uint64_t requests[kRequestKindCount] = {};
  uint64_t refusals[kRefusalCount] = {};
};
