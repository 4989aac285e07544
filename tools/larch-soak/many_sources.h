// The attacks of many hosts at once: each connection of an attack comes from the next of many
// source addresses (127.1.x.y; on Linux every 127.0.0.0/8 address is this machine's), so that
// limits kept per address or per /24 are dodged. While one runs, a polite client on 127.0.0.1
// pings every 10 ms and an administrator on 127.0.0.1 logs in every 2 s; the server's resident
// memory and open descriptors are sampled. Used by larch-soak's main thread; each attack runs its
// connections on a libuv loop of its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SourceAttackOptions {
  uint16_t port = 0;
  int64_t pid = 0;
  int seconds = 20;      // per attack
  std::string password;  // the administrator's (empty: the first-run login)
};

struct SourceAttackResult {
  std::string name;
  std::vector<double> pingMs;  // the polite client's round trips
  uint64_t politeFailures = 0;
  uint64_t adminLogins = 0;  // tried
  uint64_t adminFailures = 0;
  double adminLoginMaxMs = 0;
  uint64_t connections = 0;      // the attack's connections the server took (its handshake came)
  uint64_t guessesAnswered = 0;  // failure replies to wrong proofs (judged, or refused unchecked)
  double seconds = 0;            // how long the attack ran
  uint64_t peakRssKiB = 0;
  uint64_t peakDescriptors = 0;
};

// Every attack in turn: slow readers, pre-login holders, rotating guessers, a reset flood and bad
// first items, each from many sources.
std::vector<SourceAttackResult> RunSourceAttacks(const SourceAttackOptions& options);
// One line per attack; true when the polite client and the administrator were always served.
bool ReportSourceAttacks(const std::vector<SourceAttackResult>& results);
