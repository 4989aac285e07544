// End to end: the administrator login (challenge, proof, answers), setting the account, and the
// settings exchange (get, set, versions, the concurrency refusal, history, reload of the address
// masks) against a real larchd. Hashes are computed here with OpenSSL directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "support/file_access.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

std::string LowerHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The proof for the stored account of name, sent after a challenge for the nonce.
std::string ProofFor(const std::string& name, const std::string& salt, const std::string& password,
                     const std::string& nonce) {
  return Proof(AccountHash(name, salt, password), nonce);
}

std::set<std::string> HistoryNames(const fs::path& history) {
  std::set<std::string> names;
  if (!fs::exists(history)) return names;
  for (const auto& e : fs::directory_iterator(history)) names.insert(e.path().filename().string());
  return names;
}

class LoginTest : public RunningServerTest {
 protected:
  fs::path Dir() const { return fs::path(server.Directory()); }
  // A whole login; the reply is the success item or the refusal with its text.
  void ExpectLogin(TestClient& client, const std::string& name, const std::string& password,
                   bool accepted, Where where = Where::current()) {
    Challenge c = StartLogin(client, name, where);
    client.Send(Item(21, ProofFor(name, c.salt, password, c.nonce)));
    ExpectAnswer(client, accepted, where);
  }
  static void ExpectAnswer(TestClient& client, bool accepted, Where where = Where::current()) {
    if (accepted)
      ExpectItem(client, 10, "", 5000, where);
    else
      ExpectItem(client, 11, Ansi(kLoginFailed), 5000, where);
  }
};

TEST_F(LoginTest, WithoutAccountAnyNameWithEmptyPassword) {
  auto client = Client();
  ASSERT_NE(client, nullptr);
  ExpectLogin(*client, "anyone", "wrong", false);
  ExpectOpen(*client);  // a failed login is no error: the connection stays
  ExpectLogin(*client, "anyone", "", true);
  ExpectLogin(*client, "somebody else", "", true);

  // without an account every challenge brings a fresh salt
  Challenge a = StartLogin(*client, "x");
  client->Send(Item(21, std::string(32, 'p')));
  ExpectAnswer(*client, false);
  Challenge b = StartLogin(*client, "x");
  EXPECT_NE(a.salt, b.salt);
  for (char ch : a.salt + b.salt)
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << "not uppercase hex";
  EXPECT_NE(a.nonce, b.nonce);
}

TEST_F(LoginTest, FailedLoginClearsPermissionAndNameItemReplacesName) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SetAccount(*client, "Boss", "0123456789ABCDEF", "pw");

  // items 20 (a new name) and 78 (4 bytes) before the proof, all in one write
  Challenge c = StartLogin(*client, "nobody");
  client->Send(Item(20, "Boss") + Item(78, Le32(5)) + Item(77, "ignored") +
               Item(21, ProofFor("Boss", "0123456789ABCDEF", "pw", c.nonce)));
  ExpectAnswer(*client, true);

  ExpectLogin(*client, "Boss", "bad", false);
  client->Send(Item(39));  // no longer logged in
  ExpectErrorAndClose(*client, kLoginRequired);
}

TEST_F(LoginTest, StoredAccountChecksNameCaseAndKeepsItsSalt) {
  const std::string salt = "A1B2C3D4E5F60718";
  {
    auto client = LoggedIn();
    ASSERT_NE(client, nullptr);
    SetAccount(*client, "Admin", salt, "s3cret");
  }
  const fs::path users = Dir() / "larchd.sec";
  const std::string expected =
      "Admin=" + LowerHex(salt) + LowerHex(AccountHash("Admin", salt, "s3cret")) + "\n";
  EXPECT_EQ(ReadFile(users), expected);
  EXPECT_EQ(expected.size(), 103u);
  EXPECT_TRUE(HasFileAccess(users.string(), FileAccess::kPrivate))
      << FileAccessText(users.string());

  auto client = Client();
  ASSERT_NE(client, nullptr);
  // the stored salt in every challenge; the nonce fresh each time, even within one second
  Challenge first = StartLogin(*client, "Admin");
  EXPECT_EQ(first.salt, salt);
  client->Send(Item(21, ProofFor("Admin", salt, "s3cret", first.nonce)));
  ExpectAnswer(*client, true);
  Challenge second = StartLogin(*client, "admin");
  EXPECT_EQ(second.salt, salt);
  EXPECT_NE(second.nonce, first.nonce);
  // a correct proof under a name that differs in letter case only
  client->Send(Item(21, ProofFor("Admin", salt, "s3cret", second.nonce)));
  ExpectAnswer(*client, false);
  // the empty password no longer opens anything
  ExpectLogin(*client, "Admin", "", false);
  // a replayed proof for an earlier nonce is refused
  Challenge third = StartLogin(*client, "Admin");
  client->Send(Item(21, ProofFor("Admin", salt, "s3cret", first.nonce)));
  ExpectAnswer(*client, false);
  (void)third;
  ExpectLogin(*client, "Admin", "s3cret", true);

  // the account survives a restart: a new larchd reads the users file (moved, not copied, so
  // that it stays private: a copy on Windows takes the access list of its new directory)
  client.reset();
  ASSERT_EQ(server.Stop(), 0);
  LarchServer restarted;
  fs::rename(users, fs::path(restarted.Directory()) / "larchd.sec");
  const fs::path restartedUsers = fs::path(restarted.Directory()) / "larchd.sec";
  ASSERT_TRUE(HasFileAccess(restartedUsers.string(), FileAccess::kPrivate))
      << FileAccessText(restartedUsers.string());
  ASSERT_TRUE(restarted.Start());
  auto again = restarted.Handshaken();
  ASSERT_NE(again, nullptr);
  ExpectLogin(*again, "Admin", "s3cret", true);
  ExpectLogin(*again, "Admin", "", false);
  ExpectLogin(*again, "Admin", "s3cret", true);

  // an empty name removes the account: the file is a line feed, any name logs in again
  SetAccount(*again, "", std::string(16, '0'), "");
  EXPECT_EQ(ReadFile(restartedUsers), "\n");
  EXPECT_TRUE(HasFileAccess(restartedUsers.string(), FileAccess::kPrivate))  // once replaced
      << FileAccessText(restartedUsers.string());
  ExpectLogin(*again, "whoever", "", true);
  again.reset();
  EXPECT_EQ(restarted.Stop(), 0);
}

TEST_F(LoginTest, LongerUsersFileIsCutToTheNewAccount) {
  std::ofstream(Dir() / "larchd.sec", std::ios::binary) << std::string(400, '#') << "\n";
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SetAccount(*client, "abcde", "ffffffffffffffff", "x");
  EXPECT_EQ(ReadFile(Dir() / "larchd.sec").size(), 103u);
}

TEST_F(LoginTest, WrongSizedItemsEndTheConnection) {
  struct Row {
    const char* what;
    std::string items;
    const char* error;
  };
  const Row rows[] = {
      {"proof of 31 bytes", Item(21, std::string(31, 'p')),
       "Invalid tag size(21) [need:32, but:31]"},
      {"integer of 3 bytes", Item(78, "abc"), "Invalid tag size(78) [need:4, but:3]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto client = Client();
    ASSERT_NE(client, nullptr);
    StartLogin(*client, "x");
    client->Send(row.items);
    ExpectErrorAndClose(*client, row.error);
  }
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  client->Send(Item(65) + Item(20, "n") + Item(22, "short") + Item(9));
  ExpectErrorAndClose(*client, "Invalid tag size(22) [need:16, but:5]");
}

TEST_F(LoginTest, LoginWithoutProofGetsNoReply) {
  auto client = Client();
  ASSERT_NE(client, nullptr);
  StartLogin(*client, "x");
  client->Send(Item(20, "y") + Item(9));
  ExpectNothing(*client, 300);
  EXPECT_FALSE(client->WaitClosed(100));
}

TEST_F(LoginTest, NameThatWouldNotReadBackIsRefused) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  client->Send(Item(65) + Item(20, "evil\nroot") + Item(21, std::string(32, 'h')) +
               Item(22, std::string(16, 's')) + Item(9));
  ExpectErrorAndClose(*client, "Invalid user name");
  EXPECT_FALSE(fs::exists(Dir() / "larchd.sec"));
}

class SettingsTest : public LoginTest {};

TEST_F(SettingsTest, MissingFileThenCreatedWithVersions) {
  fs::remove(Dir() / "larchd.ini");  // the server already listens
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  client->Send(Item(39));
  ExpectItem(*client, 1, "");
  ExpectItem(*client, 2, Le32(0));
  ExpectItem(*client, 4, Hex("01 12") + "common.client_port");
  ExpectNothing(*client, 100);

  const std::string text = "[common]\nclient_port=1\n";
  EXPECT_EQ(SetSettings(*client, text, 0), Adler(text));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), text);
  SettingsReply s = GetSettings(*client);
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(s.version, Adler(text));
  // no baseline without an earlier file; one history file
  std::set<std::string> names = HistoryNames(Dir() / "log" / ".history");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(*names.begin(), StartsWith("larchd-"));
}

TEST_F(SettingsTest, EmptyFileVersionAndShorterTextTruncates) {
  std::ofstream(Dir() / "larchd.ini", std::ios::binary);
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(GetSettings(*client).version, 1u);

  const std::string longText = "[common]\n" + std::string(5000, '#') + "\n";
  uint32_t v = SetSettings(*client, longText, 1);
  const std::string shortText = "[common]\n";
  v = SetSettings(*client, shortText, v);
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), shortText);
  SettingsReply s = GetSettings(*client);
  EXPECT_EQ(s.text, shortText);
  EXPECT_EQ(s.version, v);
  EXPECT_EQ(s.keys, Hex("01 12") + "common.client_port");
}

TEST_F(SettingsTest, SecondOfTwoRacingClientsIsRefused) {
  auto first = LoggedIn();
  auto second = LoggedIn();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  SettingsReply a = GetSettings(*first);
  SettingsReply b = GetSettings(*second);
  ASSERT_EQ(a.version, b.version);
  const std::string mine = a.text + "# first\n";
  EXPECT_EQ(SetSettings(*first, mine, a.version), Adler(mine));
  size_t historyBefore = HistoryNames(Dir() / "log" / ".history").size();

  second->Send(ChangeItems(b.text + "# second\n", b.version) + Item(9));
  ExpectErrorAndClose(*second, Ansi(kConcurrentChange));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), mine);
  EXPECT_EQ(HistoryNames(Dir() / "log" / ".history").size(), historyBefore);
  EXPECT_TRUE(server.WaitForLog(kConcurrentChange));
}

TEST_F(SettingsTest, ChangeWithoutAVersionIsRefusedWhenAFileExists) {
  // No item 2 means "prepared against no file": refused while a file is there, the file kept.
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SettingsReply s = GetSettings(*client);
  ASSERT_NE(s.version, 0u);
  size_t historyBefore = HistoryNames(Dir() / "log" / ".history").size();
  client->Send(Item(40, s.text + "# no version\n") + Item(26, "ivan") + Item(27, "PC-7") +
               Item(62, "6.0.1") + Item(9));
  ExpectErrorAndClose(*client, Ansi(kConcurrentChange));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), s.text);
  EXPECT_EQ(HistoryNames(Dir() / "log" / ".history").size(), historyBefore);
}

TEST_F(SettingsTest, LargeTextsAndItemsInSeparateWrites) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SettingsReply s = GetSettings(*client);

  // just above the short-header limit: item 40 and the reply's item 1 use the long header
  std::string medium = s.text + "# " + std::string(260, 'm') + "\n";
  uint32_t v = SetSettings(*client, medium, s.version);
  client->Send(Item(39));
  ExpectBytes(*client, Hex("FF 01") + Le32(static_cast<uint32_t>(medium.size())));
  ExpectBytes(*client, medium);
  ExpectItem(*client, 2, Le32(v));
  ExpectItem(*client, 4, Hex("01 12") + "common.client_port");

  // a few hundred KB, every item in its own write with check passes in between
  std::string large = s.text;
  while (large.size() < 400000) large += "# filler line " + std::to_string(large.size()) + "\n";
  std::string items = Item(40, large);
  for (size_t at = 0; at < items.size(); at += 65536) {
    client->Send(items.substr(at, 65536));
    ExpectNothing(*client, 20);
  }
  for (const std::string& part :
       {Item(62, "7.1"), Item(2, Le32(v)), Item(26, "olga"), Item(27, "HOST")}) {
    client->Send(part);
    ExpectNothing(*client, 50);  // the request waits across check passes
  }
  client->Send(Item(9));
  ExpectItem(*client, 2, Le32(Adler(large)));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), large);
  SettingsReply back = GetSettings(*client);
  EXPECT_EQ(back.text, large);
  EXPECT_EQ(back.version, Adler(large));
}

TEST_F(SettingsTest, HistoryBaselineNamesAndHeader) {
  const std::string original = ReadFile(Dir() / "larchd.ini");
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SettingsReply s = GetSettings(*client);
  const fs::path history = Dir() / "log" / ".history";

  // without items 26, 27 and 62 the header has only the address and the time
  client->Send(Item(40, s.text + "#1\n") + Item(2, Le32(s.version)) + Item(9));
  uint32_t v = Adler(s.text + "#1\n");
  ExpectItem(*client, 2, Le32(v));
  v = SetSettings(*client, s.text + "#2\n", v);
  // a client text with a line break cannot add a header line of its own
  client->Send(Item(40, s.text + "#3\n") + Item(2, Le32(v)) + Item(27, "pc\n# ip: 1.2.3.4") +
               Item(9));
  ExpectItem(*client, 2, Le32(Adler(s.text + "#3\n")));

  std::set<std::string> names = HistoryNames(history);
  ASSERT_EQ(names.count("larchd.ini_original"), 1u);
  EXPECT_EQ(ReadFile(history / "larchd.ini_original"), original);
  names.erase("larchd.ini_original");
  ASSERT_EQ(names.size(), 3u);

  std::set<std::string> contents;
  for (const std::string& name : names) {
    // larchd-YYYYMMDD-hhmmss.ini or larchd-YYYYMMDD-hhmmss-N.ini
    ASSERT_GE(name.size(), 26u) << name;
    EXPECT_EQ(name.substr(0, 7), "larchd-");
    EXPECT_EQ(name[15], '-');
    EXPECT_EQ(name.substr(name.size() - 4), ".ini");
    std::string stem = name.substr(0, name.size() - 4);
    if (stem.size() > 22) {
      EXPECT_EQ(stem[22], '-') << name;
      EXPECT_TRUE(names.count(stem.substr(0, 22) + ".ini")) << "numbered without the plain name";
    }
    contents.insert(ReadFile(history / name));
  }
  int checked = 0;
  for (const std::string& content : contents) {
    std::string header = content.substr(0, content.find('\n') + 1);
    std::string body = content.substr(header.size());
    // "# ip: 127.0.0.1:PORT; ...; time: YYYY/MM/DD hh:mm:ss:mmm\n"
    EXPECT_THAT(header, StartsWith("# ip: 127.0.0.1:"));
    size_t time = header.find("; time: ");
    ASSERT_THAT(header, HasSubstr("; time: "));
    EXPECT_EQ(header.size() - time, 8 + 23 + 1u) << header;
    std::string who = header.substr(0, time);
    if (body == s.text + "#1\n") {
      EXPECT_THAT(who, Not(HasSubstr(";"))) << header;
      ++checked;
    } else if (body == s.text + "#2\n") {
      EXPECT_THAT(who, HasSubstr("; computer: PC-7; os user: ivan; ver: 6.0.1")) << header;
      ++checked;
    } else if (body == s.text + "#3\n") {
      EXPECT_THAT(who, HasSubstr("; computer: pc # ip: 1.2.3.4")) << header;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3);
}

TEST_F(SettingsTest, ReloadAppliesAndRemovesBanMask) {
  auto admin = LoggedIn();
  ASSERT_NE(admin, nullptr);
  SettingsReply s = GetSettings(*admin);

  auto before = server.Handshaken("127.0.0.2");
  ASSERT_NE(before, nullptr);

  uint32_t v = SetSettings(*admin, s.text + "ban_mask=127.0.0.2\n", s.version);
  auto refused = server.Connect("127.0.0.2");
  ASSERT_NE(refused, nullptr);
  ExpectNothing(*refused, 2000);  // closed without the handshake
  ExpectEnd(*refused);
  ExpectOpen(*admin);  // other addresses are still served

  SetSettings(*admin, s.text, v);  // the ban_mask line removed
  auto admitted = server.Handshaken("127.0.0.2");
  EXPECT_NE(admitted, nullptr);
}

// A replacement whose "common" part cannot be read to its end, or whose address patterns do not
// parse, is refused with an error item naming the line; the old file stays. Unknown keys and
// other sections are accepted.
TEST_F(SettingsTest, ReplacementsTheServerCannotReadAreRefused) {
  const struct {
    const char* name;
    std::string text;
    const char* error;  // the error item, empty when accepted
  } cases[] = {
      {"a zero byte before a mask",
       std::string("[common]\nclient_port=1\n") + '\0' + "\nip_mask=127.0.0.3\n",
       "Settings refused, line 3: a zero byte ends the reading here, the lines after it are "
       "ignored: "},
      {"a malformed header before common", "[other\nk=v\n[common]\nip_mask=127.0.0.3\n",
       "Settings refused, line 1: malformed section header ends the reading here, the lines "
       "after it are ignored: [other"},
      {"a mask that is no pattern", "[common]\nban_mask=127.0.0.1\nip_mask=localhost\n",
       "Settings refused, line 3: not an address pattern: ip_mask=localhost"},
      {"unknown keys and other sections",
       "[common]\nclient_port=1\nfuture_key=7\n[reports]\nip_mask=anything\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LoggedIn();
    ASSERT_NE(client, nullptr);
    SettingsReply before = GetSettings(*client);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(SetSettings(*client, c.text, before.version), Adler(c.text));
      EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), c.text);
    } else {
      client->Send(ChangeItems(c.text, before.version) + Item(9));
      ExpectErrorAndClose(*client, c.error);
      EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), before.text);
    }
  }
  ExpectServing(server);
}

}  // namespace
}  // namespace testsupport
