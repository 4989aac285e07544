// LarchClient against the real server (handshake, ping, login, settings, set login) and against
// a scripted fake server on 127.0.0.1 that closes, stalls or sends what no server would.
#include "client/larch_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "client/client_error.h"
#include "platform/interactive.h"
#include "platform/tcp_socket.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"
#include "support/test_client.h"

using ::testing::HasSubstr;
using testsupport::Adler;
using testsupport::Hex;
using testsupport::Item;
using testsupport::kConcurrentChange;
using testsupport::ReadFile;

namespace {

// Builds the string from the stored length, not from a terminator, so a zero byte inside a
// settings file would still take part in a comparison.
std::string Str(const CountedString& s) {
  return std::string(s.CStr(), static_cast<size_t>(s.Length()));
}

// The length is passed as a signed 32-bit number, so the text has to stay below 2 GiB.
CountedString Counted(const std::string& s) {
  return CountedString(s.data(), static_cast<int32_t>(s.size()));
}

class ClientAgainstServer : public testsupport::RunningServerTest {
 protected:
  void Connect(LarchClient& client) { client.connect("127.0.0.1", server.Port()); }
  // The defaults are the one login a server without a stored account accepts. A failed ASSERT_TRUE
  // returns from this helper but not from the test that called it, so later failures in the same
  // test may just follow from a refused login.
  void ConnectAndLogin(LarchClient& client, const char* name = "admin", const char* password = "") {
    Connect(client);
    CountedString refusal;
    ASSERT_TRUE(client.login(name, password, &refusal)) << refusal.CStr();
  }
  std::string SettingsPath() const { return server.Directory() + "/larchd.ini"; }
};

TEST_F(ClientAgainstServer, PingsRepeatedlyOverOneConnection) {
  LarchClient client;
  Connect(client);
  for (int i = 0; i < 3; ++i) EXPECT_GE(client.ping(), 0);
  EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientAgainstServer, WrongPasswordIsRefusedWithTheServersTextAndTheConnectionStays) {
  LarchClient client;
  Connect(client);
  CountedString refusal;
  // Without a stored account only the empty password is accepted.
  EXPECT_FALSE(client.login("admin", "secret", &refusal));
  EXPECT_STREQ(refusal.CStr(), testsupport::kLoginFailed);
  EXPECT_TRUE(client.isConnected());
  // The value is of no interest here. A lost connection would make ping throw, and the exception
  // would fail the test.
  client.ping();
  EXPECT_TRUE(client.login("admin", "", &refusal));
}

TEST_F(ClientAgainstServer, GetSettingsGivesTheFileItsAdlerVersionAndTheKeyList) {
  LarchClient client;
  ConnectAndLogin(client);
  LarchClient::Settings settings = client.getSettings();
  std::string file = ReadFile(SettingsPath());
  EXPECT_EQ(Str(settings.content), file);
  // The version is a checksum of the file's bytes, so the test works it out from the file on disk
  // instead of trusting a number from the server.
  EXPECT_EQ(settings.version, Adler(file));
  ASSERT_EQ(settings.keys.size(), 1u);
  EXPECT_STREQ(settings.keys[0].CStr(), "common.client_port");
}

TEST_F(ClientAgainstServer, SettingsRequestsBeforeLoginEndInTheServersError) {
  LarchClient client;
  Connect(client);
  EXPECT_THROW(client.getSettings(), ServerErrorException);
  EXPECT_FALSE(client.isConnected());
  // A closed client says so instead of touching the socket.
  EXPECT_THROW(client.ping(), SocketException);
}

TEST_F(ClientAgainstServer, SetSettingsReplacesTheFileAndSendsWhoChangedIt) {
  LarchClient client;
  ConnectAndLogin(client);
  // setSettings must name the version the change is based on, so it is fetched before the new text
  // is built.
  uint32_t version = client.getSettings().version;
  std::string text = ReadFile(SettingsPath()) + "; a comment\n";
  LarchClient::ChangeOrigin origin;
  origin.osUser = "операто́р";  // not all of it has a Windows-1251 form
  origin.computer = "host-1";
  origin.clientVersion = LarchClient::kClientVersion;
  // The return value is the version of the text just stored, which a caller can use as the base of
  // its next change.
  EXPECT_EQ(client.setSettings(Counted(text), version, origin), Adler(text));
  EXPECT_EQ(ReadFile(SettingsPath()), text);
  EXPECT_EQ(Str(client.getSettings().content), text);

  // The history file's first line carries the origin as the server decoded it.
  std::string history = server.Directory() + "/log/.history";
  // Stays empty if no history file has a matching name, and the check of the header below then
  // fails.
  std::string header;
  for (const auto& entry : std::filesystem::directory_iterator(history)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, 7, "larchd-") == 0) header = ReadFile(entry.path().string());
  }
  // Without a line break find gives npos, and substr then keeps the whole text.
  header = header.substr(0, header.find('\n'));
  // The expected text stops after the program's name, so a new version number does not break the
  // test. The accent in the user name has to come back intact.
  EXPECT_THAT(header, HasSubstr("; computer: host-1; os user: операто́р; ver: larch-client "));
}

TEST_F(ClientAgainstServer, AStaleVersionIsRefusedAndLeavesTheFile) {
  LarchClient first, second;
  ConnectAndLogin(first);
  ConnectAndLogin(second);
  // Both clients base their change on this number. The first change alters the file and with it
  // the checksum, so the number is out of date by the time the second client sends it.
  uint32_t version = first.getSettings().version;
  std::string before = ReadFile(SettingsPath());
  first.setSettings(Counted(before + "# first\n"), version);
  try {
    second.setSettings(Counted(before + "# second\n"), version);
    FAIL() << "a stale version was accepted";
  } catch (const ServerErrorException& e) {
    EXPECT_STREQ(e.what(), kConcurrentChange);
  }
  EXPECT_FALSE(second.isConnected());
  // Compares the whole file, so a refused change that was still written in part would show up.
  EXPECT_EQ(ReadFile(SettingsPath()), before + "# first\n");
}

TEST_F(ClientAgainstServer, SetLoginStoresASaltedHashThatTheNextLoginAccepts) {
  struct Case {
    const char* name;
    const char* password;
  };
  // ASCII, a name with a Windows-1251 form (sent as such at login, stored as UTF-8) and one
  // without (sent with the UTF-8 marker).
  const Case cases[] = {{"boss", "pa:ss"}, {"админ", "пароль"}, {"管理者", ""}};
  // Each round logs in with what the round before stored: admin, then boss, then админ. The rounds
  // therefore depend on their order, and a failed one makes the next ones fail too.
  const char* current = "admin";
  const char* currentPassword = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LarchClient client;
    ConnectAndLogin(client, current, currentPassword);
    client.setLogin(c.name, c.password);

    std::string sec = ReadFile(server.Directory() + "/larchd.sec");
    // The size counts UTF-8 bytes, not letters: "boss=" is 5 and "админ=" is 11. The salt's 32 hex
    // digits start right after it.
    std::string prefix = std::string(c.name) + "=";
    ASSERT_EQ(sec.compare(0, prefix.size(), prefix), 0) << sec;
    // The salt is 16 uppercase hexadecimal characters, stored as the hex of those bytes.
    std::string salt = Hex(sec.substr(prefix.size(), 32));
    for (char ch : salt) EXPECT_TRUE(isdigit(ch) || (ch >= 'A' && ch <= 'F')) << salt;

    LarchClient again;
    Connect(again);
    CountedString refusal;
    // The old login is tried first, on the same connection as the new one, which works because a
    // refusal leaves the connection open. In the first round this also shows that admin with an
    // empty password stops working once an account is stored.
    EXPECT_FALSE(again.login(current, currentPassword, &refusal)) << "the old login still works";
    EXPECT_TRUE(again.login(c.name, c.password, &refusal)) << refusal.CStr();
    // Settings are refused before login, so an exception here would mean the accepted login had no
    // effect on the server.
    again.getSettings();
    current = c.name;
    currentPassword = c.password;
  }
}

TEST_F(ClientAgainstServer, TwoSetLoginsGetDifferentSalts) {
  LarchClient client;
  ConnectAndLogin(client);
  client.setLogin("admin", "x");
  std::string first = ReadFile(server.Directory() + "/larchd.sec");
  client.setLogin("admin", "x");
  std::string second = ReadFile(server.Directory() + "/larchd.sec");
  // 6 is the length of "admin=" and 32 the hex digits of the salt. Name and password are the same
  // both times, and the cut leaves out the hash, so a difference can come from the salt alone.
  EXPECT_NE(first.substr(0, 6 + 32), second.substr(0, 6 + 32));
}

TEST(ClientConnect, NothingListeningIsAClearRefusal) {
  uint16_t port = testsupport::FreePort();
  LarchClient client;
  try {
    client.connect("127.0.0.1", port);
    FAIL() << "connected to a port nobody listens on";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.code, static_cast<int32_t>(platform::kErrorConnectionRefused));
    EXPECT_THAT(e.what(), HasSubstr("Connection refused"));
  }
  EXPECT_FALSE(client.isConnected());
}

// A one-connection server on 127.0.0.1 whose behaviour a test scripts. The script runs on its
// own thread with the accepted connection.
class FakeServer {
 public:
  // Borrows the socket. The thread in FakeServer closes it once the script has returned, so a
  // script must not keep the connection for later.
  class Connection {
   public:
    explicit Connection(platform::SocketHandle handle) : socket(handle) {}
    // Some scripts send to a client that has given up; what arrived is checked on the client.
    void Send(const std::string& bytes) {
      (void)platform::SendAll(socket, bytes.data(), bytes.size());
    }
    // Exactly n bytes, or fewer when the peer closed or 5 s passed.
    std::string Receive(size_t n) {
      std::string bytes(n, '\0');
      size_t have = 0;
      while (have < n) {
        size_t done = 0;
        // The 5 s apply to each read, not to the whole call, so a peer that sends a few bytes at a
        // time can hold it longer.
        if (!platform::ReceiveSome(socket, &bytes[have], n - have, 5000, &done) || done == 0) break;
        have += done;
      }
      bytes.resize(have);
      return bytes;
    }
    // Waits until the client closes (bounded).
    void AwaitClose() {
      char scratch[256];
      size_t done = 1;
      // Whatever still arrives is read and dropped. The loop ends when a read fails, runs into its
      // limit or reports zero bytes, which is the peer's close.
      while (platform::ReceiveSome(socket, scratch, sizeof scratch, 5000, &done) && done != 0) {
      }
    }

   private:
    platform::SocketHandle socket;
  };

  // Port 0 lets the system pick a free port, so tests can run side by side. The listener is opened
  // before the thread starts because the thread reads it, and a client may connect as soon as the
  // constructor returns.
  explicit FakeServer(std::function<void(Connection&)> script) {
    listener = platform::ListenLoopback(0, &port);
    EXPECT_NE(listener, platform::kInvalidSocket);
    // The script is copied into the thread, since the parameter is gone after the constructor.
    // What the script itself captured by reference must outlive this object, so tests declare such
    // variables before the server.
    thread = std::thread([this, script] {
      // The limit keeps the destructor's join from hanging when a test fails before it connects.
      platform::SocketHandle socket = platform::AcceptConnection(listener, 10000);
      if (socket == platform::kInvalidSocket) return;
      Connection connection(socket);
      script(connection);
      // Returning from the script is what closes the connection, so a script that wants the client
      // to see an open but silent server has to wait in AwaitClose.
      EXPECT_TRUE(platform::CloseSocket(socket));
    });
  }
  // Joins first because the thread still uses the listener. Tests declare the client after the
  // server, so the client is destroyed earlier, its socket closes, and a script waiting in
  // AwaitClose can end.
  ~FakeServer() {
    thread.join();
    EXPECT_TRUE(platform::CloseSocket(listener));
  }
  uint16_t Port() const { return port; }

 private:
  platform::SocketHandle listener = platform::kInvalidSocket;
  uint16_t port = 0;
  std::thread thread;
};

const std::string kHandshake = Hex(testsupport::kHandshakeHex);

// A fake server that exchanges the handshake and then runs the rest of the script.
FakeServer AfterHandshake(std::function<void(FakeServer::Connection&)> rest) {
  // The object is built directly in the caller's variable. It can be neither copied nor moved, and
  // its thread holds the this pointer, so it must stay a plain returned temporary.
  return FakeServer([rest](FakeServer::Connection& c) {
    c.Send(kHandshake);
    // Both sides send the same bytes. On a mismatch the script ends and the connection closes, so
    // the test sees a closed connection instead of its scripted reply.
    if (c.Receive(kHandshake.size()) != kHandshake) return;
    rest(c);
  });
}

TEST(ClientAgainstFakeServer, AServerThatClosesMidReplyIsAClosedConnection) {
  struct Case {
    const char* what;
    std::string sent;  // before the server closes
  };
  const Case cases[] = {
      {"nothing", ""},
      {"half a header", Hex("01")},
      {"a long header cut short", Hex("ff 01 00")},
      {"a value cut short", Hex("01 05 01 02")},
      {"the first of three items", Item(1, "ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server([&](FakeServer::Connection& conn) {
      conn.Send(kHandshake);
      // The request is read before the script ends, because closing a socket with unread data can
      // reset the connection, and the client would then report a socket error instead of an
      // orderly close.
      conn.Receive(kHandshake.size() + 2);  // handshake and the settings request
      conn.Send(c.sent);
    });
    LarchClient client;
    client.connect("127.0.0.1", server.Port());
    try {
      client.getSettings();
      FAIL() << "no failure";
    } catch (const ConnectionClosedException& e) {
      // The message has to say what the client was waiting for, not just that the connection
      // ended.
      EXPECT_THAT(e.what(), HasSubstr("the settings"));
    }
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(ClientAgainstFakeServer, ABadHandshakeIsAProtocolError) {
  const std::string cases[] = {
      "HTTP/1.1 400 Bad Request\r\n\r\n",
      Hex("c9 06 74 69 6f 00 01 01 07 04 0a 00 00 00"),  // byte 6 of the header is not 0
      Hex("c9 06 74 69 6f 00 01 00 07 04 0b 00 00 00"),  // protocol version 11
      Hex("c9 06 74 69 6f 00 01 00 07 02 0a 00"),        // version item of 2 bytes
  };
  for (const std::string& answer : cases) {
    SCOPED_TRACE(answer);
    FakeServer server([&](FakeServer::Connection& conn) {
      conn.Send(answer);
      // The connection stays open after the answer, so the client must reject the bytes
      // themselves. The last case is two bytes shorter than a full answer, and a client that
      // waited for them would time out instead.
      conn.AwaitClose();
    });
    LarchClient client;
    EXPECT_THROW(client.connect("127.0.0.1", server.Port()), ProtocolException);
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(ClientAgainstFakeServer, AnErrorItemBecomesServerErrorWithTheDecodedText) {
  struct Case {
    std::string value;
    const char* text;
  };
  // The expected texts are UTF-8 whatever the server sent: the 8 bytes of the second case become
  // 16.
  const Case cases[] = {
      {"Unknown request", "Unknown request"},
      {"\xCD\xE5\xE2\xE5\xF0\xED\xE0\xFF", "Неверная"},  // Windows-1251
      {"\x07\x0B"
       "日本",
       "日本"},  // UTF-8 behind the marker
  };
  for (const Case& c : cases) {
    FakeServer server = AfterHandshake([&](FakeServer::Connection& conn) {
      conn.Receive(4);
      conn.Send(Item(13, c.value));
      conn.AwaitClose();
    });
    LarchClient client;
    client.connect("127.0.0.1", server.Port());
    try {
      client.ping();
      FAIL() << "no failure";
    } catch (const ServerErrorException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(ClientAgainstFakeServer, UnexpectedOrMalformedRepliesAreProtocolErrors) {
  struct Case {
    const char* what;
    std::function<void(LarchClient&)> call;
    std::string reply;
  };
  // In the 2 GiB case the length bytes f0 ff ff 7f, lowest first, give 2,147,483,632, and no value
  // follows. The client has to refuse the declared length rather than wait for the data or reserve
  // memory for it.
  const Case cases[] = {
      {"another item instead of the ping reply", [](LarchClient& c) { c.ping(); }, Item(5)},
      {"a settings version of 8 bytes", [](LarchClient& c) { c.getSettings(); },
       Item(1, "x") + Item(2, std::string(8, '\1')) + Item(4)},
      {"a settings file declared as nearly 2 GiB", [](LarchClient& c) { c.getSettings(); },
       Hex("ff 01 f0 ff ff 7f")},
      {"a challenge with a salt of 15 bytes", [](LarchClient& c) { c.login("admin", ""); },
       Item(22, std::string(15, 'A')) + Item(24, std::string(16, 'B')) + Item(9)},
      {"a challenge without a nonce", [](LarchClient& c) { c.login("admin", ""); },
       Item(22, std::string(16, 'A')) + Item(9)},
      {"a login answer that is neither success nor refusal",
       [](LarchClient& c) { c.login("admin", ""); },
       Item(22, std::string(16, 'A')) + Item(24, std::string(16, 'B')) + Item(9) + Item(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply goes out in one piece. In the last login case it already holds the answer to a
    // response the client has yet to send, so the script needs no second step.
    FakeServer server = AfterHandshake([&](FakeServer::Connection& conn) {
      conn.Receive(2);  // the first item's header is enough to know a request came
      conn.Send(c.reply);
      conn.AwaitClose();
    });
    LarchClient client;
    client.connect("127.0.0.1", server.Port());
    EXPECT_THROW(c.call(client), ProtocolException);
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(ClientAgainstFakeServer, NoReplyWithinTheLimitIsATimeout) {
  FakeServer server = AfterHandshake([](FakeServer::Connection& conn) { conn.AwaitClose(); });
  LarchClient client;
  client.connect("127.0.0.1", server.Port());
  // Set after connect, so the short limit covers the ping and not the handshake. It is well below
  // the 5 s of AwaitClose, so the client gives up before the server does.
  client.setReplyTimeout(200);
  EXPECT_THROW(client.ping(), ReplyTimeoutException);
  EXPECT_FALSE(client.isConnected());
}

TEST(ClientAgainstFakeServer, ATlsHandshakeThatStallsOrIsCutOffFailsAndCloses) {
  LarchClient::Security security;
  security.tls = true;
  {
    FakeServer server([](FakeServer::Connection& conn) { conn.AwaitClose(); });  // no answer
    LarchClient client;
    client.setSecurity(security);
    // Has to come before connect here, because the TLS handshake runs inside connect.
    client.setReplyTimeout(200);
    try {
      client.connect("127.0.0.1", server.Port());
      FAIL() << "connected";
    } catch (const ReplyTimeoutException& e) {
      EXPECT_THAT(e.what(), HasSubstr("within 200 ms in the TLS handshake"));
    }
    EXPECT_FALSE(client.isConnected());
  }
  {
    // The record header of the client's hello, then the server closes.
    FakeServer server([](FakeServer::Connection& conn) { conn.Receive(5); });
    LarchClient client;
    client.setSecurity(security);
    try {
      client.connect("127.0.0.1", server.Port());
      FAIL() << "connected";
    } catch (const ConnectionClosedException& e) {
      EXPECT_THAT(e.what(), HasSubstr("closed the connection in the TLS handshake"));
    }
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(ClientAgainstFakeServer, SetLoginSendsTheNameAsUtf8BytesWithAHashOfTheSalt) {
  // Filled by the script before it sends its reply, and read by the test after setLogin has
  // returned.
  std::string received;
  FakeServer server = AfterHandshake([&](FakeServer::Connection& conn) {
    // 65, then 20 with 10 name bytes, 21 with 32, 22 with 16, then 9: 68 bytes.
    received = conn.Receive(2 + 2 + 10 + 2 + 32 + 2 + 16 + 2);
    conn.Send(Item(9));
    conn.AwaitClose();
  });
  LarchClient client;
  client.connect("127.0.0.1", server.Port());
  client.setLogin("админ", "pw");
  client.close();
  ASSERT_EQ(received.size(), 68u);
  // Each item starts with its number and its length in hex: 41 00 is item 65 without a value, 14
  // 0a is item 20 with 10 bytes.
  EXPECT_EQ(received.substr(0, 4), Hex("41 00 14 0a"));
  EXPECT_EQ(received.substr(4, 10), "админ");
  EXPECT_EQ(received.substr(14, 2), Hex("15 20"));
  EXPECT_EQ(received.substr(48, 2), Hex("16 10"));
  EXPECT_EQ(received.substr(66), Hex("09 00"));
  uint8_t salt[16], expected[32];
  // The salt differs from call to call, so it is taken from the request: it starts at byte 50,
  // after the hash at 16 to 47 and its own two header bytes.
  std::memcpy(salt, received.data() + 50, 16);
  // Uses the client's own hash function, so this checks that the hash sent belongs to the name,
  // salt and password, not that the algorithm is right. The login tests against the real server
  // cover that.
  LarchClient::accountHash("админ", salt, "pw", expected);
  EXPECT_EQ(received.substr(16, 32), std::string(reinterpret_cast<char*>(expected), 32));
}

}  // namespace
