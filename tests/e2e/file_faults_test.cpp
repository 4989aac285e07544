// End to end with injected file faults (larchd_faults: larchd with faults armed from its
// environment): a settings or account change whose file cannot be written fails with an error
// item and leaves the old file as it was; log lines that cannot be written are lost without harm;
// the server goes on serving throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file_faults.h"
#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;

// Reads the current version and sends a whole change; the first reply item.
ReceivedItem ChangeSettings(TestClient& client, const std::string& text,
                            Where where = Where::current()) {
  SettingsReply current = GetSettings(client, where);
  client.Send(Item(40, text) + Item(2, Le32(current.version)) + Item(26, "u") + Item(27, "pc") +
              Item(62, "1") + Item(9));
  ReceivedItem reply;
  if (!client.ReadItem(&reply)) {
    ADD_FAILURE_AT(where.file_name(), where.line()) << "no reply to the change";
  }
  return reply;
}

// larchd_faults in place of larchd, with the given faults armed.
void StartWith(LarchServer& server, const std::string& faults) {
  server.UseProgram("larchd_faults");
  server.AddEnvironment("LARCH_TEST_FILE_FAULTS=" + faults);
  ASSERT_TRUE(server.Start());
}

class FileFaultsTest : public ServerTest {
 protected:
  void StartWith(const std::string& faults) { testsupport::StartWith(server, faults); }
};

TEST(FileFaults, FailedSettingsChangeLeavesTheOldFile) {
  const struct {
    const char* name;
    std::string fault;
    const char* error;  // the system's text for it is part of the error item's text
  } cases[] = {
      {"disk full while writing", "write:larchd.ini.tmp:0:1:ENOSPC", "ENOSPC"},
      {"temporary file cannot be made", "open:larchd.ini.tmp:0:1:EIO", "EIO"},
      {"rename fails", "rename:larchd.ini:0:1:EIO", "EIO"},
      {"flush to disk fails", "sync:larchd.ini.tmp:0:1:EIO", "EIO"},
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
      EXPECT_THAT(reply.value, HasSubstr(ErrorText(platform::FileFaultError(c.error))));
      ExpectEnd(*client);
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
  auto client = LoggedIn();
  ASSERT_NE(client, nullptr);
  const std::string salt = "0123456789ABCDEF";
  SetAccount(*client, "admin", salt, "");
  ASSERT_FALSE(HasFailure());
  const std::string stored = ReadFile(server.Directory() + "/larchd.sec");
  ASSERT_FALSE(stored.empty());
  client->Send(Item(65) + Item(20, "other") + Item(21, AccountHash("other", salt, "pw")) +
               Item(22, salt) + Item(9));
  ReceivedItem reply = NextItem(*client, 13);
  EXPECT_THAT(reply.value, HasSubstr(ErrorText(platform::FileFaultError("ENOSPC"))));
  ExpectEnd(*client);
  EXPECT_EQ(ReadFile(server.Directory() + "/larchd.sec"), stored);
  ExpectServing(server);
  // The login in effect is still the stored one, not the one that could not be written.
  for (const auto& [user, password, accepted] :
       {std::tuple<std::string, std::string, bool>{"admin", "", true}, {"other", "pw", false}}) {
    SCOPED_TRACE(user);
    auto next = Client();
    ASSERT_NE(next, nullptr);
    Challenge challenge = StartLogin(*next, user);
    ASSERT_EQ(challenge.salt, salt);
    next->Send(Item(21, Proof(AccountHash(user, salt, password), challenge.nonce)));
    if (accepted)
      ExpectItem(*next, 10);
    else
      ExpectItem(*next, 11, Ansi(kLoginFailed));
  }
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
  // Start-up lines written after the first three (such as the first-run warning) take some of
  // the failing writes too, so at least three and at most eight connections are seen.
  ASSERT_TRUE(server.WaitForLog(kClientLeft, 5000, 3));
  EXPECT_LT(server.CountInLog(kClientLeft), 9) << server.Log();
  EXPECT_TRUE(server.Running());
}

// What lies in a directory: file names, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(directory, error))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool AnyTemporary(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (name.find(".tmp") != std::string::npos) return true;
  return false;
}

// History entries (not the baseline copy, not temporary files).
std::vector<std::string> Entries(const std::string& history) {
  std::vector<std::string> entries;
  for (const std::string& name : Names(history))
    if (name.rfind("larchd-", 0) == 0 && name.find(".tmp") == std::string::npos)
      entries.push_back(name);
  return entries;
}

TEST(FileFaults, FullDiskLeavesNoHistoryEntryForAChangeNotMade) {
  const struct {
    const char* name;
    std::string fault;
  } cases[] = {
      {"settings file", "write:larchd.ini.tmp:0:1:ENOSPC"},
      {"settings rename", "rename:larchd.ini:1:1:ENOSPC"},  // the baseline's goes through
      {"history entry", "write:.history/larchd-:0:1:ENOSPC"},
      {"baseline copy", "write:larchd.ini_original.tmp:0:1:ENOSPC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LarchServer s;
    StartWith(s, c.fault);
    const std::string old = ReadFile(s.Directory() + "/larchd.ini");
    const std::string history = s.Directory() + "/log/.history";
    {
      auto client = s.Handshaken();
      ASSERT_NE(client, nullptr);
      LogIn(*client);
      EXPECT_EQ(ChangeSettings(*client, old + "; changed\n").tag, 13);
      ExpectEnd(*client);
    }
    EXPECT_EQ(ReadFile(s.Directory() + "/larchd.ini"), old);
    EXPECT_TRUE(Entries(history).empty());
    EXPECT_FALSE(AnyTemporary(Names(history)));
    EXPECT_FALSE(AnyTemporary(Names(s.Directory())));
    if (std::filesystem::exists(history + "/larchd.ini_original")) {
      EXPECT_EQ(ReadFile(history + "/larchd.ini_original"), old);  // whole or not at all
    }
    // The disk has room again: the change is made and recorded once.
    auto again = s.Handshaken();
    ASSERT_NE(again, nullptr);
    LogIn(*again);
    EXPECT_EQ(ChangeSettings(*again, old + "; changed\n").tag, 2);
    std::vector<std::string> entries = Entries(history);
    ASSERT_EQ(entries.size(), 1u);
    std::string entry = ReadFile(history + "/" + entries[0]);
    EXPECT_EQ(entry.substr(entry.find('\n') + 1), old + "; changed\n");
    EXPECT_EQ(ReadFile(history + "/larchd.ini_original"), old);
    EXPECT_EQ(s.Stop(), 0);
  }
}

TEST(FileFaults, CrashDuringSettingsChangeLeavesNothingAfterTheNextStart) {
  const struct {
    const char* name;
    std::string fault;
    bool applied;  // the settings file was replaced before the crash
  } cases[] = {
      {"while the history entry is written", "write:.history/larchd-:0:1:KILL", false},
      {"before the settings file is replaced", "rename:larchd.ini:1:1:KILL", false},
      {"before the history entry is named", "rename:.history/larchd-:0:1:KILL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LarchServer s;
    StartWith(s, c.fault);
    const std::string old = ReadFile(s.Directory() + "/larchd.ini");
    const std::string changed = old + "; changed\n";
    const std::string history = s.Directory() + "/log/.history";
    {
      auto client = s.Handshaken();
      ASSERT_NE(client, nullptr);
      LogIn(*client);
      SettingsReply current = GetSettings(*client);
      ASSERT_FALSE(HasFailure());
      client->Send(Item(40, changed) + Item(2, Le32(current.version)) + Item(9));
      EXPECT_TRUE(client->WaitClosed(10000));  // killed on the way
    }
    s.Wait();
    EXPECT_TRUE(AnyTemporary(Names(history)) || AnyTemporary(Names(s.Directory())))
        << "the crash left nothing to clean up";
    EXPECT_EQ(ReadFile(s.Directory() + "/larchd.ini"), c.applied ? changed : old);

    s.UseProgram("larchd");
    s.ClearEnvironment();
    ASSERT_TRUE(s.Start());
    EXPECT_FALSE(AnyTemporary(Names(history)));
    EXPECT_FALSE(AnyTemporary(Names(s.Directory())));
    std::vector<std::string> entries = Entries(history);
    if (c.applied) {
      // The change was made: its entry is recorded at the start that follows.
      ASSERT_EQ(entries.size(), 1u);
      std::string entry = ReadFile(history + "/" + entries[0]);
      EXPECT_EQ(entry.substr(entry.find('\n') + 1), changed);
    } else {
      EXPECT_TRUE(entries.empty());
    }
    ExpectServing(s);
    EXPECT_EQ(s.Stop(), 0);
  }
}

}  // namespace
}  // namespace testsupport
