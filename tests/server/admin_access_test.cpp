/*
 * Checks the administrator login rules as tables of cases: who is let in for a policy, a transport
 * and a peer address, how a policy is read from text, and which warning a policy brings at start.
 * Each test walks its rows through the static functions of AdminAccess, with no server running and
 * no state shared between tests. SCOPED_TRACE puts the row's values into a failure message, since
 * the rows share the same check lines.
 */
#include "server/admin_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Ten of the twelve combinations are listed; the two left out are kAny and kLoopback with both TLS
// and a loopback peer. The peer's address changes the answer only for kLoopback without TLS.
TEST(AdminAccess, WhereAnAdministratorMayLogIn) {
  const struct {
    PlainAdmin policy;
    bool overTls;
    bool loopbackPeer;
    bool allowed;
  } rows[] = {
      // policy                overTls loopback allowed
      {PlainAdmin::kAny, false, false, true},       {PlainAdmin::kAny, false, true, true},
      {PlainAdmin::kAny, true, false, true},        {PlainAdmin::kLoopback, false, true, true},
      {PlainAdmin::kLoopback, false, false, false},  // another computer on the plain port
      {PlainAdmin::kLoopback, true, false, true},    // another computer over TLS
      {PlainAdmin::kNone, false, true, false},       // not even from this computer
      {PlainAdmin::kNone, false, false, false},     {PlainAdmin::kNone, true, false, true},
      {PlainAdmin::kNone, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << AdminAccess::name(row.policy) << " tls=" << row.overTls
                                    << " loopback=" << row.loopbackPeer);
    EXPECT_EQ(AdminAccess::allows(row.policy, row.overTls, row.loopbackPeer), row.allowed);
  }
}

TEST(AdminAccess, ValuesOfPlainAdmin) {
  const struct {
    const char* value;
    bool taken;
    PlainAdmin policy;  // when taken
  } rows[] = {
      {"any", true, PlainAdmin::kAny},        {"loopback", true, PlainAdmin::kLoopback},
      {"none", true, PlainAdmin::kNone},      {"LoopBack", true, PlainAdmin::kLoopback},
      {"NONE", true, PlainAdmin::kNone},      {"", false, PlainAdmin::kAny},
      {"no", false, PlainAdmin::kAny},        {"nonexistent", false, PlainAdmin::kAny},
      {"loopback2", false, PlainAdmin::kAny}, {"local", false, PlainAdmin::kAny},
      {"0", false, PlainAdmin::kAny},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // A value that is not taken leaves what was there.
    PlainAdmin policy = PlainAdmin::kLoopback;
    EXPECT_EQ(AdminAccess::parse(row.value, &policy), row.taken);
    // In the rows that expect kLoopback the starting value equals the result, so this check cannot
    // tell whether parse wrote anything; the round trip below covers that.
    EXPECT_EQ(policy, row.taken ? row.policy : PlainAdmin::kLoopback);
  }
  // The name a policy is shown by reads back as that policy.
  for (PlainAdmin each : {PlainAdmin::kAny, PlainAdmin::kLoopback, PlainAdmin::kNone}) {
    // Starts from a policy other than the expected one, so a parse that returned true without
    // writing would fail.
    PlainAdmin read = each == PlainAdmin::kAny ? PlainAdmin::kNone : PlainAdmin::kAny;
    EXPECT_TRUE(AdminAccess::parse(AdminAccess::name(each), &read));
    EXPECT_EQ(read, each);
  }
}

// All six pairs of policy and TLS are covered; only kAny and kNone without TLS warn.
TEST(AdminAccess, WarningsAtStart) {
  const struct {
    PlainAdmin policy;
    bool tlsOn;
    const char* warning;  // a part of it, or null for none
  } rows[] = {
      {PlainAdmin::kAny, false, "Credentials cross the network in the clear"},
      {PlainAdmin::kAny, true, nullptr},
      {PlainAdmin::kLoopback, false, nullptr},
      {PlainAdmin::kLoopback, true, nullptr},
      {PlainAdmin::kNone, false, "No administrator can log in"},
      {PlainAdmin::kNone, true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << AdminAccess::name(row.policy) << " tls=" << row.tlsOn);
    const char* warning = AdminAccess::startWarning(row.policy, row.tlsOn);
    if (row.warning == nullptr) {
      EXPECT_EQ(warning, nullptr);
    } else {
      // ASSERT rather than EXPECT, so that a null warning ends the test before the substring
      // search.
      ASSERT_NE(warning, nullptr);
      EXPECT_THAT(warning, testing::HasSubstr(row.warning));
    }
  }
}

}  // namespace
