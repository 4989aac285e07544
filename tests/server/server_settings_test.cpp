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

}  // namespace
