// End to end: the administrator login (challenge, proof, answers), setting the account, and the
// settings exchange (get, set, versions, the concurrency refusal, history, reload of the address
// masks) against a real larchd. Hashes are computed here with OpenSSL directly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "base/text_convert.h"
#include "support/protocol_steps.h"
#include "support/server_fixture.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string AccountHash(const std::string& name, const std::string& salt,
                        const std::string& password) {
  return Sha256(name + ":" + salt + ":" + password);
}

std::string Proof(const std::string& hash, const std::string& nonce) {
  return Sha256(hash + ":" + nonce);
}

std::string LowerHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

uint32_t Adler(const std::string& s) {
  return static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string Ansi(const char* utf8) {
  CountedString out;
  Utf8ToAnsi(utf8, out);
  return std::string(out.CStr(), static_cast<size_t>(out.Length()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* const kLoginFailed = "Неверное имя пользователя или неправильный пароль";
const char* const kConcurrent =
    "Защита от параллельных изменений: настройки уже были изменены кем-то другим";

struct Challenge {
  std::string salt;
  std::string nonce;
};

// Sends item 64 and checks the whole challenge byte for byte (71 bytes in one reply).
Challenge StartLogin(TestClient& client, const std::string& name) {
  client.Send(Item(64, name));
  std::string bytes = client.Read(71);
  Challenge c;
  EXPECT_EQ(bytes.size(), 71u);
  if (bytes.size() != 71) return c;
  EXPECT_EQ(bytes.substr(0, 8), Hex("83 04 15 00 00 00 16 10"));
  c.salt = bytes.substr(8, 16);
  EXPECT_EQ(bytes.substr(24, 2), Hex("18 10"));
  c.nonce = bytes.substr(26, 16);
  EXPECT_EQ(bytes.substr(42),
            Hex("53 10 06 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 83 04 0F 00 00 00 "
                "85 01 72 09 00"));
  for (char ch : c.nonce)
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << "not uppercase hex";
  return c;
}

// A whole login; the reply bytes (0A 00 on success).
std::string Login(TestClient& client, const std::string& name, const std::string& password,
                  const std::string& proofName = "") {
  Challenge c = StartLogin(client, name);
  std::string hash = AccountHash(proofName.empty() ? name : proofName, c.salt, password);
  client.Send(Item(21, Proof(hash, c.nonce)));
  ReceivedItem item;
  if (!client.ReadItem(&item)) return "(no reply)";
  return std::string(1, static_cast<char>(item.tag)) + item.value;
}

const std::string kSuccess = std::string(1, 10);
std::string Failure() {
  return std::string(1, 11) + Ansi(kLoginFailed);
}

// Set login items for name/password with the given salt; the reply is 09 00.
void SetLogin(TestClient& client, const std::string& name, const std::string& salt,
              const std::string& password) {
  client.Send(Item(65) + Item(20, name) + Item(21, AccountHash(name, salt, password)) +
              Item(22, salt) + Item(9));
  EXPECT_EQ(client.Read(2), Hex("09 00"));
}

struct Settings {
  std::string text;
  uint32_t version = 0;
  std::string keys;
};

Settings GetSettings(TestClient& client) {
  client.Send(Item(39));
  Settings s;
  ReceivedItem item;
  EXPECT_TRUE(client.ReadItem(&item));
  EXPECT_EQ(item.tag, 1);
  s.text = item.value;
  EXPECT_TRUE(client.ReadItem(&item));
  EXPECT_EQ(item.tag, 2);
  EXPECT_EQ(item.value.size(), 4u);
  if (item.value.size() == 4)
    s.version = static_cast<uint8_t>(item.value[0]) | static_cast<uint8_t>(item.value[1]) << 8 |
                static_cast<uint8_t>(item.value[2]) << 16 |
                static_cast<uint32_t>(static_cast<uint8_t>(item.value[3])) << 24;
  EXPECT_TRUE(client.ReadItem(&item));
  EXPECT_EQ(item.tag, 4);
  s.keys = item.value;
  return s;
}

// The items of a settings change, without the closing item 9.
std::string ChangeItems(const std::string& text, uint32_t version) {
  return Item(40, text) + Item(2, Le32(version)) + Item(26, "ivan") + Item(27, "PC-7") +
         Item(62, "6.0.1");
}

// Sends a whole change and returns the new version from the reply.
uint32_t SetSettings(TestClient& client, const std::string& text, uint32_t version) {
  client.Send(ChangeItems(text, version) + Item(9));
  ReceivedItem item;
  EXPECT_TRUE(client.ReadItem(&item));
  EXPECT_EQ(item.tag, 2);
  EXPECT_EQ(item.value.size(), 4u);
  if (item.value.size() != 4) return 0;
  return static_cast<uint8_t>(item.value[0]) | static_cast<uint8_t>(item.value[1]) << 8 |
         static_cast<uint8_t>(item.value[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(item.value[3])) << 24;
}

std::set<std::string> HistoryNames(const fs::path& history) {
  std::set<std::string> names;
  if (!fs::exists(history)) return names;
  for (const auto& e : fs::directory_iterator(history)) names.insert(e.path().filename().string());
  return names;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  void TearDown() override {
    if (server.Running()) {
      EXPECT_EQ(server.Stop(), 0);
    }
  }
  fs::path Dir() const { return fs::path(server.Directory()); }
  std::unique_ptr<TestClient> LoggedIn() {
    auto client = server.Handshaken();
    EXPECT_NE(client, nullptr);
    if (client) {
      EXPECT_EQ(Login(*client, "admin", ""), kSuccess);
    }
    return client;
  }

  LarchServer server;
};

TEST_F(LoginTest, WithoutAccountAnyNameWithEmptyPassword) {
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Login(*client, "anyone", "wrong"), Failure());
  ExpectOpen(*client);  // a failed login is no error: the connection stays
  EXPECT_EQ(Login(*client, "anyone", ""), kSuccess);
  EXPECT_EQ(Login(*client, "somebody else", ""), kSuccess);

  // without an account every challenge brings a fresh salt
  Challenge a = StartLogin(*client, "x");
  client->Send(Item(21, std::string(32, 'p')));
  EXPECT_EQ(client->Read(51), Hex("0B 31") + Ansi(kLoginFailed));
  Challenge b = StartLogin(*client, "x");
  EXPECT_NE(a.salt, b.salt);
  for (char ch : a.salt + b.salt)
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << "not uppercase hex";
  EXPECT_NE(a.nonce, b.nonce);
}

TEST_F(LoginTest, FailedLoginClearsPermissionAndNameItemReplacesName) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SetLogin(*client, "Boss", "0123456789ABCDEF", "pw");

  // items 20 (a new name) and 78 (4 bytes) before the proof, all in one write
  Challenge c = StartLogin(*client, "nobody");
  client->Send(Item(20, "Boss") + Item(78, Le32(5)) + Item(77, "ignored") +
               Item(21, Proof(AccountHash("Boss", "0123456789ABCDEF", "pw"), c.nonce)));
  EXPECT_EQ(client->Read(2), Hex("0A 00"));

  EXPECT_EQ(Login(*client, "Boss", "bad"), Failure());
  client->Send(Item(39));  // no longer logged in
  ReceivedItem item;
  ASSERT_TRUE(client->ReadItem(&item));
  EXPECT_EQ(item.tag, 13);
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(LoginTest, StoredAccountChecksNameCaseAndKeepsItsSalt) {
  const std::string salt = "A1B2C3D4E5F60718";
  {
    auto client = LoggedIn();
    ASSERT_NE(client, nullptr);
    SetLogin(*client, "Admin", salt, "s3cret");
  }
  const fs::path users = Dir() / "larchd.sec";
  const std::string expected =
      "Admin=" + LowerHex(salt) + LowerHex(AccountHash("Admin", salt, "s3cret")) + "\n";
  EXPECT_EQ(ReadFile(users), expected);
  EXPECT_EQ(expected.size(), 103u);
  EXPECT_EQ(fs::status(users).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  // the stored salt in every challenge; the nonce fresh each time, even within one second
  Challenge first = StartLogin(*client, "Admin");
  EXPECT_EQ(first.salt, salt);
  client->Send(Item(21, Proof(AccountHash("Admin", salt, "s3cret"), first.nonce)));
  EXPECT_EQ(client->Read(2), Hex("0A 00"));
  Challenge second = StartLogin(*client, "admin");
  EXPECT_EQ(second.salt, salt);
  EXPECT_NE(second.nonce, first.nonce);
  // a correct proof under a name that differs in letter case only
  client->Send(Item(21, Proof(AccountHash("Admin", salt, "s3cret"), second.nonce)));
  EXPECT_EQ(client->Read(51), Hex("0B 31") + Ansi(kLoginFailed));
  // the empty password no longer opens anything
  EXPECT_EQ(Login(*client, "Admin", ""), Failure());
  // a replayed proof for an earlier nonce is refused
  Challenge third = StartLogin(*client, "Admin");
  client->Send(Item(21, Proof(AccountHash("Admin", salt, "s3cret"), first.nonce)));
  EXPECT_EQ(client->Read(51), Hex("0B 31") + Ansi(kLoginFailed));
  (void)third;
  EXPECT_EQ(Login(*client, "Admin", "s3cret"), kSuccess);

  // the account survives a restart: a new larchd reads the users file
  client.reset();
  ASSERT_EQ(server.Stop(), 0);
  LarchServer restarted;
  fs::copy_file(users, fs::path(restarted.Directory()) / "larchd.sec");
  ASSERT_TRUE(restarted.Start());
  auto again = restarted.Handshaken();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Login(*again, "Admin", "s3cret"), kSuccess);
  EXPECT_EQ(Login(*again, "Admin", ""), Failure());
  EXPECT_EQ(Login(*again, "Admin", "s3cret"), kSuccess);

  // an empty name removes the account: the file is a line feed, any name logs in again
  SetLogin(*again, "", std::string(16, '0'), "");
  const fs::path restartedUsers = fs::path(restarted.Directory()) / "larchd.sec";
  EXPECT_EQ(ReadFile(restartedUsers), "\n");
  EXPECT_EQ(fs::status(restartedUsers).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Login(*again, "whoever", ""), kSuccess);
  again.reset();
  EXPECT_EQ(restarted.Stop(), 0);
}

TEST_F(LoginTest, LongerUsersFileIsCutToTheNewAccount) {
  std::ofstream(Dir() / "larchd.sec", std::ios::binary) << std::string(400, '#') << "\n";
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  SetLogin(*client, "abcde", "ffffffffffffffff", "x");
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
    auto client = server.Handshaken();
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
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  StartLogin(*client, "x");
  client->Send(Item(20, "y") + Item(9));
  EXPECT_EQ(client->ReadAvailable(300), "");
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
  EXPECT_EQ(client->Read(30), Hex("01 00 02 04 00 00 00 00 04 14 01 12") + "common.client_port");
  EXPECT_EQ(client->ReadAvailable(100), "");

  const std::string text = "[common]\nclient_port=1\n";
  EXPECT_EQ(SetSettings(*client, text, 0), Adler(text));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), text);
  Settings s = GetSettings(*client);
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(s.version, Adler(text));
  // no baseline without an earlier file; one history file
  std::set<std::string> names = HistoryNames(Dir() / "log" / ".history");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.begin()->rfind("larchd-", 0), 0u);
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
  Settings s = GetSettings(*client);
  EXPECT_EQ(s.text, shortText);
  EXPECT_EQ(s.version, v);
  EXPECT_EQ(s.keys, Hex("01 12") + "common.client_port");
}

TEST_F(SettingsTest, SecondOfTwoRacingClientsIsRefused) {
  auto first = LoggedIn();
  auto second = LoggedIn();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Settings a = GetSettings(*first);
  Settings b = GetSettings(*second);
  ASSERT_EQ(a.version, b.version);
  const std::string mine = a.text + "# first\n";
  EXPECT_EQ(SetSettings(*first, mine, a.version), Adler(mine));
  size_t historyBefore = HistoryNames(Dir() / "log" / ".history").size();

  second->Send(ChangeItems(b.text + "# second\n", b.version) + Item(9));
  ExpectErrorAndClose(*second, Ansi(kConcurrent));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), mine);
  EXPECT_EQ(HistoryNames(Dir() / "log" / ".history").size(), historyBefore);
  EXPECT_TRUE(server.WaitForLog(kConcurrent));
}

TEST_F(SettingsTest, ChangeWithoutAVersionIsRefusedWhenAFileExists) {
  // No item 2 means "prepared against no file": refused while a file is there, the file kept.
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  Settings s = GetSettings(*client);
  ASSERT_NE(s.version, 0u);
  size_t historyBefore = HistoryNames(Dir() / "log" / ".history").size();
  client->Send(Item(40, s.text + "# no version\n") + Item(26, "ivan") + Item(27, "PC-7") +
               Item(62, "6.0.1") + Item(9));
  ExpectErrorAndClose(*client, Ansi(kConcurrent));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), s.text);
  EXPECT_EQ(HistoryNames(Dir() / "log" / ".history").size(), historyBefore);
}

TEST_F(SettingsTest, LargeTextsAndItemsInSeparateWrites) {
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  Settings s = GetSettings(*client);

  // just above the short-header limit: item 40 and the reply's item 1 use the long header
  std::string medium = s.text + "# " + std::string(260, 'm') + "\n";
  uint32_t v = SetSettings(*client, medium, s.version);
  client->Send(Item(39));
  std::string reply = client->Read(6 + medium.size());
  EXPECT_EQ(reply.substr(0, 6), Hex("FF 01") + Le32(static_cast<uint32_t>(medium.size())));
  EXPECT_EQ(reply.substr(6), medium);
  EXPECT_EQ(client->Read(6 + 22),
            Hex("02 04") + Le32(v) + Hex("04 14 01 12") + "common.client_port");

  // a few hundred KB, every item in its own write with check passes in between
  std::string large = s.text;
  while (large.size() < 400000) large += "# filler line " + std::to_string(large.size()) + "\n";
  std::string items = Item(40, large);
  for (size_t at = 0; at < items.size(); at += 65536) {
    client->Send(items.substr(at, 65536));
    EXPECT_EQ(client->ReadAvailable(20), "");
  }
  for (const std::string& part :
       {Item(62, "7.1"), Item(2, Le32(v)), Item(26, "olga"), Item(27, "HOST")}) {
    client->Send(part);
    EXPECT_EQ(client->ReadAvailable(50), "");  // the request waits across check passes
  }
  client->Send(Item(9));
  ReceivedItem item;
  ASSERT_TRUE(client->ReadItem(&item));
  EXPECT_EQ(item.tag, 2);
  EXPECT_EQ(item.value, Le32(Adler(large)));
  EXPECT_EQ(ReadFile(Dir() / "larchd.ini"), large);
  Settings back = GetSettings(*client);
  EXPECT_EQ(back.text, large);
  EXPECT_EQ(back.version, Adler(large));
}

TEST_F(SettingsTest, HistoryBaselineNamesAndHeader) {
  const std::string original = ReadFile(Dir() / "larchd.ini");
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  Settings s = GetSettings(*client);
  const fs::path history = Dir() / "log" / ".history";

  // without items 26, 27 and 62 the header has only the address and the time
  client->Send(Item(40, s.text + "#1\n") + Item(2, Le32(s.version)) + Item(9));
  ReceivedItem item;
  ASSERT_TRUE(client->ReadItem(&item));
  uint32_t v = Adler(s.text + "#1\n");
  v = SetSettings(*client, s.text + "#2\n", v);
  // a client text with a line break cannot add a header line of its own
  client->Send(Item(40, s.text + "#3\n") + Item(2, Le32(v)) + Item(27, "pc\n# ip: 1.2.3.4") +
               Item(9));
  ASSERT_TRUE(client->ReadItem(&item));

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
    EXPECT_EQ(header.rfind("# ip: 127.0.0.1:", 0), 0u) << header;
    size_t time = header.find("; time: ");
    ASSERT_NE(time, std::string::npos);
    EXPECT_EQ(header.size() - time, 8 + 23 + 1u) << header;
    std::string who = header.substr(0, time);
    if (body == s.text + "#1\n") {
      EXPECT_EQ(who.find(';'), std::string::npos) << header;
      ++checked;
    } else if (body == s.text + "#2\n") {
      EXPECT_NE(who.find("; computer: PC-7; os user: ivan; ver: 6.0.1"), std::string::npos)
          << header;
      ++checked;
    } else if (body == s.text + "#3\n") {
      EXPECT_NE(who.find("; computer: pc # ip: 1.2.3.4"), std::string::npos) << header;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3);
}

TEST_F(SettingsTest, ReloadAppliesAndRemovesBanMask) {
  auto admin = LoggedIn();
  ASSERT_NE(admin, nullptr);
  Settings s = GetSettings(*admin);

  auto before = server.Handshaken("127.0.0.2");
  ASSERT_NE(before, nullptr);

  uint32_t v = SetSettings(*admin, s.text + "ban_mask=127.0.0.2\n", s.version);
  auto refused = server.Connect("127.0.0.2");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Read(14, 2000), "");  // closed without the handshake
  EXPECT_TRUE(refused->WaitClosed());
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
    Settings before = GetSettings(*client);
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
