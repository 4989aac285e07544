// AdminAccess: where an administrator may log in. The policy of the plain port ("plain_admin" in
// section "common"): from any address, from this computer only, or not at all; a login over TLS is
// never restricted by it. Plain values and pure functions, used on the loop thread and by the
// settings parser.
#pragma once

#include <cstdint>

enum class PlainAdmin : uint8_t {
  kAny,       // "any": a login on the plain port is judged by its password only
  kLoopback,  // "loopback": on the plain port only from this computer
  kNone,      // "none": never on the plain port
};

struct AdminAccess {
  // The policy a value of "plain_admin" names ("any", "loopback", "none", in any letter case);
  // false for any other text.
  static bool parse(const char* value, PlainAdmin* policy);
  // "any", "loopback" or "none".
  static const char* name(PlainAdmin policy);
  // Whether an administrator's login may be accepted on a connection that is (or is not) over TLS
  // from a peer that is (or is not) on this computer. The password is judged apart.
  static bool allows(PlainAdmin policy, bool overTls, bool loopbackPeer);
  // Why a login on the plain port was refused under the policy, for its log line:
  // "administration is allowed over TLS only (plain_admin=none)", and for "loopback" the same with
  // ", or from this computer" before the parenthesis.
  static const char* refusalReason(PlainAdmin policy);
  // The Warn line the server logs at start about the policy, or null: with TLS off, under "any"
  // credentials cross the network in the clear, and under "none" no administrator can log in.
  static const char* startWarning(PlainAdmin policy, bool tlsOn);
};
