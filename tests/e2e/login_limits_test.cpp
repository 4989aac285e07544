// End to end: the limits on logins (a connection closed after its failures, answers to one
// address slowed, the right password still accepted after the delay) with short limits from the
// settings; the log lines of logins and account changes; the first-run warning; the one-line,
// rate-limited refusal lines for what a peer sends wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

// A whole login with the given password (the server has no account unless one was set with
// SetAccount): the reply's tag, 10 on success, 11 on failure, 0 when none came. The answer may
// wait for the delay of the address's failures. A given salt is the one the challenge must carry.
int Login(TestClient& client, const std::string& name, const std::string& password,
          const std::string& salt = "", Where where = Where::current()) {
  Challenge c = StartLogin(client, name, where);
  if (!salt.empty() && c.salt != salt) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "the challenge's salt is " << c.salt << ", not " << salt;
  }
  client.Send(Item(21, Proof(AccountHash(name, c.salt, password), c.nonce)));
  ReceivedItem item;
  if (!client.ReadItem(&item, 20000)) return 0;
  return item.tag;
}

int LinesWith(const LarchServer& server, const std::string& text) {
  return server.CountInLog(text);
}

const char kSalt[] = "0123456789abcdef";

class LoginLimits : public ServerTest {};

TEST_F(LoginLimits, FailuresAreLoggedSlowedAndCloseTheConnection) {
  ASSERT_TRUE(server.Start(
      "login_max_failures=3\nlogin_free_failures=2\nlogin_delay_ms=400\nlogin_max_delay_ms=800\n"));
  {
    auto admin = server.Handshaken();
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(Login(*admin, "admin", ""), 10);
    SetAccount(*admin, "admin", kSalt, "secret");
  }
  EXPECT_TRUE(server.WaitForLog("INFO  Login succeeded for user \"admin\" from 127.0.0.1 port "));
  EXPECT_TRUE(server.WaitForLog(
      "WARN Account changed to user \"admin\" by user \"admin\" from 127.0.0.1 port "));

  auto guesser = server.Handshaken();
  ASSERT_NE(guesser, nullptr);
  EXPECT_EQ(Login(*guesser, "admin", "guess1", kSalt), 11);
  EXPECT_EQ(Login(*guesser, "admin", "guess2", kSalt), 11);
  // The third failure of this address waits for its delay, and is the connection's last.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Login(*guesser, "admin", "guess3", kSalt), 11);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_TRUE(guesser->WaitClosed());
  EXPECT_TRUE(server.WaitForLog("; connection closed after 3 failures"));
  EXPECT_EQ(LinesWith(server, "WARN Login failed for user \"admin\" from 127.0.0.1 port "), 3);

  // Another connection from the same address is slowed too, while others are served at once;
  // the right password is still accepted after the delay.
  auto owner = server.Handshaken();
  ASSERT_NE(owner, nullptr);
  Challenge challenge = StartLogin(*owner, "admin");
  ASSERT_EQ(challenge.salt, kSalt);
  start = Clock::now();
  owner->Send(Item(21, Proof(AccountHash("admin", kSalt, "secret"), challenge.nonce)));
  ExpectServing(server);  // the loop is not blocked by the waiting answer
  ExpectItem(*owner, 10, "", 20000);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(750));
  // The pass's log lines are written after its replies: wait for the line, then count.
  EXPECT_TRUE(server.WaitForLog("Login succeeded for user \"admin\"", 10000, 2));
  EXPECT_EQ(LinesWith(server, "Login succeeded for user \"admin\""), 2);
  // A success forgets the address's failures: the next failure is answered at once again.
  EXPECT_EQ(Login(*owner, "admin", "typo", kSalt), 11);
}

// A source whose answer queue is full (login_queue_per_source) has a further proof refused at
// once, unchecked: the failure reply, the line and the close, while the waiting answer still
// waits for its delay (15 s, far beyond the test's waits).
TEST_F(LoginLimits, AFullAnswerQueueRefusesAtOnce) {
  ASSERT_TRUE(
      server.Start("login_queue_per_source=1\nlogin_free_failures=0\nlogin_delay_ms=15000\n"
                   "login_max_delay_ms=20000\n"));
  std::unique_ptr<TestClient> clients[2] = {server.Handshaken(), server.Handshaken()};
  ASSERT_NE(clients[0], nullptr);
  ASSERT_NE(clients[1], nullptr);
  Challenge challenges[2] = {StartLogin(*clients[0], "admin"), StartLogin(*clients[1], "admin")};
  for (int i = 0; i < 2; ++i)
    clients[i]->Send(
        Item(21, Proof(AccountHash("admin", challenges[i].salt, "guess"), challenges[i].nonce)));
  // Whichever proof came second is refused; the first waits.
  EXPECT_TRUE(
      server.WaitForLog("; too many logins waiting from this source, connection closed", 10000));
  EXPECT_EQ(LinesWith(server, "WARN Login failed for user \"admin\" from 127.0.0.1 port "), 1);
  int closed = 0;
  for (auto& client : clients) {
    ReceivedItem item;
    if (client->ReadItem(&item, 3000)) {
      EXPECT_EQ(item.tag, 11);
      EXPECT_TRUE(client->WaitClosed());
      ++closed;
    }
  }
  EXPECT_EQ(closed, 1);
}

TEST_F(LoginLimits, LogLinesShowTheNameSafelyAndNeverTheProof) {
  ASSERT_TRUE(server.Start());
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  const std::string name = "x\" from 10.9.9.9 port 1\r\nWARN";
  EXPECT_EQ(Login(*client, name, "wrong"), 11);
  ASSERT_TRUE(server.WaitForLog("Login failed for user"));
  std::string log = server.Log();
  EXPECT_THAT(log, HasSubstr("WARN Login failed for user \"x\\x22 from 10.9.9.9 port "
                             "1\\x0D\\x0AWARN\" from 127.0.0.1 port "));
  EXPECT_THAT(log, Not(HasSubstr("wrong")));
  EXPECT_THAT(log, Not(HasSubstr("\tat ")));  // no call stack for a failed login
}

class FirstRun : public ServerTest {};

TEST_F(FirstRun, WarningAtStartUntilAnAccountIsSet) {
  ASSERT_TRUE(server.Start());
  const std::string warning = std::string(kNoAccountWarning) +
                              ": until one is, the empty password is accepted only from this "
                              "computer. Set one with \"larch-client set-login NAME\"";
  // Written just after "Server started", in a write of its own.
  EXPECT_TRUE(server.WaitForLog(warning));
  EXPECT_EQ(server.CountInLog(warning), 1);
  {
    auto client = server.Handshaken();  // loopback: the empty password is accepted
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Login(*client, "admin", ""), 10);
    SetAccount(*client, "owner", kSalt, "pw");
  }
  EXPECT_TRUE(server.WaitForLog("Account changed to user \"owner\" by user \"admin\""));
  EXPECT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.CountInLog(warning), 1);  // not again: an account is stored
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Login(*client, "owner", "", kSalt), 11);
  EXPECT_EQ(Login(*client, "owner", "pw", kSalt), 10);
}

class Refusals : public ServerTest {};

TEST_F(Refusals, OneLineWithoutStackAndRateLimitedPerAddress) {
  ASSERT_TRUE(server.Start("refusal_log_burst=3\nrefusal_log_window_seconds=4\n"));
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"bad handshake", Hex("06 00"), "]: Invalid tag"},
      {"unknown request", std::string(Hex(kHandshakeHex)) + Hex("05 00"),
       "]: " + std::string(kUnknownRequest)},
      {"login required", std::string(Hex(kHandshakeHex)) + Item(39),
       "]: " + std::string(kLoginRequired)},
      {"size refused", std::string(Hex(kHandshakeHex)) + Hex("FF 28 01 00 01 00"),
       "]: Item too large: "},
  };
  // The first three lines of the address are written, then the rest is counted.
  int refused = 0;
  Clock::time_point start = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = server.Connect();
      ASSERT_NE(client, nullptr);
      ExpectHandshake(*client);
      client->Send(c.bytes);
      NextItem(*client, 13);
      ExpectEnd(*client);
      ++refused;
    }
  }
  // Within one window unless the machine is very slow: then a new window may have begun.
  bool oneWindow = Clock::now() - start < std::chrono::milliseconds(3900);
  ExpectServing(server);
  std::string log = server.Log();
  int written = server.CountInLog(kClientRefusedWarning);
  if (oneWindow) {
    EXPECT_EQ(written, 3) << log;
  } else {
    EXPECT_LT(written, refused) << log;
  }
  EXPECT_THAT(log, HasSubstr("]: Invalid tag"));
  EXPECT_THAT(log, Not(HasSubstr("\tat ")));  // no call stack
  // After the window the next refusal is written with the count of those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  auto late = server.Connect();
  ASSERT_NE(late, nullptr);
  ExpectHandshake(*late);
  ASSERT_FALSE(::testing::Test::HasFailure());
  late->Send(Hex("06 00"));
  EXPECT_TRUE(late->WaitClosed());
  if (oneWindow) {
    EXPECT_TRUE(
        server.WaitForLog(" (" + std::to_string(refused - 3) + " similar lines suppressed)"))
        << server.Log();
  }
}

}  // namespace
}  // namespace testsupport
