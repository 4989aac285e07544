// End to end with injected file faults (larchd_faults: larchd with faults armed from its
// environment): a settings or account change whose file cannot be written fails with an error
// item and leaves the old file as it was; log lines that cannot be written are lost without harm;
// the server goes on serving throughout.
#include <gtest/gtest.h>

#include <string>

#include "support/protocol_steps.h"
#include "support/server_fixture.h"

namespace testsupport {
namespace {

// Reads the current version and sends a whole change; the first reply item.
ReceivedItem ChangeSettings(TestClient& client, const std::string& text) {
  client.Send(Item(39));
  ReceivedItem item, version;
  EXPECT_TRUE(client.ReadItem(&item));
  EXPECT_TRUE(client.ReadItem(&version));
  EXPECT_TRUE(client.ReadItem(&item));
  client.Send(Item(40, text) + Item(2, version.value) + Item(26, "u") + Item(27, "pc") +
              Item(62, "1") + Item(9));
  ReceivedItem reply;
  EXPECT_TRUE(client.ReadItem(&reply));
  return reply;
}

// larchd_faults in place of larchd, with the given faults armed.
void StartWith(LarchServer& server, const std::string& faults) {
  server.UseProgram("larchd_faults");
  server.AddEnvironment("LARCH_TEST_FILE_FAULTS=" + faults);
  ASSERT_TRUE(server.Start());
}

class FileFaultsTest : public ::testing::Test {
 protected:
  void StartWith(const std::string& faults) { testsupport::StartWith(server, faults); }
  void TearDown() override {
    if (server.Running()) {
      EXPECT_EQ(server.Stop(), 0);
    }
  }
  LarchServer server;
};

TEST(FileFaults, FailedSettingsChangeLeavesTheOldFile) {
  const struct {
    const char* name;
    std::string fault;
    std::string error;  // part of the error item's text
  } cases[] = {
      {"disk full while writing", "write:larchd.ini.tmp:0:1:ENOSPC", "No space left on device"},
      {"temporary file cannot be made", "open:larchd.ini.tmp:0:1:EIO", "Input/output error"},
      {"rename fails", "rename:larchd.ini:0:1:EIO", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LarchServer s;
    StartWith(s, c.fault);
    const std::string old = ReadFile(s.Directory() + "/larchd.ini");
    {
      auto client = s.Handshaken();
      ASSERT_NE(client, nullptr);
      LogIn(*client);
      ReceivedItem reply = ChangeSettings(*client, old + "; changed\n");
      EXPECT_EQ(reply.tag, 13);
      EXPECT_NE(reply.value.find(c.error), std::string::npos) << reply.value;
      EXPECT_TRUE(client->WaitClosed());
    }
    EXPECT_EQ(ReadFile(s.Directory() + "/larchd.ini"), old);
    ExpectServing(s);
    // The fault has passed: the same change now goes through.
    auto again = s.Handshaken();
    ASSERT_NE(again, nullptr);
    LogIn(*again);
    EXPECT_EQ(ChangeSettings(*again, old + "; changed\n").tag, 2);
    EXPECT_EQ(ReadFile(s.Directory() + "/larchd.ini"), old + "; changed\n");
    EXPECT_EQ(s.Stop(), 0);
  }
}

TEST_F(FileFaultsTest, FailedAccountChangeLeavesTheOldAccount) {
  // The first account is stored; storing the second fails at the rename.
  StartWith("rename:larchd.sec:1:1:ENOSPC");
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  LogIn(*client);
  const std::string salt = "0123456789ABCDEF";
  client->Send(Item(65) + Item(20, "admin") + Item(21, Sha256("admin:" + salt + ":")) +
               Item(22, salt) + Item(9));
  ASSERT_EQ(client->Read(2), Hex("09 00"));
  const std::string stored = ReadFile(server.Directory() + "/larchd.sec");
  ASSERT_FALSE(stored.empty());
  client->Send(Item(65) + Item(20, "other") + Item(21, Sha256("other:" + salt + ":pw")) +
               Item(22, salt) + Item(9));
  ReceivedItem reply;
  ASSERT_TRUE(client->ReadItem(&reply));
  EXPECT_EQ(reply.tag, 13);
  EXPECT_NE(reply.value.find("No space left on device"), std::string::npos) << reply.value;
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(ReadFile(server.Directory() + "/larchd.sec"), stored);
  ExpectServing(server);
}

TEST_F(FileFaultsTest, LostLogLinesDoNoHarm) {
  // Every write of the main log fails for a while after start-up: the lines of that time are
  // lost, the connections are served all the same, and later lines are written again.
  StartWith("write:larchd.log:4:6:ENOSPC");
  for (int i = 0; i < 9; ++i) {
    // Each ends with two Info lines (disconnection, connection count), logged in one pass of the
    // server's loop and so written together: the six failing writes take six connections' lines.
    ExpectServing(server);
  }
  ASSERT_TRUE(server.WaitForLog("отключился", 5000, 3));
  EXPECT_EQ(server.CountInLog("отключился"), 3) << server.Log();
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace testsupport
