// The settings file as the server reads it: where it lies, which lines count and what they set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/client.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;

// A server whose program (and so its larchd.ini) lies in a fresh directory of its own.
class SettingsServer : public Server {
 public:
  // The program file itself need not exist: SetUp creates only the directory, and the server uses
  // this path to work out where its settings file lies.
  explicit SettingsServer(const std::string& program) : Server(1, program.c_str()) {}
  // Satisfies the Server interface only. No test here runs the loop or connects, so what is
  // checked comes from the settings calls alone.
  Client* createClient() override { return new Client(); }
};

// Gives each test a directory of its own. Servers are built inside the test bodies, after or
// before the settings file is written, because nothing is read from it until loadSettings() is
// called.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed can be the same from one run to the next, so the test name is what keeps the tests
    // of this fixture apart. Two tests of this fixture therefore never share a larchd.ini.
    dir = fs::temp_directory_path() /
          ("larch_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory name can recur, so whatever an interrupted run left behind goes first; a stale
    // larchd.ini would otherwise be read by a case that expects none. Removing a path that does
    // not exist is not an error.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Servers are locals of the test bodies, so they are already destroyed when the directory is
  // removed.
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
  // before a server reads it. An existing file is replaced, not appended to. The stream is in text
  // mode; a test that depends on exact bytes opens its own in binary mode.
  void WriteIni(const std::string& text) { std::ofstream(dir / "larchd.ini") << text; }
  // Has no extension, so the settings path derived from it is this path plus ".ini", the very file
  // WriteIni writes.
  std::string Program() const { return (dir / "larchd").string(); }

  fs::path dir;
};

TEST_F(ServerSettingsTest, SettingsFileLiesBesideTheProgram) {
  // The temporary server lives until the end of the full expression, long enough for std::string
  // to copy the characters CStr() points to. Comparing std::string objects compares the text and
  // not the pointers.
  EXPECT_EQ(std::string(SettingsServer(Program()).settingsPath().CStr()), Program() + ".ini");
  // only a lower-case ".exe" is removed
  EXPECT_EQ(std::string(SettingsServer(Program() + ".exe").settingsPath().CStr()),
            Program() + ".ini");
  EXPECT_EQ(std::string(SettingsServer(Program() + ".EXE").settingsPath().CStr()),
            Program() + ".EXE.ini");
}

struct PortCase {
  const char* ini;  // null: no settings file
  uint16_t port;
};

// Any value that is not taken shows as the default, 4997. Section and key names must match in
// case, and a line counts only inside [common].
TEST_F(ServerSettingsTest, PortFromTheSettingsFile) {
  // The cases above 65535 are chosen to reveal a value cut to 16 bits: 70000 would become 4464 and
  // 4294967295 would become 65535, both usable ports, where 4997 is expected. The repeated 5000,
  // 6000, 5000 shows that a later line replaces an earlier one even when it goes back to a value
  // already seen.
  const PortCase cases[] = {
      {nullptr, 4997},
      {"", 4997},
      {"[common]\nclient_port=5000\n", 5000},
      {"[common]\nclient_port = 6001 # comment\n", 6001},
      {"[common]\nclient_port=65535\n", 65535},
      {"[common]\nclient_port=0\n", 4997},
      {"[common]\nclient_port=abc\n", 4997},
      {"[common]\nclient_port=\n", 4997},
      {"[common]\nclient_port=-1\n", 4997},
      {"[common]\nclient_port=65536\n", 4997},  // no TCP port: ignored, not cut to 16 bits
      {"[common]\nclient_port=70000\n", 4997},
      {"[common]\nclient_port=4294967295\n", 4997},
      {"[common]\nclient_port=99999999999999999999999\n", 4997},
      {"[Common]\nclient_port=5000\n", 4997},
      {"client_port=5000\n[common]\n", 4997},
      {"[common]\nClient_Port=5000\n", 4997},
      {"[common]\nclient_port=5000\n[other]\nclient_port=6000\n", 5000},
      // the last valid line wins; invalid ones keep what was there
      {"[common]\nclient_port=5000\nclient_port=6000\nclient_port=5000\n", 5000},
      {"[common]\nclient_port=6000\nclient_port=0\nclient_port=70000\nclient_port=x\n", 6000},
      // a malformed section header ends the reading
      {"[common]\nclient_port=5000\n[bad\nclient_port=6000\n", 5000},
  };
  for (const PortCase& c : cases) {
    // Takes away the previous case's file, so that a null ini really means no file. For the first
    // case there is nothing to remove, which is no error.
    fs::remove(dir / "larchd.ini");
    if (c.ini != nullptr) WriteIni(c.ini);
    // A new server for each case: on a reused one, a port set by an earlier case could pass for
    // the result of a line that was ignored.
    SettingsServer server(Program());
    server.loadSettings();
    EXPECT_EQ(server.port(), c.port) << "settings file: " << (c.ini ? c.ini : "(none)");
  }
}

// Of the five mask lines only the two inside [common] count. One gives a single pattern, the other
// two patterns separated by a semicolon, hence three masks.
TEST_F(ServerSettingsTest, MasksFromTheSettingsFile) {
  WriteIni(
      "ip_mask=1.1.1.1\n"
      "[common]\n"
      "ip_mask=192.168.*\n"
      "ban_mask = 192.168.1.7;192.168.1.9\n"
      "[other]\n"
      "ban_mask=192.168.1.8\n");
  SettingsServer server(Program());
  server.loadSettings();
  ASSERT_EQ(server.ipMasks().size(), 3u);
  // Network order as a little-endian machine reads it: 0x0701A8C0 lies in memory as C0 A8 01 07,
  // which is 192.168.1.7. The last part of the address is thus the leading byte of the constant.
  const uint32_t peer7 = 0x0701A8C0, peer8 = 0x0801A8C0, peer9 = 0x0901A8C0;  // network order
  const uint32_t outside = 0x0101010A;
  EXPECT_FALSE(server.isAddressAllowed(peer7));
  EXPECT_TRUE(server.isAddressAllowed(peer8));
  EXPECT_FALSE(server.isAddressAllowed(peer9));
  EXPECT_FALSE(server.isAddressAllowed(outside));
  EXPECT_FALSE(server.isAddressAllowed(0x01010101));

  // a second load gives the same masks, not the entries twice
  server.loadSettings();
  EXPECT_EQ(server.ipMasks().size(), 3u);
}

// A reload must take effect as a whole or not at all. The test loads good settings, makes the file
// unreadable, tries both ways of reloading, then looks at each place the settings are kept.
TEST_F(ServerSettingsTest, AFailedReloadKeepsEverySettingInForce) {
  // The values differ from the defaults where it matters: item_timeout is 30 and
  // login_max_failures is 5 when not set. A failed reload that fell back on defaults would
  // therefore show in the checks below.
  WriteIni(
      "[common]\nip_mask=192.168.*\nban_mask=192.168.1.7\nitem_timeout=5\n"
      "login_max_failures=7\nlogin_delay_ms=250\nrefusal_log_burst=3\n");
  SettingsServer server(Program());
  server.loadSettings();
  ASSERT_EQ(server.ipMasks().size(), 2u);
  const uint32_t banned = 0x0701A8C0, allowed = 0x0801A8C0, outside = 0x0101010A;
  // Makes sure the masks work before the reload fails; otherwise the same checks afterwards would
  // prove nothing about keeping them.
  ASSERT_FALSE(server.isAddressAllowed(banned));
  ASSERT_FALSE(server.isAddressAllowed(outside));

  // The settings path becomes a directory: it exists but cannot be read.
  fs::remove(dir / "larchd.ini");
  fs::create_directory(dir / "larchd.ini");
  // This call passes the failure on to its caller, unlike reload() below. Both attempts come
  // before the checks, so the settings have to survive each of them.
  EXPECT_ANY_THROW(server.reloadSettings());
  server.reload();  // on request: logged, nothing thrown
  EXPECT_EQ(server.ipMasks().size(), 2u);
  EXPECT_FALSE(server.isAddressAllowed(banned));
  EXPECT_TRUE(server.isAddressAllowed(allowed));
  EXPECT_FALSE(server.isAddressAllowed(outside));
  // every limit too, not only the masks
  EXPECT_EQ(server.limits().settings.itemTimeout, 5u);
  // The login limits are looked at twice, in the guard that applies them and in the server's
  // settings value further down, so that the two cannot drift apart after a failed reload.
  EXPECT_EQ(server.loginGuard().currentLimits().maxFailures, 7u);
  EXPECT_EQ(server.loginGuard().currentLimits().delayMs, 250u);
  EXPECT_EQ(server.refusals().currentLimits().burst, 3u);
  EXPECT_EQ(server.settings().login.maxFailures, 7u);
}

// "line:error|warning:what:text" for every finding, one per line.
std::string Findings(const SettingsFindings& findings) {
  // Joins the findings in the order they were reported, so comparing the result checks their order
  // and number as well as their content. No findings give an empty string.
  std::string out;
  for (const SettingsFinding& f : findings)
    out += std::to_string(f.line) + ":" + (f.error ? "error" : "warning") + ":" + f.what.CStr() +
           ":" + f.text.CStr() + "\n";
  return out;
}

// Runs the check on text alone, without a server or a file. Line numbers start at 1 and count
// every line, section headers and comments included.
TEST(SettingsFindingsTest, WhatReadingTheSettingsFinds) {
  // A mask that does not parse is an error, while an ignored number or unknown key is a warning.
  // Where the reading ends early, it is an error if [common] is being read or has not yet been
  // reached, and a warning if the end comes in or at a later section. The reported text is the
  // line as written, trailing comment included, but without its line ending or anything from a
  // zero byte on.
  const struct {
    const char* name;
    // A std::string and not a plain pointer, because some cases hold a zero byte. Those are put
    // together from pieces, since a literal converted on its own would stop at the zero.
    std::string text;
    const char* findings;
  } cases[] = {
      {"clean", "# c\n[common]\nclient_port=5000\nip_mask=10.*; 127.0.0.1\nban_mask=10.1\n", ""},
      {"lines that start with a semicolon are comments", "[common]\n; note\n;k=v\n", ""},
      {"other sections and lines before any section are not looked at",
       "x=1\n[other]\nanything=goes\nip_mask=nonsense\n", ""},
      {"unknown key and invalid ports",
       "[common]\nfoo=1\nclient_port=abc\nclient_port=70000\nclient_port=5000x\nclient_port=0\n",
       "2:warning:unknown key, ignored:foo=1\n"
       "3:warning:invalid value, ignored:client_port=abc\n"
       "4:warning:invalid value, ignored:client_port=70000\n"
       "5:warning:invalid value, ignored:client_port=5000x\n"
       "6:warning:invalid value, ignored:client_port=0\n"},
      {"masks that do not parse",
       "[common]\r\nip_mask=127.0.0.x\r\nban_mask=\r\nban_mask = 1.2.3.4.5 # five\r\n",
       "2:error:not an address pattern:ip_mask=127.0.0.x\n"
       "3:error:not an address pattern:ban_mask=\n"
       "4:error:not an address pattern:ban_mask = 1.2.3.4.5 # five\n"},
      {"a zero byte inside common hides the lines after it",
       std::string("[common]\nclient_port=5000") + '\0' + "\nip_mask=127.0.0.3\n",
       "2:error:a zero byte ends the reading here, the lines after it are ignored:"
       "client_port=5000\n"},
      {"a zero byte in another section, common after it",
       std::string("[other]\nk=v") + '\0' + "\n[common]\nip_mask=127.0.0.3\n",
       "2:error:a zero byte ends the reading here, the lines after it are ignored:k=v\n"},
      {"a zero byte at the very end of another section",
       std::string("[common]\nclient_port=5000\n[other]\nk=v") + '\0' + "\nmore\n",
       "4:warning:a zero byte ends the reading here, the lines after it are ignored:k=v\n"},
      {"a malformed header before common", "[other\nk=v\n[common]\nip_mask=127.0.0.3\n",
       "1:error:malformed section header ends the reading here, the lines after it are "
       "ignored:[other\n"},
      {"a malformed common header", "[common\nip_mask=127.0.0.3\n",
       "1:error:malformed section header ends the reading here, the lines after it are "
       "ignored:[common\n"},
      {"a malformed header after common", "[common]\nclient_port=5000\n[other\nk=v\n",
       "3:warning:malformed section header ends the reading here, the lines after it are "
       "ignored:[other\n"},
      {"a byte-order mark does not hide the first section", "\xEF\xBB\xBF[common]\nfoo=1\n",
       "2:warning:unknown key, ignored:foo=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed explicitly so that the text reaches the check whole, with its zero
    // bytes and the lines that follow them.
    EXPECT_EQ(Findings(ServerSettings::check(
                  CountedString(c.text.data(), static_cast<int32_t>(c.text.size())))),
              c.findings);
  }
}

TEST_F(ServerSettingsTest, ABomAndAZeroByteAsTheServerReadsThem) {
  // The byte-order mark no longer hides the section; a zero byte still ends the reading, and the
  // mask after it is not applied (but reported).
  const std::string text = "\xEF\xBB\xBF[common]\nclient_port=5000\nban_mask=10.0.0.1\n" +
                           std::string(1, '\0') + "\nip_mask=127.0.0.3\n";
  // Binary mode keeps the bytes exactly as given, with no translation of line ends, and writing a
  // std::string puts out its full size, zero byte included.
  std::ofstream(dir / "larchd.ini", std::ios::binary) << text;
  SettingsServer server(Program());
  server.loadSettings();
  EXPECT_EQ(server.port(), 5000);
  // The one mask is the ban_mask, whose line is complete before the zero byte. An ip_mask taken
  // from beyond it would make two.
  EXPECT_EQ(server.ipMasks().size(), 1u);
}

TEST_F(ServerSettingsTest, CheckingLeavesTheLiveSettingsAlone) {
  WriteIni("[common]\nclient_port=5000\nban_mask=10.0.0.1\n");
  SettingsServer server(Program());
  server.loadSettings();
  // The text differs from the live settings in both respects: a port of 6000 would show that it
  // had replaced them, and a count of two that its mask had been added.
  SettingsFindings findings =
      ServerSettings::check(CountedString("[common]\nclient_port=6000\nip_mask=127.*\n"));
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(server.port(), 5000);
  EXPECT_EQ(server.ipMasks().size(), 1u);
}

}  // namespace

namespace {

// Every key of "common" with a value taken and values ignored: a key's field, how the line is
// reported, and the field afterwards (an ignored value leaves the default).
TEST(ServerSettingsKeys, EachKeyWithItsRange) {
  using F = uint64_t (*)(const ServerSettings&);
  // Lambdas without captures convert to the plain function pointer F, so one table can reach
  // fields of different types, each widened to uint64_t. Enumerations such as plainAdmin are cast
  // for the same reason.
  const struct {
    // A single line of [common]. Keys are matched by case, so Item_Timeout is unknown, yet the
    // value None is taken for plain_admin. Spaces around key and value and a trailing # comment do
    // not count.
    const char* line;
    F field;
    // For an ignored line this is the default, so the number also pins that default down:
    // source_prefix_v4=33 is past the 32 bits of an address and leaves 24. Zero is judged key by
    // key: taken for items_per_pass and tls_port, ignored for login_addresses and
    // login_forget_seconds. Width differs too: 4294967296 is too large for
    // max_connections_per_address, while unsent_memory takes 8589934592.
    uint64_t expected;
    const char* finding;  // "" when the line is taken
  } cases[] = {
      {"handshake_timeout=3",
       [](const ServerSettings& s) -> uint64_t { return s.limits.handshakeTimeout; }, 3, ""},
      {"handshake_timeout= 0 ",
       [](const ServerSettings& s) -> uint64_t { return s.limits.handshakeTimeout; }, 0, ""},
      {"handshake_timeout=-1",
       [](const ServerSettings& s) -> uint64_t { return s.limits.handshakeTimeout; }, 10,
       "invalid value, ignored"},
      {"handshake_timeout=1.5",
       [](const ServerSettings& s) -> uint64_t { return s.limits.handshakeTimeout; }, 10,
       "invalid value, ignored"},
      {"item_timeout=abc", [](const ServerSettings& s) -> uint64_t { return s.limits.itemTimeout; },
       30, "invalid value, ignored"},
      {"item_timeout=", [](const ServerSettings& s) -> uint64_t { return s.limits.itemTimeout; },
       30, "invalid value, ignored"},
      {"login_timeout=120",
       [](const ServerSettings& s) -> uint64_t { return s.limits.loginTimeout; }, 120, ""},
      {"idle_timeout=600", [](const ServerSettings& s) -> uint64_t { return s.limits.idleTimeout; },
       600, ""},
      {"max_connections_per_address=4096",
       [](const ServerSettings& s) -> uint64_t { return s.limits.maxConnectionsPerAddress; }, 4096,
       ""},
      {"max_connections_per_address=4294967296",
       [](const ServerSettings& s) -> uint64_t { return s.limits.maxConnectionsPerAddress; }, 1024,
       "invalid value, ignored"},
      {"max_handshakes_per_address=8",
       [](const ServerSettings& s) -> uint64_t { return s.limits.maxHandshakesPerAddress; }, 8, ""},
      {"prelogin_memory=1048576",
       [](const ServerSettings& s) -> uint64_t { return s.limits.preLoginMemory; }, 1048576, ""},
      {"items_per_pass=0",
       [](const ServerSettings& s) -> uint64_t { return s.limits.itemsPerPass; }, 0, ""},
      // sources and server-wide shares
      {"source_prefix_v4=16",
       [](const ServerSettings& s) -> uint64_t { return s.limits.sourcePrefixV4; }, 16, ""},
      {"source_prefix_v4=33",
       [](const ServerSettings& s) -> uint64_t { return s.limits.sourcePrefixV4; }, 24,
       "invalid value, ignored"},
      {"source_prefix_v6=128",
       [](const ServerSettings& s) -> uint64_t { return s.limits.sourcePrefixV6; }, 128, ""},
      {"source_prefix_v6=129",
       [](const ServerSettings& s) -> uint64_t { return s.limits.sourcePrefixV6; }, 64,
       "invalid value, ignored"},
      {"prelogin_memory_per_source=65536",
       [](const ServerSettings& s) -> uint64_t { return s.limits.preLoginMemoryPerSource; }, 65536,
       ""},
      {"max_handshakes=0",
       [](const ServerSettings& s) -> uint64_t { return s.limits.maxHandshakes; }, 0, ""},
      {"max_prelogin_connections=-5",
       [](const ServerSettings& s) -> uint64_t { return s.limits.maxPreLoginConnections; }, 8192,
       "invalid value, ignored"},
      {"loopback_reserve=4",
       [](const ServerSettings& s) -> uint64_t { return s.limits.loopbackReserve; }, 4, ""},
      {"Item_Timeout=5", [](const ServerSettings& s) -> uint64_t { return s.limits.itemTimeout; },
       30, "unknown key, ignored"},
      {"login_max_failures=7",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxFailures; }, 7, ""},
      {"login_max_failures=7x",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxFailures; }, 5,
       "invalid value, ignored"},
      {"login_max_failures=99999999999999999999",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxFailures; }, 5,
       "invalid value, ignored"},
      {"login_free_failures=0",
       [](const ServerSettings& s) -> uint64_t { return s.login.freeFailures; }, 0, ""},
      {"login_delay_ms=3600000",
       [](const ServerSettings& s) -> uint64_t { return s.login.delayMs; }, 3600000, ""},
      {"login_max_delay_ms=3600001",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxDelayMs; }, 10000,
       "invalid value, ignored"},
      {"login_forget_seconds=0",
       [](const ServerSettings& s) -> uint64_t { return s.login.forgetSeconds; }, 600,
       "invalid value, ignored"},
      {"login_addresses=0",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxAddresses; }, 4096,
       "invalid value, ignored"},
      {"login_addresses=3",
       [](const ServerSettings& s) -> uint64_t { return s.login.maxAddresses; }, 3, ""},
      {"refusal_log_burst=0",
       [](const ServerSettings& s) -> uint64_t { return s.refusalLog.burst; }, 0, ""},
      {"refusal_log_window_seconds=86401",
       [](const ServerSettings& s) -> uint64_t { return s.refusalLog.windowSeconds; }, 60,
       "invalid value, ignored"},
      {"refusal_log_addresses=8",
       [](const ServerSettings& s) -> uint64_t { return s.refusalLog.maxAddresses; }, 8, ""},
      // replies not taken, server-wide
      {"unsent_memory=0", [](const ServerSettings& s) -> uint64_t { return s.unsent.memory; }, 0,
       ""},
      {"unsent_memory=8589934592",
       [](const ServerSettings& s) -> uint64_t { return s.unsent.memory; }, 8589934592ull, ""},
      {"unsent_memory=-1", [](const ServerSettings& s) -> uint64_t { return s.unsent.memory; },
       256ull * 1024 * 1024, "invalid value, ignored"},
      {"send_timeout=2", [](const ServerSettings& s) -> uint64_t { return s.unsent.sendTimeout; },
       2, ""},
      {"send_timeout=2s", [](const ServerSettings& s) -> uint64_t { return s.unsent.sendTimeout; },
       60, "invalid value, ignored"},
      {"login_failures_per_second=0",
       [](const ServerSettings& s) -> uint64_t { return s.login.failuresPerSecond; }, 0, ""},
      {"login_queue_per_source=0",
       [](const ServerSettings& s) -> uint64_t { return s.login.queuePerSource; }, 4,
       "invalid value, ignored"},
      {"login_queue_per_source=65",
       [](const ServerSettings& s) -> uint64_t { return s.login.queuePerSource; }, 4,
       "invalid value, ignored"},
      {"peer_log_lines_per_second=7",
       [](const ServerSettings& s) -> uint64_t { return s.refusalLog.peerLinesPerSecond; }, 7, ""},
      {"client_port=5000", [](const ServerSettings& s) -> uint64_t { return s.clientPort; }, 5000,
       ""},
      {"tls_port=4998", [](const ServerSettings& s) -> uint64_t { return s.tls.port; }, 4998, ""},
      {"tls_port=0", [](const ServerSettings& s) -> uint64_t { return s.tls.port; }, 0, ""},
      {"tls_port=65536", [](const ServerSettings& s) -> uint64_t { return s.tls.port; }, 0,
       "invalid value, ignored"},
      {"plain_admin=loopback",
       [](const ServerSettings& s) -> uint64_t { return static_cast<uint64_t>(s.plainAdmin); },
       static_cast<uint64_t>(PlainAdmin::kLoopback), ""},
      {"plain_admin = None # TLS only",
       [](const ServerSettings& s) -> uint64_t { return static_cast<uint64_t>(s.plainAdmin); },
       static_cast<uint64_t>(PlainAdmin::kNone), ""},
      {"plain_admin=localhost",
       [](const ServerSettings& s) -> uint64_t { return static_cast<uint64_t>(s.plainAdmin); },
       static_cast<uint64_t>(PlainAdmin::kAny), "invalid value, ignored"},
      {"plain_admin=",
       [](const ServerSettings& s) -> uint64_t { return static_cast<uint64_t>(s.plainAdmin); },
       static_cast<uint64_t>(PlainAdmin::kAny), "invalid value, ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SettingsFindings findings;
    // The header makes the tested line the second one. Without it the line would stand before any
    // section and be passed over with no finding, and ignored cases could not be told from taken
    // ones by their report.
    std::string text = std::string("[common]\n") + c.line + "\n";
    // Parsing returns a new value and appends what it found to the list. The list is optional:
    // other tests here call parse without one.
    ServerSettings settings = ServerSettings::parse(CountedString(text.c_str()), &findings);
    EXPECT_EQ(c.field(settings), c.expected);
    if (*c.finding == 0) {
      EXPECT_TRUE(findings.empty());
    } else {
      // Must stop the test on failure, because the next lines read the first element, which an
      // empty list does not have.
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_STREQ(findings[0].what.CStr(), c.finding);
      // An ignored value is only a warning, as a usable default remains in force.
      EXPECT_FALSE(findings[0].error);
    }
  }
}

// File names are kept as written: the space inside "larch key.pem" survives, and a relative path
// is not made absolute by parsing.
TEST(ServerSettingsKeys, TlsFilesAreTextsWithDefaults) {
  const struct {
    const char* lines;
    const char* certificate;
    const char* key;
    // An empty value is ignored and reported, so the last case gives two findings, one per key,
    // and both defaults stay.
    size_t findings;
  } cases[] = {
      {"", "larchd.crt", "larchd.key", 0},
      {"tls_certificate=/etc/ssl/larch.pem\ntls_private_key=keys/larch key.pem\n",
       "/etc/ssl/larch.pem", "keys/larch key.pem", 0},
      {"tls_certificate=\ntls_private_key=\n", "larchd.crt", "larchd.key", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    SettingsFindings findings;
    // The joined std::string is a temporary that lasts until the end of this declaration, so the
    // pointer from c_str() stays valid for the whole of the parse.
    ServerSettings settings = ServerSettings::parse(
        CountedString((std::string("[common]\n") + c.lines).c_str()), &findings);
    EXPECT_STREQ(settings.tls.certificate.CStr(), c.certificate);
    EXPECT_STREQ(settings.tls.privateKey.CStr(), c.key);
    EXPECT_EQ(findings.size(), c.findings);
  }
}

TEST(ServerSettingsKeys, AValueIsBuiltOnTheDefaultsEveryTime) {
  // The later of two lines wins; a key left out has its default, whatever an earlier text said.
  ServerSettings first = ServerSettings::parse(
      CountedString("[common]\nlogin_max_failures=9\nlogin_max_failures=8\nban_mask=10.1\n"));
  // Also shows that the limit is replaced, not kept at the first or the larger of the two values.
  EXPECT_EQ(first.login.maxFailures, 8u);
  EXPECT_EQ(first.masks.size(), 1u);
  ServerSettings second = ServerSettings::parse(CountedString("[common]\nitem_timeout=4\n"));
  // Compared with a default-constructed LoginLimits instead of a number, so this check holds
  // whatever the default is; only a value carried over from the first parse would break it.
  EXPECT_EQ(second.login.maxFailures, LoginLimits().maxFailures);
  EXPECT_EQ(second.masks.size(), 0u);
  EXPECT_EQ(second.limits.itemTimeout, 4u);
  // Only the lines inside the section are collected, not its header, so one setting gives one
  // entry. The size is asserted first because the next line reads that entry.
  ASSERT_EQ(second.commonLines.size(), 1u);
  EXPECT_STREQ(second.commonLines[0].CStr(), "item_timeout=4");
}

}  // namespace
