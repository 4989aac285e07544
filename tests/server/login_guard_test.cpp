// LoginGuard: the login decision (first-run protection: the empty password only from loopback
// peers), the delays per source (free failures, doubling, cap, success and time forget), the
// bounded answer queue of a source, the server-wide budget against rotating sources, the full
// table's suspects, and the user name as it appears in log lines. RefusalLog: burst per source
// and kind, window, bound, server-wide budget and its summary. SourceKeyOf: the grouping.
#include "server/login_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
  // The due time of an attempt that must be admitted.
  uint64_t Due(const char* host, uint64_t now) {
    uint64_t due = 0;
    EXPECT_TRUE(guard.admit(host, now, &due)) << host << " at " << now;
    return due;
  }
  LoginGuard::Limits limits;
  LoginGuard guard;
};

TEST_F(LoginGuardDelays, FreeFailuresThenDoublingUpToTheCap) {
  // One attempt at a time, each made when the answer before it has come.
  const uint64_t waits[] = {0, 0, 100, 200, 350, 350};
  uint64_t now = 1000;
  for (uint64_t wait : waits) {
    uint64_t due = Due("192.0.2.7", now);
    EXPECT_EQ(due - now, wait) << "at " << now;
    now = due;
  }
  // Another address of the same /24 is the same source; another /24 is not slowed.
  EXPECT_EQ(Due("192.0.2.200", now) - now, 350u);
  EXPECT_EQ(Due("198.51.100.8", now), now);
}

TEST_F(LoginGuardDelays, SuccessAndTimeForgetTheFailures) {
  uint64_t now = 0;
  for (int i = 0; i < 4; ++i) now = Due("192.0.2.7", now);
  guard.succeeded("192.0.2.7");
  EXPECT_EQ(Due("192.0.2.7", now), now);  // after its own (delayed) answer

  for (int i = 0; i < 4; ++i) now = Due("198.51.100.9", now);
  EXPECT_GT(Due("198.51.100.9", now), now);
  now += 61 * 1000;  // unused for longer than login_forget_seconds
  EXPECT_EQ(Due("198.51.100.9", now), now);
}

// Many proofs of one source at once: at most login_queue_per_source answers wait, none longer than
// login_max_delay_ms; the others are refused at once. When a waiting answer has left, the right
// proof from that source is admitted and answered within the longest delay. Each row binds one of
// the two bounds.
TEST(LoginGuardQueue, WrongProofsCannotPushTheRightOneBackPastTheLongestDelay) {
  const struct {
    uint32_t queue;
    uint32_t maxDelayMs;
    size_t waiting;  // answers that wait after the flood
  } rows[] = {
      {4, 10000, 4},  // 100, 200, 400, 800 ms: the count bound
      {64, 350, 2},   // 100, 200 ms; the next would leave later than 350 ms from now
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue);
    LoginGuard guard;
    LoginGuard::Limits limits;
    limits.freeFailures = 2;
    limits.delayMs = 100;
    limits.maxDelayMs = row.maxDelayMs;
    limits.queuePerSource = row.queue;
    guard.setLimits(limits);
    const uint64_t start = 5000;
    std::vector<uint64_t> waiting;
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
      std::string host = "192.0.2." + std::to_string(1 + i % 3);  // one /24
      uint64_t due = 0;
      if (!guard.admit(host.c_str(), start, &due)) {
        ++refused;
        continue;
      }
      EXPECT_LE(due, start + row.maxDelayMs);
      if (due > start) waiting.push_back(due);
    }
    ASSERT_EQ(waiting.size(), row.waiting);
    EXPECT_EQ(refused, 30 - 2 - static_cast<int>(row.waiting));
    // While they all wait, the right proof too is refused at once (and may be sent again).
    uint64_t due = 0;
    EXPECT_FALSE(guard.admit("192.0.2.9", start + 1, &due));
    // Sent again every 50 ms, the right proof is admitted by the time the last wrong answer has
    // left at the latest, and answered within the longest delay.
    uint64_t now = start + 1;
    bool admitted = false;
    for (; !admitted && now <= waiting.back() + 50; now += admitted ? 0 : 50)
      admitted = guard.admit("192.0.2.9", now, &due);
    ASSERT_TRUE(admitted);
    EXPECT_LE(due - now, row.maxDelayMs);
  }
}

// Guessing over many sources, 500 proofs a second, each from a source of its own: past
// login_failures_per_second the answers are spaced out server-wide, so that about that many are
// judged per second however many sources take part; the machine itself and a source that has
// logged in are spared, and one summary line per interval says what happens.
TEST(LoginGuardBudget, RotationOverManySourcesHitsTheServerWideBudget) {
  LoginGuard guard;
  LoginGuard::Limits limits;
  limits.failuresPerSecond = 20;
  guard.setLimits(limits);
  uint64_t due = 0;
  ASSERT_TRUE(guard.admit("203.0.113.5", 0, &due));
  guard.succeeded("203.0.113.5");  // logged in before the attack: trusted

  const uint64_t start = 1000, seconds = 10, end = start + seconds * 1000;
  uint64_t admitted = 0, refused = 0, judgedDuringFlood = 0, lastDue = 0;
  std::vector<std::string> summaries;
  for (uint64_t i = 0; i < seconds * 500; ++i) {
    uint64_t now = start + i * 2;
    std::string host = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    if (guard.admit(host.c_str(), now, &due)) {
      ++admitted;
      EXPECT_LE(due - now, limits.maxDelayMs);
      if (due < end) ++judgedDuringFlood;
      if (due > lastDue) lastDue = due;
    } else {
      ++refused;
    }
    std::string line = guard.summaryLine(now);
    if (!line.empty()) summaries.push_back(line);
    if (i == seconds * 250) {  // in the middle of it
      ASSERT_TRUE(guard.underPressure());
      uint64_t mine = 0;
      EXPECT_TRUE(guard.admit("127.0.0.1", now, &mine));
      EXPECT_EQ(mine, now);
      EXPECT_TRUE(guard.admit("203.0.113.6", now, &mine));  // the trusted source
      EXPECT_EQ(mine, now);
    }
  }
  // Without the budget every one of the 5,000 would be judged at once. With it, about 20 a
  // second: those of the first second before the spacing starts, then one every 50 ms (answers
  // may be due up to login_max_delay_ms after the flood, at the same rate).
  const uint64_t budget = limits.failuresPerSecond;
  EXPECT_LE(judgedDuringFlood, (seconds + 1) * budget);
  EXPECT_GE(judgedDuringFlood, seconds * budget / 2);
  EXPECT_LE(admitted, (seconds + limits.maxDelayMs / 1000 + 1) * budget);
  EXPECT_EQ(admitted + refused, seconds * 500);
  // One line when it starts, then one per interval.
  ASSERT_GE(summaries.size(), 1u);
  EXPECT_LE(summaries.size(), seconds * 1000 / LoginGuard::kSummaryMs + 1);
  EXPECT_THAT(summaries.front(), ::testing::HasSubstr("Login failures over 20 per second from "));
  EXPECT_THAT(summaries.front(), ::testing::HasSubstr(" sources: answers delayed"));
  // The flood is over: the spacing ends (a new source in the full table still starts as a
  // suspect), the last interval is summed up once, then nothing.
  uint64_t after = lastDue + 3000;
  EXPECT_TRUE(guard.admit("10.200.0.1", after, &due));
  EXPECT_FALSE(guard.underPressure());
  EXPECT_EQ(due, after + limits.delayMs);
  EXPECT_THAT(guard.summaryLine(after + LoginGuard::kSummaryMs),
              ::testing::HasSubstr("Login failures over 20 per second"));
  EXPECT_EQ(guard.summaryLine(after + 3 * LoginGuard::kSummaryMs), "");
}

// A full table forgets nothing silently: a source that takes the place of one still remembered
// starts with the delay; a source that finds room, or replaces one long unused, starts clean.
TEST_F(LoginGuardDelays, ANewSourceInAFullTableIsASuspect) {
  limits.maxAddresses = 3;
  guard.setLimits(limits);
  for (int i = 0; i < 5; ++i) Due("192.0.2.1", i * 1000);  // slowed from now on
  EXPECT_EQ(Due("198.51.100.1", 5000), 5000u);             // room: clean
  EXPECT_EQ(Due("198.51.101.1", 5000), 5000u);
  for (int i = 0; i < 200; ++i) {
    std::string host = "10.0." + std::to_string(i) + ".1";
    uint64_t now = 6000 + i * 1000;
    EXPECT_EQ(Due(host.c_str(), now), now + limits.delayMs) << host;
    ASSERT_LE(guard.addressCount(), 3u);
  }
  // The slowed source was pushed out and comes back a suspect, not clean.
  EXPECT_EQ(Due("192.0.2.1", 206000), 206000u + limits.delayMs);
  // Once the others are forgotten (login_forget_seconds), a new source finds room: clean.
  uint64_t later = 206000 + 61 * 1000;
  EXPECT_EQ(Due("10.1.0.1", later), later);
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
  // Another address of the /24 shares the burst; another /24 has one of its own, and so has
  // another kind of line.
  EXPECT_FALSE(log.refuse("192.0.2.8:1000", "Unknown request", 100));
  EXPECT_TRUE(log.refuse("198.51.100.8:1000", "Unknown request", 100));
  uint64_t suppressed = 0;
  EXPECT_TRUE(log.allow("192.0.2.7:1000", PeerLine::Disconnect, 100, &suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(log.refuse("192.0.2.7:1001", "Unknown request", 100 + 9999));
  // The window is over: the next line of the kind says how many were left out.
  EXPECT_TRUE(log.allow("192.0.2.7:1002", PeerLine::Refusal, 100 + 10000, &suppressed));
  EXPECT_EQ(suppressed, 9u);
  StringBuilder line;
  RefusalLog::appendSuppressed(line, suppressed);
  EXPECT_STREQ(line.CStr(), " (9 similar lines suppressed)");
}

// Lines from many sources, each within its own burst: at most peer_log_lines_per_second are
// written each second; the rest are counted by kind and summed up in one line.
TEST(RefusalLogTest, ServerWideBudgetPerSecondWithOneSummary) {
  RefusalLog log;
  RefusalLog::Limits limits;
  limits.peerLinesPerSecond = 50;
  log.setLimits(limits);
  const PeerLine kinds[] = {PeerLine::Disconnect, PeerLine::Refusal, PeerLine::FailedLogin};
  uint64_t written = 0, suppressed = 0;
  for (uint64_t i = 0; i < 3000; ++i) {  // 3 s: 1,000 lines a second, a new source each
    std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:9";
    if (log.allow(address.c_str(), kinds[i % 3], i, &suppressed)) ++written;
    EXPECT_EQ(suppressed, 0u);
  }
  EXPECT_EQ(written, 3u * 50);
  EXPECT_EQ(log.summaryLine(10049), "");         // not before the interval has gone by
  std::string summary = log.summaryLine(10050);  // 10 s after the first left out
  EXPECT_EQ(summary,
            "Lines caused by peers over 50 per second: 2850 similar lines suppressed in the last "
            "10 s (950 failed logins, 950 disconnects, 950 refusals)");
  EXPECT_EQ(log.summaryLine(30000), "");  // once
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
