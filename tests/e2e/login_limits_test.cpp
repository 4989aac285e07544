// End to end: the limits on logins (a connection closed after its failures, answers to one
// address slowed, the right password still accepted after the delay) with short limits from the
// settings; the log lines of logins and account changes; the first-run warning; the one-line,
// rate-limited refusal lines for what a peer sends wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/protocol_steps.h"
#include "support/server_fixture.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A whole login with the given password (the server has no account unless one was set with
// SetAccount): the reply's tag, 10 on success, 11 on failure, 0 when none came.
int Login(TestClient& client, const std::string& name, const std::string& password,
          const std::string& salt = "") {
  client.Send(Item(64, name));
  std::string challenge = client.Read(71);
  if (challenge.size() != 71) return 0;
  std::string challengeSalt = challenge.substr(8, 16), nonce = challenge.substr(26, 16);
  if (!salt.empty()) {
    EXPECT_EQ(challengeSalt, salt);
  }
  client.Send(Item(21, Sha256(Sha256(name + ":" + challengeSalt + ":" + password) + ":" + nonce)));
  ReceivedItem item;
  if (!client.ReadItem(&item, 20000)) return 0;
  return item.tag;
}

void SetAccount(TestClient& client, const std::string& name, const std::string& salt,
                const std::string& password) {
  client.Send(Item(65) + Item(20, name) + Item(21, Sha256(name + ":" + salt + ":" + password)) +
              Item(22, salt) + Item(9));
  EXPECT_EQ(client.Read(2), Hex("09 00"));
}

int LinesWith(const LarchServer& server, const std::string& text) {
  return server.CountInLog(text);
}

const char kSalt[] = "0123456789abcdef";

TEST(LoginLimits, FailuresAreLoggedSlowedAndCloseTheConnection) {
  LarchServer server;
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
  owner->Send(Item(64, "admin"));
  std::string challenge = owner->Read(71);
  ASSERT_EQ(challenge.size(), 71u);
  start = Clock::now();
  owner->Send(Item(21, Sha256(Sha256(std::string("admin:") + kSalt + ":secret") + ":" +
                              challenge.substr(26, 16))));
  ExpectServing(server);  // the loop is not blocked by the waiting answer
  ReceivedItem answer;
  ASSERT_TRUE(owner->ReadItem(&answer, 20000));
  EXPECT_EQ(answer.tag, 10);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(750));
  // The pass's log lines are written after its replies: wait for the line, then count.
  EXPECT_TRUE(server.WaitForLog("Login succeeded for user \"admin\"", 10000, 2));
  EXPECT_EQ(LinesWith(server, "Login succeeded for user \"admin\""), 2);
  // A success forgets the address's failures: the next failure is answered at once again.
  EXPECT_EQ(Login(*owner, "admin", "typo", kSalt), 11);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(LoginLimits, LogLinesShowTheNameSafelyAndNeverTheProof) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  const std::string name = "x\" from 10.9.9.9 port 1\r\nWARN";
  EXPECT_EQ(Login(*client, name, "wrong"), 11);
  ASSERT_TRUE(server.WaitForLog("Login failed for user"));
  std::string log = server.Log();
  EXPECT_NE(log.find("WARN Login failed for user \"x\\x22 from 10.9.9.9 port 1\\x0D\\x0AWARN\" "
                     "from 127.0.0.1 port "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("\tat "), std::string::npos);  // no call stack for a failed login
  EXPECT_EQ(server.Stop(), 0);
}

TEST(FirstRun, WarningAtStartUntilAnAccountIsSet) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  const std::string warning =
      "WARN No administrator account is set: until one is, the empty password is accepted only "
      "from this computer. Set one with \"larch-client set-login NAME\"";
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
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Refusals, OneLineWithoutStackAndRateLimitedPerAddress) {
  LarchServer server;
  ASSERT_TRUE(server.Start("refusal_log_burst=3\nrefusal_log_window_seconds=4\n"));
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"bad handshake", Hex("06 00"), "]: Invalid tag"},
      {"unknown request", std::string(Hex(kHandshakeHex)) + Hex("05 00"), "]: Unknown request"},
      {"login required", std::string(Hex(kHandshakeHex)) + Item(39), "]: Login required"},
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
      ASSERT_EQ(client->Read(14), Hex(kHandshakeHex));
      client->Send(c.bytes);
      ReceivedItem item;
      ASSERT_TRUE(client->ReadItem(&item));
      EXPECT_EQ(item.tag, 13);
      EXPECT_TRUE(client->WaitClosed());
      ++refused;
    }
  }
  // Within one window unless the machine is very slow: then a new window may have begun.
  bool oneWindow = Clock::now() - start < std::chrono::milliseconds(3900);
  ExpectServing(server);
  std::string log = server.Log();
  int written = server.CountInLog("WARN Client [127.0.0.1:");
  if (oneWindow) {
    EXPECT_EQ(written, 3) << log;
  } else {
    EXPECT_LT(written, refused) << log;
  }
  EXPECT_NE(log.find("]: Invalid tag"), std::string::npos) << log;
  EXPECT_EQ(log.find("\tat "), std::string::npos) << log;  // no call stack
  // After the window the next refusal is written with the count of those left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  auto late = server.Connect();
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(late->Read(14), Hex(kHandshakeHex));
  late->Send(Hex("06 00"));
  EXPECT_TRUE(late->WaitClosed());
  if (oneWindow) {
    EXPECT_TRUE(
        server.WaitForLog(" (" + std::to_string(refused - 3) + " similar lines suppressed)"))
        << server.Log();
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
