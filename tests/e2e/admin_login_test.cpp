// End to end: where an administrator may log in (plain_admin on the plain port: the refusal looks
// like a wrong password to the peer, one Warn line says why; the warnings at start), and the
// account written offline with "larchd --set-login" (a login with it afterwards, a running server
// taking it on SIGHUP, what it refuses to write).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/file_access.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kNobodyWarning[] = "WARN No administrator can log in";
const char kTlsOnly[] = "administration is allowed over TLS only";

std::string HexOf32(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// The fail2ban filter of the README, for a login refused from 127.0.0.1.
bool WatcherSeesAFailedLogin(const std::string& log) {
  static const std::regex kFilter(
      "WARN Login failed for user \"[^\"]*\" from 127\\.0\\.0\\.1 port \\d+");
  return std::regex_search(log, kFilter);
}

// ---- plain_admin ----

// Each policy with a login on the plain port from this computer (tests have loopback only; the
// other computers' side is in the unit tests' table): the reply, the log line, the start warnings.
TEST(PlainAdmin, EachPolicyOnThePlainPortFromThisComputer) {
  const struct {
    const char* line;
    bool accepted;
    int clearWarnings, nobodyWarnings;
    const char* reason;  // in the failed login's line
  } rows[] = {
      {"", true, 1, 0, nullptr},  // the default: any
      {"plain_admin=any", true, 1, 0, nullptr},
      {"plain_admin=loopback", true, 0, 0, nullptr},
      {"plain_admin=none", false, 0, 1,
       "; administration is allowed over TLS only (plain_admin=none)"},
      {"plain_admin=remote", true, 1, 0, nullptr},  // an invalid value: ignored, the default stays
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    LarchServer server;
    ASSERT_TRUE(server.Start(std::string(row.line) + "\n"));
    auto client = server.Handshaken();
    ASSERT_NE(client, nullptr);
    // No account: the empty password is the right one from this computer.
    ReceivedItem reply = LogInAs(*client, "admin", "");
    if (row.accepted) {
      EXPECT_EQ(reply.tag, 10);
    } else {
      // The very reply of a wrong password: the peer learns nothing.
      EXPECT_EQ(reply.tag, 11);
      EXPECT_EQ(reply.value, Ansi(kLoginFailed));
      ASSERT_TRUE(server.WaitForLog(row.reason));
      EXPECT_EQ(server.CountInLog(
                    std::string("WARN Login failed for user \"admin\" from 127.0.0.1 port ")),
                1);
      EXPECT_TRUE(WatcherSeesAFailedLogin(server.Log()));
      // A refused login is no session: an administrator's request still needs a login.
      client->Send(Item(39));
      ExpectErrorAndClose(*client, kLoginRequired);
    }
    EXPECT_EQ(server.CountInLog(kClearTextWarning), row.clearWarnings) << server.Log();
    EXPECT_EQ(server.CountInLog(kNobodyWarning), row.nobodyWarnings) << server.Log();
    if (std::string(row.line) == "plain_admin=remote") {
      EXPECT_EQ(server.CountInLog("line 3: invalid value, ignored: plain_admin=remote"), 1);
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A settings change swaps the policy in for the next login; the refusal answers a right and a
// wrong password alike, and its challenge does not carry the account's salt.
TEST(PlainAdmin, AChangeAppliesToTheNextLogin) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  auto admin = server.Handshaken();
  ASSERT_NE(admin, nullptr);
  LogIn(*admin);
  SetAccount(*admin, "admin", "0123456789abcdef", "secret");
  SettingsReply current = GetSettings(*admin);
  EXPECT_NE(SetSettings(*admin, current.text + "plain_admin=none\n", current.version), 0u);

  for (const char* password : {"secret", "guess"}) {
    SCOPED_TRACE(password);
    auto client = server.Handshaken();
    ASSERT_NE(client, nullptr);
    Challenge challenge = StartLogin(*client, "admin");
    EXPECT_NE(challenge.salt, "0123456789abcdef");  // not even the account's salt is shown
    client->Send(Item(21, Proof(AccountHash("admin", challenge.salt, password), challenge.nonce)));
    ReceivedItem reply;
    ASSERT_TRUE(client->ReadItem(&reply, 5000));
    EXPECT_EQ(reply.tag, 11);
    EXPECT_EQ(reply.value, Ansi(kLoginFailed));
  }
  ASSERT_TRUE(server.WaitForLog(kTlsOnly, 10000, 2));
  EXPECT_EQ(server.CountInLog(kTlsOnly), 2);
  // The connection logged in before the change keeps its session.
  ExpectOpen(*admin);
  EXPECT_EQ(server.Stop(), 0);
}

// With plain_admin=none, the plain port refuses even this computer's login; the TLS port takes
// the same login, and no start warning says that credentials cross in the clear.
TEST(PlainAdmin, NoneRefusesAPlainLoginAndAllowsATlsOne) {
  LarchServer server;
  const uint16_t tlsPort = FreePort();
  ASSERT_TRUE(server.Start("plain_admin=none\ntls_port=" + std::to_string(tlsPort) + "\n"));
  EXPECT_EQ(server.CountInLog(kClearTextWarning), 0);
  EXPECT_EQ(server.CountInLog(kNobodyWarning), 0);

  auto plain = server.Handshaken();
  ASSERT_NE(plain, nullptr);
  ReceivedItem refused = LogInAs(*plain, "admin", "");
  EXPECT_EQ(refused.tag, 11);
  EXPECT_EQ(refused.value, Ansi(kLoginFailed));
  ASSERT_TRUE(server.WaitForLog(kTlsOnly));

  TestClient tls;
  ASSERT_TRUE(tls.Connect(tlsPort));
  ASSERT_TRUE(tls.StartTls()) << tls.TlsError();
  ASSERT_TRUE(tls.Handshake());
  EXPECT_EQ(LogInAs(tls, "admin", "").tag, 10);
  SetAccount(tls, "admin", "0123456789abcdef", "secret");
  GetSettings(tls);  // an administrator's request, inside TLS

  // The account set over TLS does not open the plain port either.
  auto again = server.Handshaken();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(LogInAs(*again, "admin", "secret").tag, 11);
  EXPECT_TRUE(server.WaitForLog(kTlsOnly, 10000, 2));  // the line may follow the reply
  EXPECT_EQ(server.CountInLog("INFO  Login succeeded for user \"admin\" from 127.0.0.1 port "), 1);
  EXPECT_EQ(server.Stop(), 0);
}

// ---- larchd --set-login ----

class SetLogin : public ::testing::Test {
 protected:
  std::string Program() const { return server.Directory() + "/larchd" + LARCH_EXE_SUFFIX; }
  std::string AccountFile() const { return server.Directory() + "/larchd.sec"; }

  // Runs "larchd --set-login ..." with input on standard input (a pipe: read once).
  RunResult SetLoginWith(const std::vector<std::string>& args, const std::string& input) {
    Process process(Program(), args);
    process.WriteInput(input);
    process.CloseInput();
    RunResult result;
    result.exitCode = process.Wait(30000);
    result.out = process.Out();
    result.err = process.Err();
    return result;
  }

  // The account file holds name with a random salt and the salted hash of password.
  void ExpectAccount(const std::string& file, const std::string& name, const std::string& password,
                     Where where = Where::current()) {
    SCOPED_TRACE(testing::Message() << "from line " << where.line());
    std::string text = ReadFile(file);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex(name + "=([0-9a-f]{32})([0-9a-f]{64})\n")))
        << text;
    // The salt is 16 hexadecimal characters (the server's own kind) written as hex again.
    std::string salt;
    for (size_t i = 0; i < 32; i += 2)
      salt += static_cast<char>(std::stoi(match[1].str().substr(i, 2), nullptr, 16));
    EXPECT_TRUE(std::regex_match(salt, std::regex("[0-9A-F]{16}"))) << salt;
    EXPECT_EQ(match[2].str(), HexOf32(AccountHash(name, salt, password)));
    EXPECT_TRUE(HasFileAccess(file, FileAccess::kPrivate)) << FileAccessText(file);
  }

  LarchServer server;
};

TEST_F(SetLogin, WrittenOfflineThenALoginWithIt) {
  RunResult set = SetLoginWith({"--set-login", "owner"}, "correct horse\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("is now owner"));
  EXPECT_THAT(set.err, Not(HasSubstr("password")));  // a script's input: no prompt
  ExpectAccount(AccountFile(), "owner", "correct horse");

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.CountInLog(kNoAccountWarning), 0);
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(LogInAs(*client, "owner", "correct horse").tag, 10);
  auto other = server.Handshaken();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(LogInAs(*other, "admin", "").tag, 11);  // the first-run login is gone
  EXPECT_THAT(server.Log(), Not(HasSubstr("correct horse")));
  EXPECT_EQ(server.CountInLog("WARN Account changed to user \"owner\" by larchd --set-login"), 1);
  EXPECT_EQ(server.Stop(), 0);

  // Again: a new salt and hash replace the account whole.
  std::string before = ReadFile(AccountFile());
  ASSERT_EQ(SetLoginWith({"--set-login", "owner"}, "battery staple\r\n").exitCode, 0);
  EXPECT_NE(ReadFile(AccountFile()), before);
  ExpectAccount(AccountFile(), "owner", "battery staple");
}

TEST_F(SetLogin, WithTheFileOptions) {
  TempDir elsewhere;
  const std::string file = elsewhere.Join("admin.sec");
  RunResult set = SetLoginWith({"--config", elsewhere.Join("larchd.ini"), "--set-login", "ops",
                                "--account", file, "--log", elsewhere.Join("x.log")},
                               "s3cret\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  ExpectAccount(file, "ops", "s3cret");
  EXPECT_FALSE(FileExists(AccountFile()));
  EXPECT_THAT(ReadFile(elsewhere.Join("x.log")), HasSubstr("by larchd --set-login in \"" + file));
}

// What is refused leaves the account file as it was, with exit code 1 and the reason.
TEST_F(SetLogin, RefusalsLeaveTheAccountAlone) {
  const std::string kept = "admin=" + std::string(96, 'a') + "\n";
  WriteFile(AccountFile(), kept);
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* reason;
  } rows[] = {
      {{"--set-login"}, "pw\n", "the user name is missing"},
      {{"--set-login", "--account", "x.sec"}, "pw\n", "the user name is missing"},
      {{"--set-login", "a=b"}, "pw\n", "a user name cannot hold"},
      {{"--set-login", " admin"}, "pw\n", "a user name cannot hold"},
      {{"--set-login", "admin"}, "\n", "the password is empty"},
      {{"--set-login", "admin"}, "", "No password given"},
      {{"--set-login", "admin"}, std::string(2000, 'x') + "\n", "No password given"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    RunResult result = SetLoginWith(row.args, row.input);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr(row.reason));
    EXPECT_THAT(result.err, HasSubstr("the account is unchanged"));
    EXPECT_EQ(ReadFile(AccountFile()), kept);
  }
}

// A running server takes the account written beside it on SIGHUP, and says so without secrets.
TEST_F(SetLogin, ARunningServerTakesItOnHangUp) {
  if (kWindows) GTEST_SKIP() << "Windows has no hang-up signal to send to another program";
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(SetLoginWith({"--set-login", "admin"}, "hang up\n").exitCode, 0);
  server.HangUp();
  ASSERT_TRUE(server.WaitForLog("Account reloaded"));
  EXPECT_EQ(
      server.CountInLog("WARN Account reloaded from \"" + AccountFile() + "\": user \"admin\""), 1)
      << server.Log();
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(LogInAs(*client, "admin", "hang up").tag, 10);
  auto empty = server.Handshaken();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(LogInAs(*empty, "admin", "").tag, 11);

  server.HangUp();
  ASSERT_TRUE(server.WaitForLog("Account reloaded", 10000, 2));
  EXPECT_EQ(server.CountInLog("INFO  Account reloaded from \"" + AccountFile() +
                              "\": user \"admin\", unchanged"),
            1)
      << server.Log();
  std::string salt = ReadFile(AccountFile()).substr(6, 32);
  EXPECT_THAT(server.Log(), Not(HasSubstr(salt)));
  EXPECT_THAT(server.Log(), Not(HasSubstr("hang up")));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
