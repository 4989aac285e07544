/*
 * Turns the plain-port policy into decisions and texts. One table links each policy to its setting
 * word and serves both parsing and naming, while the login decision and the log texts branch on
 * the policy directly. A new policy therefore needs a row as well as a look at each of those
 * branches.
 */
#include "server/admin_access.h"

#include <cstddef>

namespace {

struct Row {
  const char* name;
  PlainAdmin policy;
};
// The words must be in lower case, because SameWord lowers only the value it is given.
const Row kPolicies[] = {
    {"any", PlainAdmin::kAny},
    {"loopback", PlainAdmin::kLoopback},
    {"none", PlainAdmin::kNone},
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Stops at the first difference, so a short value is not read past its zero: "no" fails against
// "none" at index 2. "anyone" matches all of "any" but fails the end check.
bool SameWord(const char* value, const char* word) {
  size_t i = 0;
  for (; word[i] != 0; ++i)
    if (Lower(value[i]) != word[i]) return false;
  return value[i] == 0;
}

}  // namespace

bool AdminAccess::parse(const char* value, PlainAdmin* policy) {
  for (const Row& row : kPolicies) {
    if (SameWord(value, row.name)) {
      *policy = row.policy;
      return true;
    }
  }
  // *policy keeps its earlier value here.
  return false;
}

const char* AdminAccess::name(PlainAdmin policy) {
  for (const Row& row : kPolicies)
    if (row.policy == policy) return row.name;
  return "any";
}

bool AdminAccess::allows(PlainAdmin policy, bool overTls, bool loopbackPeer) {
  if (overTls) return true;
  switch (policy) {
    case PlainAdmin::kAny:
      return true;
    case PlainAdmin::kLoopback:
      return loopbackPeer;
    case PlainAdmin::kNone:
      return false;
  }
  // A value outside the enumeration is refused.
  return false;
}

// Meant for a policy that allows() has refused; whatever is not kLoopback gets the "none" text.
const char* AdminAccess::refusalReason(PlainAdmin policy) {
  if (policy == PlainAdmin::kLoopback)
    return "administration is allowed over TLS only, or from this computer (plain_admin=loopback)";
  return "administration is allowed over TLS only (plain_admin=none)";
}

const char* AdminAccess::startWarning(PlainAdmin policy, bool tlsOn) {
  if (tlsOn) return nullptr;
  if (policy == PlainAdmin::kAny)
    return "Credentials cross the network in the clear: administrators may log in on the plain "
           "port from any address and TLS is off (plain_admin=any)";
  if (policy == PlainAdmin::kNone)
    return "No administrator can log in: TLS is off and plain_admin=none refuses every login on "
           "the plain port";
  return nullptr;
}
