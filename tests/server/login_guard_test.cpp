// LoginGuard: the login decision (first-run protection: the empty password only from loopback
// peers), the delays per address (free failures, doubling, cap, answers of one address one after
// the other, success and time forget), the bound on the table of addresses, the settings keys,
// and the user name as it appears in log lines. RefusalLog: burst per address, window, bound.
#include "server/login_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "server/refusal_log.h"

namespace {

void Sha(const std::string& data, uint8_t out[32]) {
  const platform::DigestPart part{data.data(), data.size()};
  ASSERT_TRUE(platform::Sha256(&part, 1, out));
}

struct Login {
  CountedString name;
  uint8_t salt[16];
  uint8_t nonce[16];
  uint8_t proof[32];
};

// A login of name with password; the account hash from the challenge salt, as a client makes it.
Login MakeLogin(const std::string& name, const std::string& password,
                const uint8_t* storedSalt = nullptr) {
  Login login;
  login.name = CountedString(name.c_str());
  std::memcpy(login.salt,
              storedSalt ? storedSalt : reinterpret_cast<const uint8_t*>("0123456789ABCDEF"), 16);
  std::memcpy(login.nonce, "FEDCBA9876543210", 16);
  uint8_t hash[32];
  Sha(name + ":" + std::string(reinterpret_cast<char*>(login.salt), 16) + ":" + password, hash);
  Sha(std::string(reinterpret_cast<char*>(hash), 32) + ":" +
          std::string(reinterpret_cast<char*>(login.nonce), 16),
      login.proof);
  return login;
}

LoginGuard::Verdict Judge(const AdminAccount& account, const char* host, const Login& login,
                          PlainAdmin plainAdmin = PlainAdmin::kAny, bool overTls = false) {
  return LoginGuard::judge(account, plainAdmin, {host, overTls}, login.name, login.proof,
                           login.salt, login.nonce);
}

TEST(LoginGuardJudge, WithoutAccountTheEmptyPasswordOnlyFromLoopback) {
  AdminAccount none;
  Login empty = MakeLogin("anyone", "");
  Login wrong = MakeLogin("anyone", "guess");
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.200.3.4", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"192.0.2.7", false}, {"10.0.0.1", false},   {"128.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"::2", false},       {"fe80::1", false},    {"???", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LoginGuard::isLoopback(c.host), c.loopback);
    EXPECT_EQ(Judge(none, c.host, empty),
              c.loopback ? LoginGuard::kAccepted : LoginGuard::kRemoteWithoutAccount);
    EXPECT_EQ(Judge(none, c.host, wrong), LoginGuard::kRefused);
  }
}

TEST(LoginGuardJudge, StoredAccountIsCheckedTheSameFromEveryAddress) {
  AdminAccount account;
  account.name = CountedString("admin");
  std::memcpy(account.salt, "SALTSALTSALTSALT", 16);
  Login right = MakeLogin("admin", "secret", account.salt);
  uint8_t hash[32];
  Sha("admin:SALTSALTSALTSALT:secret", hash);
  std::memcpy(account.hash, hash, 32);
  for (const char* host : {"127.0.0.1", "192.0.2.7"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Judge(account, host, right), LoginGuard::kAccepted);
    EXPECT_EQ(Judge(account, host, MakeLogin("admin", "", account.salt)), LoginGuard::kRefused);
    EXPECT_EQ(Judge(account, host, MakeLogin("Admin", "secret", account.salt)),
              LoginGuard::kRefused);
  }
}

TEST(LoginGuardJudge, PlainAdminIsJudgedBeforeThePassword) {
  AdminAccount account;
  account.name = CountedString("admin");
  std::memcpy(account.salt, "SALTSALTSALTSALT", 16);
  Sha("admin:SALTSALTSALTSALT:secret", account.hash);
  Login right = MakeLogin("admin", "secret", account.salt);
  Login wrong = MakeLogin("admin", "guess", account.salt);
  AdminAccount none;
  Login empty = MakeLogin("anyone", "");
  const auto kNo = LoginGuard::kPlainNotAllowed;
  const struct {
    PlainAdmin policy;
    const char* host;
    bool overTls;
    LoginGuard::Verdict right, wrong, firstRun;  // the account's password, a guess, no account
  } rows[] = {
      {PlainAdmin::kLoopback, "127.0.0.1", false, LoginGuard::kAccepted, LoginGuard::kRefused,
       LoginGuard::kAccepted},
      // A refused port answers alike for the right password and a guess.
      {PlainAdmin::kLoopback, "192.0.2.7", false, kNo, kNo, kNo},
      {PlainAdmin::kLoopback, "192.0.2.7", true, LoginGuard::kAccepted, LoginGuard::kRefused,
       LoginGuard::kRemoteWithoutAccount},
      {PlainAdmin::kNone, "127.0.0.1", false, kNo, kNo, kNo},
      {PlainAdmin::kNone, "::1", false, kNo, kNo, kNo},
      {PlainAdmin::kNone, "127.0.0.1", true, LoginGuard::kAccepted, LoginGuard::kRefused,
       LoginGuard::kAccepted},
      {PlainAdmin::kAny, "192.0.2.7", false, LoginGuard::kAccepted, LoginGuard::kRefused,
       LoginGuard::kRemoteWithoutAccount},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << AdminAccess::name(row.policy) << " " << row.host << " tls=" << row.overTls);
    EXPECT_EQ(Judge(account, row.host, right, row.policy, row.overTls), row.right);
    EXPECT_EQ(Judge(account, row.host, wrong, row.policy, row.overTls), row.wrong);
    EXPECT_EQ(Judge(none, row.host, empty, row.policy, row.overTls), row.firstRun);
  }
}

class LoginGuardDelays : public ::testing::Test {
 protected:
  void SetUp() override {
    limits.freeFailures = 2;
    limits.delayMs = 100;
    limits.maxDelayMs = 350;
    limits.forgetSeconds = 60;
    guard.setLimits(limits);
  }
  LoginGuard::Limits limits;
  LoginGuard guard;
};

TEST_F(LoginGuardDelays, FreeFailuresThenDoublingUpToTheCap) {
  // One attempt at a time, each made when the answer before it has come.
  const uint64_t waits[] = {0, 0, 100, 200, 350, 350};
  uint64_t now = 1000;
  for (uint64_t wait : waits) {
    uint64_t due = guard.answerDue("192.0.2.7", now);
    EXPECT_EQ(due - now, wait) << "at " << now;
    now = due;
  }
  // Another address is not slowed by the first one's failures.
  EXPECT_EQ(guard.answerDue("192.0.2.8", now), now);
}

TEST_F(LoginGuardDelays, ManyConnectionsOfOneAddressAreAnsweredOneAfterTheOther) {
  // Twenty proofs at the same moment: the answers leave no faster than the delays allow.
  uint64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    uint64_t due = guard.answerDue("192.0.2.7", 5000);
    EXPECT_GE(due, last);
    last = due;
  }
  EXPECT_EQ(last, 5000u + 100 + 200 + 350 * 16);
}

TEST_F(LoginGuardDelays, SuccessAndTimeForgetTheFailures) {
  uint64_t now = 0;
  for (int i = 0; i < 4; ++i) now = guard.answerDue("192.0.2.7", now);
  guard.succeeded("192.0.2.7");
  EXPECT_EQ(guard.answerDue("192.0.2.7", now), now);  // after its own (delayed) answer

  for (int i = 0; i < 4; ++i) now = guard.answerDue("192.0.2.9", now);
  EXPECT_GT(guard.answerDue("192.0.2.9", now), now);
  now += 61 * 1000;  // unused for longer than login_forget_seconds
  EXPECT_EQ(guard.answerDue("192.0.2.9", now), now);
}

TEST_F(LoginGuardDelays, TheTableOfAddressesIsBounded) {
  limits.maxAddresses = 3;
  guard.setLimits(limits);
  for (int i = 0; i < 5; ++i) guard.answerDue("192.0.2.1", 0);  // slowed from now on
  for (int i = 0; i < 1000; ++i) {
    std::string host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    guard.answerDue(host.c_str(), 10);
    ASSERT_LE(guard.addressCount(), 3u);
  }
  // The address unused for longest made room: it starts afresh.
  EXPECT_EQ(guard.answerDue("192.0.2.1", 20), 20u);
}

TEST(LoginGuardLines, UserNameCannotEndItsQuotesOrStartALine) {
  const struct {
    std::string name;
    const char* shown;
  } cases[] = {
      {"admin", "user \"admin\""},
      {"a\"b", "user \"a\\x22b\""},
      {"x\" from 10.1.1.1 port 1", "user \"x\\x22 from 10.1.1.1 port 1\""},
      {"a\\b", "user \"a\\x5Cb\""},
      {"l1\r\nl2\t", "user \"l1\\x0D\\x0Al2\\x09\""},
      {std::string(70, 'n'), nullptr},
  };
  for (const auto& c : cases) {
    StringBuilder text;
    LoginGuard::appendUser(text,
                           CountedString(c.name.c_str(), static_cast<int32_t>(c.name.size())));
    if (c.shown)
      EXPECT_STREQ(text.CStr(), c.shown);
    else
      EXPECT_EQ(std::string(text.CStr()), "user \"" + std::string(64, 'n') + "...\"");
  }
  StringBuilder from;
  LoginGuard::appendFrom(from, "192.0.2.7:40123");
  LoginGuard::appendFrom(from, "::1:5");
  EXPECT_STREQ(from.CStr(), " from 192.0.2.7 port 40123 from ::1 port 5");
  EXPECT_EQ(LoginGuard::hostOf("::ffff:10.0.0.1:80"), "::ffff:10.0.0.1");
}

TEST(RefusalLogTest, BurstPerAddressThenSuppressedUntilTheWindowEnds) {
  RefusalLog log;
  RefusalLog::Limits limits;
  limits.burst = 3;
  limits.windowSeconds = 10;
  log.setLimits(limits);
  int written = 0;
  for (int i = 0; i < 10; ++i)
    written += log.refuse("192.0.2.7:1000", "Unknown request", 100) ? 1 : 0;
  EXPECT_EQ(written, 3);
  // Another address has a burst of its own.
  EXPECT_TRUE(log.refuse("192.0.2.8:1000", "Unknown request", 100));
  EXPECT_FALSE(log.refuse("192.0.2.7:1001", "Unknown request", 100 + 9999));
  EXPECT_TRUE(log.refuse("192.0.2.7:1002", "Unknown request", 100 + 10000));
}

TEST(RefusalLogTest, TheTableOfAddressesIsBounded) {
  RefusalLog log;
  RefusalLog::Limits limits;
  limits.maxAddresses = 8;
  limits.burst = 0;  // nothing written: only counted
  log.setLimits(limits);
  for (int i = 0; i < 500; ++i) {
    std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
    EXPECT_FALSE(log.refuse(address.c_str(), "Unknown request", 0));
    ASSERT_LE(log.addressCount(), 8u);
  }
}

}  // namespace
