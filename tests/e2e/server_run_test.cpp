// End to end: how larchd --console starts and stops (console commands, signals, standard input
// that is no console, a port in use) and whom it serves (address masks).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uv.h>

#include <iostream>

#include "platform/clock.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_fixture.h"
#include "support/system_texts.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The console help: three lines and an empty one (as the console printer writes them).
const std::string kHelp = ConsoleText("Команды:\n\tq - выход\n\t? - справка\n\n");

TEST(ServerRunTest, ConsoleCommands) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  // Each console read is one command, so each line must be read before the next is typed. A
  // ping round trip does not prove that (the pipe and the socket are separate events of one loop
  // pass), so each line gets a moment of its own, and "?" is awaited by its output.
  auto type = [&](const char* line) {
    server.Type(line);
    platform::SleepMs(150);
    SCOPED_TRACE(std::string("after ") + line);
    ExpectOpen(*client);
  };
  type("q \n");  // two bytes: ignored
  type("x\n");   // no command
  type("\n");    // empty
  type("?\n");   // the help again
  for (int i = 0; i < 100 && server.Out() != kHelp + kHelp; ++i) platform::SleepMs(50);
  server.Type("Q\n");
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(client->WaitClosed());       // every client is closed on the way out
  EXPECT_EQ(server.Out(), kHelp + kHelp);  // at start and for "?"
  EXPECT_EQ(server.CountInLog(kServerStopped), 1);
  EXPECT_EQ(server.CountInLog("ERR"), 0);
}

struct StopCase {
  const char* name;
  void (*stop)(LarchServer&);
  bool terminates = false;  // asks for the end as SIGTERM does
};

TEST(ServerRunTest, StopsOnQuitAndSignalsAndTwoStopsCloseNothingTwice) {
  const StopCase cases[] = {
      {"q", [](LarchServer& s) { s.Type("q\n"); }},
      {"SIGTERM", [](LarchServer& s) { s.Terminate(); }, true},
      {"SIGINT", [](LarchServer& s) { s.Interrupt(); }},
      {"q then SIGINT", [](LarchServer& s) { s.Type("q\n"), s.Interrupt(); }},
      {"SIGINT twice", [](LarchServer& s) { s.Interrupt(), s.Interrupt(); }},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.terminates && !HasTerminateRequest()) {
      std::cout << "case " << c.name << " not run: this system has no request to end another "
                << "program in order (Windows: only Ctrl+C, or TerminateProcess at once)\n";
      continue;
    }
    LarchServer server;
    ASSERT_TRUE(server.Start());
    auto client = server.Handshaken();
    ASSERT_NE(client, nullptr);
    c.stop(server);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(server.CountInLog(kServerStopped), 1);
    EXPECT_EQ(server.CountInLog("ERR"), 0);
  }
}

TEST(ServerRunTest, StandardInputThatIsNoConsole) {
  LarchServer server;
  ASSERT_TRUE(server.Start("", LarchServer::Input::kDevNull));
  EXPECT_TRUE(server.WaitForLog("WARN Init console input error (" + UvError(NoConsoleInputError())))
      << server.Log();
  EXPECT_EQ(server.Out(), "");  // no help without console input
  ExpectServing(server);
  server.Interrupt();  // no "q" without console input
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.CountInLog(kServerStopped), 1);
}

TEST(ServerRunTest, PortInUseEndsTheRun) {
  LarchServer first;
  ASSERT_TRUE(first.Start());
  LarchServer second;
  second.Settings();
  second.SettingsFile("[common]\nclient_port=" + std::to_string(first.Port()) + "\n");
  second.Launch();
  EXPECT_EQ(second.Wait(), 1);
  std::string log = second.Log();
  const std::string port = std::to_string(first.Port());
  EXPECT_THAT(
      log, HasSubstr("ERR Bind socket error (" + UvError(UV_EADDRINUSE) + " (port " + port + ")"));
  EXPECT_THAT(log, Not(HasSubstr(kServerStarted)));
  // The person at the console is told too, on standard error.
  EXPECT_EQ(second.Err(),
            TextModeLines("cannot listen on port " + port + ": address already in use\n"));
  EXPECT_EQ(first.Stop(), 0);
}

TEST(ServerRunTest, DefaultsWithoutSettingsFile) {
  // Nothing may already listen on 4997 on a shared test machine: only check the attempt.
  LarchServer server;
  server.SettingsFile("");
  server.SetPort(4997);
  server.Launch();
  bool started = server.WaitForLog("Server started on 4997 port", 5000);
  bool refused = server.WaitForLog("Bind socket error", 100);
  EXPECT_TRUE(started || refused);
  if (started) {
    EXPECT_EQ(server.Stop(), 0);
  } else {
    EXPECT_EQ(server.Wait(), 1);
  }
}

struct MaskCase {
  const char* settings;
  const char* source;
  bool served;
};

TEST(ServerRunTest, AddressMasksDecideWhoIsServed) {
  const MaskCase cases[] = {
      {"", "127.0.0.2", true},
      {"ban_mask=127.0.0.1\n", "127.0.0.1", false},
      {"ban_mask=127.0.0.1\n", "127.0.0.2", true},
      {"ip_mask=127.0.0.2-3\n", "127.0.0.1", false},
      {"ip_mask=127.0.0.2-3\n", "127.0.0.3", true},
      {"ip_mask=127.*\nban_mask=127.0.0.7\n", "127.0.0.7", false},
      {"ip_mask=127.*\nban_mask=127.0.0.7\n", "127.0.0.8", true},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " from " + c.source);
    LarchServer server;
    ASSERT_TRUE(server.Start(c.settings));
    auto client = server.Connect(c.source);
    ASSERT_NE(client, nullptr);
    if (c.served) {
      ExpectHandshake(*client);
      client->Send(Hex(kHandshakeHex) + Hex("06 00 09 00"));
      ExpectItem(*client, 0x67);
      client->Close();
      EXPECT_TRUE(server.WaitForLog(std::string(kConnectionCount) + "0"));
    } else {
      // closed before the handshake, never counted
      ExpectNothing(*client, 2000);
      ExpectEnd(*client, 1);
      EXPECT_TRUE(server.WaitForLog(std::string("WARN Client [") + c.source + ":"));
      EXPECT_EQ(server.CountInLog(kConnectionCount), 0);
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// Whether a connection from source is served (the handshake) or closed before it.
bool Served(LarchServer& server, const char* source) {
  auto client = server.Connect(source);
  if (client == nullptr) return false;
  return client->Read(14, 5000) == Hex(kHandshakeHex);
}

// SIGHUP reads the settings again (instead of ending the process) and logs what changed; a file
// with errors is not applied.
TEST(ServerRunTest, HangUpReloadsTheSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no hang-up signal to send to another program";
#endif
  LarchServer server;
  ASSERT_TRUE(server.Start("ban_mask=127.0.0.5\n"));
  const std::string port = std::to_string(server.Port());
  EXPECT_FALSE(Served(server, "127.0.0.5"));
  EXPECT_TRUE(Served(server, "127.0.0.2"));

  const uint16_t otherPort = FreePort();
  server.SettingsFile("[common]\nclient_port=" + std::to_string(otherPort) +
                      "\nban_mask=127.0.0.2\n");
  server.HangUp();
  ASSERT_TRUE(server.WaitForLog("Settings reloaded on SIGHUP"));
  EXPECT_THAT(
      server.Log(),
      HasSubstr(
          "INFO  Settings reloaded on SIGHUP; removed \"client_port=" + port +
          "\"; removed \"ban_mask=127.0.0.5\"; added \"client_port=" + std::to_string(otherPort) +
          "\"; added \"ban_mask=127.0.0.2\"; the port " + std::to_string(otherPort) +
          " takes effect at the next start, until then the server listens on " + port));
  EXPECT_TRUE(Served(server, "127.0.0.5"));
  EXPECT_FALSE(Served(server, "127.0.0.2"));  // still on the old port, with the new masks

  // A file whose masks do not parse leaves the settings as they are.
  server.SettingsFile("[common]\nclient_port=" + port + "\nban_mask=127.0.0.x\n");
  server.HangUp();
  ASSERT_TRUE(server.WaitForLog("Settings not reloaded"));
  EXPECT_EQ(server.CountInLog("WARN Settings file \"" + server.Directory() +
                              "/larchd.ini\" line 3: not an address pattern: ban_mask=127.0.0.x"),
            1)
      << server.Log();
  EXPECT_FALSE(Served(server, "127.0.0.2"));
  EXPECT_TRUE(Served(server, "127.0.0.5"));
  EXPECT_EQ(server.CountInLog("Settings reloaded"), 1);

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.CountInLog(kServerStopped), 1);
  EXPECT_EQ(server.CountInLog(kApplicationFinished), 1);
}

// A reload of a long file names the first hundred changed lines and counts the rest, so that one
// replacement cannot write a log line of megabytes.
TEST(ServerRunTest, AReloadOfALongFileCountsTheChangesPastAHundred) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no hang-up signal to send to another program";
#endif
  LarchServer server;
  ASSERT_TRUE(server.Start("ban_mask=127.0.0.5\n"));
  std::string text = "[common]\nclient_port=" + std::to_string(server.Port()) + "\n";
  for (int i = 0; i < 300; ++i)
    text += "ban_mask=10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "\n";
  server.SettingsFile(text);
  server.HangUp();
  ASSERT_TRUE(server.WaitForLog("Settings reloaded on SIGHUP"));
  EXPECT_THAT(server.Log(),
              HasSubstr("; removed \"ban_mask=127.0.0.5\"; added \"ban_mask=10.0.0.0\""));
  EXPECT_THAT(server.Log(),
              HasSubstr("; added \"ban_mask=10.0.0.98\"; and 201 more changed lines"));
  EXPECT_EQ(server.CountInLog("ban_mask=10.0.0.99\""), 0);
  EXPECT_TRUE(Served(server, "127.0.0.5"));  // the new masks are in use
  EXPECT_EQ(server.Stop(), 0);
}

// The lines of [common] that are ignored or invalid are logged at start, one Warn line each; a
// byte-order mark no longer hides the first section.
TEST(ServerRunTest, SettingsFindingsAreLoggedAtStart) {
  LarchServer server;
  const uint16_t port = FreePort();
  server.SetPort(port);
  server.SettingsFile("\xEF\xBB\xBF[common]\nclient_port=" + std::to_string(port) +
                      "\nmax_things=3\nclient_port=99999\nip_mask=127.0.0.1x\n" +
                      std::string(1, '\0') + "\nban_mask=127.0.0.1\n");
  ASSERT_TRUE(server.Start());  // on the port of the first section
  const std::string prefix = "WARN Settings file \"" + server.Directory() + "/larchd.ini\" line ";
  for (const std::string& line :
       {prefix + "3: unknown key, ignored: max_things=3",
        prefix + "4: invalid value, ignored: client_port=99999",
        prefix + "5: not an address pattern: ip_mask=127.0.0.1x",
        prefix + "6: a zero byte ends the reading here, the lines after it are ignored: "}) {
    EXPECT_EQ(server.CountInLog(line), 1) << line << "\n" << server.Log();
  }
  EXPECT_TRUE(Served(server, "127.0.0.1"));  // the ban behind the zero byte is not applied
  EXPECT_EQ(server.Stop(), 0);
}

// A log directory that cannot be made (here a file stands in its way) loses every line: the
// program says so on standard error and serves all the same.
TEST(ServerRunTest, ALogThatCannotBeWrittenIsReportedAndTheServerServes) {
  LarchServer server;
  WriteFile(server.Directory() + "/log", "not a directory");
  server.Launch();
  ASSERT_TRUE(server.WaitListening());
  EXPECT_THAT(server.Err(), HasSubstr("The log cannot be written (\"" + server.Directory() +
                                      "/log/larchd.log\": " + QuotedError(NotADirectoryError()) +
                                      "); the program runs without a log"));
  EXPECT_TRUE(Served(server, "127.0.0.1"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
