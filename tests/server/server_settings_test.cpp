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
  explicit SettingsServer(const std::string& program) : Server(1, program.c_str()) {}
  Client* createClient() override { return new Client(); }
};

class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("larch_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void WriteIni(const std::string& text) { std::ofstream(dir / "larchd.ini") << text; }
  std::string Program() const { return (dir / "larchd").string(); }

  fs::path dir;
};

TEST_F(ServerSettingsTest, SettingsFileLiesBesideTheProgram) {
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

TEST_F(ServerSettingsTest, PortFromTheSettingsFile) {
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
    fs::remove(dir / "larchd.ini");
    if (c.ini != nullptr) WriteIni(c.ini);
    SettingsServer server(Program());
    server.loadSettings();
    EXPECT_EQ(server.port(), c.port) << "settings file: " << (c.ini ? c.ini : "(none)");
  }
}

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
  const uint32_t peer7 = 0x0701A8C0, peer8 = 0x0801A8C0, peer9 = 0x0901A8C0;  // network order
  const uint32_t outside = 0x0101010A;
  EXPECT_FALSE(server.isAddressAllowed(peer7));
  EXPECT_TRUE(server.isAddressAllowed(peer8));
  EXPECT_FALSE(server.isAddressAllowed(peer9));
  EXPECT_FALSE(server.isAddressAllowed(outside));
  EXPECT_FALSE(server.isAddressAllowed(0x01010101));

  // a second load adds the entries again on top of the current ones
  server.loadSettings();
  EXPECT_EQ(server.ipMasks().size(), 6u);
}

TEST_F(ServerSettingsTest, AFailedReloadLeavesThePreviousMasksInForce) {
  WriteIni("[common]\nip_mask=192.168.*\nban_mask=192.168.1.7\n");
  SettingsServer server(Program());
  server.loadSettings();
  ASSERT_EQ(server.ipMasks().size(), 2u);
  const uint32_t banned = 0x0701A8C0, allowed = 0x0801A8C0, outside = 0x0101010A;
  ASSERT_FALSE(server.isAddressAllowed(banned));
  ASSERT_FALSE(server.isAddressAllowed(outside));

  // The settings path becomes a directory: it exists but cannot be read.
  fs::remove(dir / "larchd.ini");
  fs::create_directory(dir / "larchd.ini");
  EXPECT_ANY_THROW(server.reloadSettings());
  server.reload();  // on request: logged, nothing thrown
  EXPECT_EQ(server.ipMasks().size(), 2u);
  EXPECT_FALSE(server.isAddressAllowed(banned));
  EXPECT_TRUE(server.isAddressAllowed(allowed));
  EXPECT_FALSE(server.isAddressAllowed(outside));
}

// "line:error|warning:what:text" for every finding, one per line.
std::string Findings(const SettingsFindings& findings) {
  std::string out;
  for (const SettingsFinding& f : findings)
    out += std::to_string(f.line) + ":" + (f.error ? "error" : "warning") + ":" + f.what.CStr() +
           ":" + f.text.CStr() + "\n";
  return out;
}

TEST(SettingsFindingsTest, WhatReadingTheSettingsFinds) {
  const struct {
    const char* name;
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
    EXPECT_EQ(Findings(Server::checkSettings(
                  CountedString(c.text.data(), static_cast<int32_t>(c.text.size())))),
              c.findings);
  }
}

TEST_F(ServerSettingsTest, ABomAndAZeroByteAsTheServerReadsThem) {
  // The byte-order mark no longer hides the section; a zero byte still ends the reading, and the
  // mask after it is not applied (but reported).
  const std::string text = "\xEF\xBB\xBF[common]\nclient_port=5000\nban_mask=10.0.0.1\n" +
                           std::string(1, '\0') + "\nip_mask=127.0.0.3\n";
  std::ofstream(dir / "larchd.ini", std::ios::binary) << text;
  SettingsServer server(Program());
  server.loadSettings();
  EXPECT_EQ(server.port(), 5000);
  EXPECT_EQ(server.ipMasks().size(), 1u);
}

TEST_F(ServerSettingsTest, CheckingLeavesTheLiveSettingsAlone) {
  WriteIni("[common]\nclient_port=5000\nban_mask=10.0.0.1\n");
  SettingsServer server(Program());
  server.loadSettings();
  SettingsFindings findings =
      Server::checkSettings(CountedString("[common]\nclient_port=6000\nip_mask=127.*\n"));
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(server.port(), 5000);
  EXPECT_EQ(server.ipMasks().size(), 1u);
}

}  // namespace
