// larchd as a packaged service runs it: its files placed by the file-location options, the
// foreground mode with the service manager's notices on a real notify socket, the journal copy of
// the log on standard error, the status request, and a service entry that keeps the options.
#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client_error.h"
#include "client/larch_client.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_fixture.h"
#include "support/system_texts.h"
#include "support/test_client.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::CopyBuiltProgram;
using testsupport::FileExists;
using testsupport::FreePort;
using testsupport::LarchServer;
using testsupport::Occurrences;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The condition is tested before the clock is read, so it runs at least once even with a timeout
// of 0, and once more after the last sleep. The time spent inside the condition is not cut short.
bool WaitFor(const std::function<bool()>& condition, int32_t timeoutMs = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A directory that is not there counts as 0, since directory_iterator would throw on it.
// Subdirectories are neither counted nor entered.
int CountFiles(const std::string& directory) {
  if (!FileExists(directory)) return 0;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(directory)) n += entry.is_regular_file();
  return n;
}

#ifndef _WIN32
// A datagram socket in the role of systemd's notify socket: what the service sends arrives here.
class NotifySocket {
 public:
  // The path is built from dir, so dir has to stay declared before path. A constructor cannot use
  // ASSERT, so the outcome is kept in bound and the tests check it through Bound().
  NotifySocket() : path(dir.Join("notify")) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminating zero. The zeroed address supplies it, because the last byte of
    // sun_path is left alone.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The descriptor is closed here, before the members and with them the temporary directory are
  // destroyed. It is -1 when socket() failed.
  ~NotifySocket() {
    if (fd >= 0) close(fd);
  }
  bool Bound() const { return bound; }
  std::string Environment() const { return "NOTIFY_SOCKET=" + path; }

  // The next message, or "" when none came in time.
  std::string Receive(int32_t timeoutMs = 15000) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both end as "". On a datagram socket one recv
    // takes one whole message, cut at 4096 bytes, so two notices never run together.
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  // Messages until one holds the text; false when it did not come in time.
  bool ReceiveHolding(const std::string& text, std::string* all) {
    // The time limit of Receive applies to each message anew, not to the whole search, and the
    // search gives up after 20 messages. Text is added to *all without clearing it, so a second
    // call with the same string keeps the earlier messages for the failure output.
    for (int i = 0; i < 20; ++i) {
      std::string message = Receive();
      if (message.empty()) return false;
      *all += message + "|";
      if (Contains(message, text)) return true;
    }
    return false;
  }

 private:
  TempDir dir;
  std::string path;
  int fd = -1;
  bool bound = false;
};

#endif

// A copy of larchd in a directory of its own, with another directory for the files the options
// place elsewhere.
class PlacedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    program = CopyBuiltProgram("larchd", bin.Path());
    port = FreePort();
    // Directories are made for the settings, account and history, but not for the log: places/logs
    // does not exist yet, so the server has to create it before LogFile() can appear.
    fs::create_directories(places.Join("etc"));
    fs::create_directories(places.Join("state"));
    WriteFile(Settings(), "[common]\nclient_port=" + std::to_string(port) + "\n");
  }
  std::string Settings() const { return places.Join("etc/larch.ini"); }
  std::string Account() const { return places.Join("state/admin.sec"); }
  std::string History() const { return places.Join("state/history"); }
  std::string LogFile() const { return places.Join("logs/larch.log"); }
  // The order matters: TheServiceEntryKeepsTheOptions expects the service entry to list the
  // options in this same sequence.
  std::vector<std::string> FileOptions() const {
    return {"--config",  Settings(), "--account", Account(),
            "--history", History(),  "--log",     LogFile()};
  }
  // The mode or command comes first and the file options follow, so With({"reg"}) gives reg
  // --config ... --account ... --history ... --log ... .
  std::vector<std::string> With(std::vector<std::string> first) const {
    for (const std::string& option : FileOptions()) first.push_back(option);
    return first;
  }
  bool WaitForLog(const std::string& text) const {
    return WaitFor([&] { return Contains(ReadFile(LogFile()), text); });
  }
  std::string Started() const { return "Server started on " + std::to_string(port) + " port"; }

  // Holds the copy of the program. The tests look in here to show that the server put none of its
  // files beside itself.
  TempDir bin;
  TempDir places;
  std::string program;
  uint16_t port = 0;
};

TEST_F(PlacedFiles, EveryFileLiesWhereTheOptionsSayAndNothingBesideTheProgram) {
  Process server(program, With({"--console"}));
  ASSERT_TRUE(WaitForLog(Started())) << ReadFile(LogFile());

  LarchClient client;
  client.connect("127.0.0.1", port);
  // No account is stored yet, so any name with the empty password gets in.
  ASSERT_TRUE(client.login("anyone", ""));
  LarchClient::Settings settings = client.getSettings();
  EXPECT_EQ(std::string(settings.content.CStr()), ReadFile(Settings()));
  std::string changed = std::string(settings.content.CStr()) + "ban_mask=127.0.0.9\n";
  // The version read with the settings goes back with the change, to say which state of the file
  // the change was made from.
  client.setSettings(changed.c_str(), settings.version);
  client.setLogin("admin", "secret");
  client.close();

  EXPECT_EQ(ReadFile(Settings()), changed);
  // The baseline copy and one change in the history directory.
  EXPECT_TRUE(FileExists(History() + "/larch.ini_original"));
  EXPECT_EQ(CountFiles(History()), 2);
  EXPECT_EQ(ReadFile(Account()).compare(0, 6, "admin="), 0) << ReadFile(Account());
#ifndef _WIN32  // Windows gives the account file an access list, not mode bits
  // The comparison covers the whole mask, so the mode must be exactly 0600: a group, other or
  // set-ID bit fails it as well.
  EXPECT_EQ(fs::status(Account()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // In console mode the server takes its commands from standard input, and q ends it. The wait has
  // to come before the next start, because both runs use the same port.
  server.WriteInput("q\n");
  EXPECT_EQ(server.Wait(), 0);
  // The new account is the one a restarted server reads.
  Process again(program, With({"--console"}));
  // The log is carried on over the restart, so it already holds the first run's start line.
  // Waiting for the text alone would succeed at once; the second occurrence belongs to the new
  // process.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(LogFile()), Started()) == 2; }));
  LarchClient second;
  second.connect("127.0.0.1", port);
  // A failed login leaves the connection open, so the right one can follow on it.
  EXPECT_FALSE(second.login("anyone", ""));
  EXPECT_TRUE(second.login("admin", "secret"));
  second.close();
  again.WriteInput("q\n");
  EXPECT_EQ(again.Wait(), 0);

  // Beside the program there is only the program.
  std::vector<std::string> beside;
  // The iterator returns directories too, so a log or history directory made here would also show
  // up in the comparison.
  for (const auto& entry : fs::directory_iterator(bin.Path()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{fs::path(program).filename().string()});
}

TEST_F(PlacedFiles, ForegroundTellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
#ifdef _WIN32
  GTEST_SKIP() << "systemd's notify socket (a Unix-domain socket) is a Linux service manager's";
#else
  // Declared before the server, so that it is destroyed after it and the socket exists for as long
  // as the process may send.
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  Process server(program, With({"--foreground"}), {notify.Environment()});
  std::string messages;
  // The log is read right after this message with no further wait, so the start line must already
  // be written when READY=1 is sent.
  ASSERT_TRUE(notify.ReceiveHolding("READY=1", &messages)) << messages << ReadFile(LogFile());
  // Ready means listening.
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr(Started()));
  LarchClient client;
  client.connect("127.0.0.1", port);
  EXPECT_GE(client.ping(), 0);
  client.close();

  server.Terminate();
  // The notice stays queued in the socket even if the process has already ended, so reading it
  // before the Wait below is no race.
  EXPECT_TRUE(notify.ReceiveHolding("STOPPING=1", &messages)) << messages;
  EXPECT_EQ(server.Wait(), 0);
  std::string log = ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr(testsupport::kServerStopped));
  EXPECT_THAT(log, HasSubstr(testsupport::kApplicationFinished));
#endif
}

TEST_F(PlacedFiles, ForegroundWithoutAServiceManagerRunsAllTheSame) {
  Process server(program, With({"--foreground", "--log-stderr"}));
  ASSERT_TRUE(WaitForLog(Started()));
  server.Interrupt();
  EXPECT_EQ(server.Wait(), 0);
  // Every log line also went to standard error, as in the log file (without the CR).
  std::string err = server.Err();
  // The line feed must follow the text directly; a line still ending in CR LF would not match.
  EXPECT_THAT(err, HasSubstr(Started() + "\n"));
  // The "] " in front shows that the copy keeps the prefix of the log line, not just the message.
  EXPECT_THAT(err, HasSubstr(std::string("] ") + testsupport::kServerStopped + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("\r")));
}

TEST_F(PlacedFiles, ABindFailureEndsTheForegroundRunWithoutReadiness) {
  LarchServer other;  // holds the port
  other.SettingsFile("[common]\nclient_port=" + std::to_string(port) + "\n");
  // This is also the port in larch.ini, so the bind of the program under test must collide with
  // this server.
  other.SetPort(port);
  ASSERT_TRUE(other.Start());
#ifdef _WIN32  // no notify socket: the run ends all the same
  Process server(program, With({"--foreground"}));
  EXPECT_EQ(server.Wait(), 1);
#else
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  Process server(program, With({"--foreground"}), {notify.Environment()});
  EXPECT_EQ(server.Wait(), 1);
  // The process has ended, so whatever it sent is already queued and a short wait is enough.
  // Silence gives "", which passes too.
  std::string first = notify.Receive(500);
  EXPECT_THAT(first, Not(HasSubstr("READY=1")));
#endif
  EXPECT_THAT(ReadFile(LogFile()), HasSubstr("Bind socket"));
}

// The service entry written by "reg" keeps the options, and the service started from it uses them.
TEST_F(PlacedFiles, TheServiceEntryKeepsTheOptions) {
#ifdef _WIN32
  GTEST_SKIP() << "runs against the Linux stand-in service manager (SVCMGR_ROOT); on Windows "
                  "scripts/test-windows runs the service cycle against the system's manager";
#else
  TempDir root;
  std::vector<std::string> env = {"SVCMGR_ROOT=" + root.Path()};
  RunResult reg = RunProgram(program, With({"reg"}), 30000, env);
  ASSERT_EQ(reg.exitCode, 0) << reg.out << reg.err;
  std::string entry = ReadFile(root.Join("larchd.service"));
  EXPECT_THAT(entry, HasSubstr(program + " --config " + Settings() + " --account " + Account() +
                               " --history " + History() + " --log " + LogFile()));

  RunResult start = RunProgram(program, With({"start"}), 60000, env);
  EXPECT_EQ(start.exitCode, 0) << start.out;
  EXPECT_THAT(start.out, HasSubstr("started"));
  // The line has to appear in LogFile() and name the port from Settings(), so it shows that the
  // started service used both paths.
  EXPECT_TRUE(WaitForLog(Started())) << ReadFile(LogFile());
  RunResult unreg = RunProgram(program, With({"unreg"}), 60000, env);
  EXPECT_EQ(unreg.exitCode, 0) << unreg.out;
  // unreg is called on a running service and has to stop it as well; no separate stop command is
  // given.
  EXPECT_TRUE(WaitForLog("Server stopped"));
  // A log directory beside the program is where larchd logs without the options, as the path in
  // CountsWhatTheServerHasDone shows.
  EXPECT_FALSE(FileExists(bin.Join("log")));
#endif
}

// ---- The status request ----

std::map<std::string, uint64_t> Counters(const LarchClient::Status& status) {
  // The key joins group and name with a dot: group "connections" and name "current" give
  // "connections.current".
  std::map<std::string, uint64_t> counters;
  for (const auto& counter : status.counters)
    counters[std::string(counter.group.CStr()) + "." + counter.name.CStr()] = counter.value;
  return counters;
}

TEST(StatusRequest, CountsWhatTheServerHasDone) {
  LarchServer server;
  ASSERT_TRUE(server.Start("ban_mask=127.0.0.2\n"));
  {  // an address the settings refuse
    auto refused = server.Connect("127.0.0.2");
    // The connection is made and then closed by the server, so a client object is expected here
    // although the address is refused.
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->WaitClosed());
  }
  {  // an administrator's request before a login
    auto early = server.Handshaken();
    ASSERT_NE(early, nullptr);
    // These bytes are the status request itself. Being refused, it is not counted in
    // requests.status, which is 1 below for the watcher's own request.
    early->Send(testsupport::Hex("5A 00"));
    testsupport::ExpectErrorAndClose(*early, testsupport::kLoginRequired);
  }
  {  // a request the protocol does not know
    auto unknown = server.Handshaken();
    ASSERT_NE(unknown, nullptr);
    unknown->Send(testsupport::Hex("05 00"));
    testsupport::ExpectErrorAndClose(*unknown, testsupport::kUnknownRequest);
  }
  LarchClient watcher;
  watcher.connect("127.0.0.1", server.Port());
  EXPECT_FALSE(watcher.login("anyone", "wrong"));
  EXPECT_FALSE(watcher.login("anyone", "wrong again"));
  ASSERT_TRUE(watcher.login("anyone", ""));
  watcher.ping();
  watcher.ping();
  watcher.getSettings();
  // A snapshot: the getSettings call further down comes after it, so requests.get_settings stays
  // at 1.
  LarchClient::Status status = watcher.status();

  EXPECT_EQ(std::string(status.version.CStr()), testsupport::kVersionText);
  EXPECT_LT(status.uptimeMs, 10u * 60 * 1000);
  // The size was taken before the file is looked at, and the log may have grown since, hence "at
  // most" and not "equal".
  EXPECT_LE(status.logSize, fs::file_size(server.Directory() + "/log/larchd.log"));
  EXPECT_GT(status.logSize, 0u);
  EXPECT_EQ(status.settingsVersion, watcher.getSettings().version);
  std::map<std::string, uint64_t> c = Counters(status);
  EXPECT_EQ(c["connections.current"], 1u);
  // The three are early, unknown and watcher.
  EXPECT_EQ(c["connections.total"], 3u);  // the refused one was never served
  EXPECT_EQ(c["connections.logged_in"], 1u);
  EXPECT_EQ(c["requests.ping"], 2u);
  // Two wrong passwords and the accepted one: failed logins count as requests too, and again in
  // logins.failed.
  EXPECT_EQ(c["requests.login"], 3u);
  EXPECT_EQ(c["requests.get_settings"], 1u);
  EXPECT_EQ(c["requests.status"], 1u);
  EXPECT_EQ(c["requests.set_settings"], 0u);
  EXPECT_EQ(c["refusals.address"], 1u);
  // The two connections that were closed are told apart: early counts here, unknown under
  // refusals.error.
  EXPECT_EQ(c["refusals.login_required"], 1u);
  EXPECT_EQ(c["refusals.error"], 1u);
  EXPECT_EQ(c["refusals.descriptors"], 0u);
  EXPECT_EQ(c["logins.failed"], 2u);
  // the one connection has logged in: nothing counts against the caps of those not logged in
  EXPECT_EQ(c["connections.handshaking"], 0u);
  EXPECT_EQ(c["connections.not_logged_in"], 0u);
  EXPECT_EQ(c["connections.prelogin_bytes"], 0u);
  // Every cause and kind is listed, also at zero.
  EXPECT_EQ(c.size(), 6u + 6u + 11u + 1u);

  // A second connection that logs in shows up; one that closes goes away.
  {
    LarchClient other;
    other.connect("127.0.0.1", server.Port());
    ASSERT_TRUE(other.login("x", ""));
    std::map<std::string, uint64_t> now = Counters(watcher.status());
    EXPECT_EQ(now["connections.current"], 2u);
    EXPECT_EQ(now["connections.logged_in"], 2u);
    EXPECT_EQ(now["requests.status"], 2u);
  }
  // The server notices the closed connection in its own time, so this polls. Each try sends
  // another status request and raises requests.status, which is not checked after this.
  ASSERT_TRUE(WaitFor([&] { return Counters(watcher.status())["connections.current"] == 1; }));
  watcher.close();
  EXPECT_EQ(server.Stop(), 0);
}

TEST(StatusRequest, IsRefusedBeforeALogin) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  LarchClient client;
  client.connect("127.0.0.1", server.Port());
  EXPECT_THROW(client.status(), ServerErrorException);
  // The refusal ends the connection as well, so the client cannot log in on it afterwards.
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(server.Stop(), 0);
}

TEST(StatusRequest, TheReplyIsTheDocumentedItems) {
  LarchServer server;
  ASSERT_TRUE(server.Start());
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  testsupport::LogIn(*client);
  client->Send(testsupport::Hex("5A 00"));
  std::vector<int> tags;
  for (;;) {
    testsupport::ReceivedItem item;
    ASSERT_TRUE(client->ReadItem(&item));
    tags.push_back(item.tag);
    // Tag 99 carries no value and ends the reply; without it the loop would stop at the failed
    // ReadItem.
    if (item.tag == 99) {
      EXPECT_TRUE(item.value.empty());
      break;
    }
    if (item.tag == 91) {
      EXPECT_EQ(item.value, testsupport::kVersionText);
    } else if (item.tag == 92 || item.tag == 97) {
      EXPECT_EQ(item.value.size(), 8u);
    } else if (item.tag == 93) {
      EXPECT_EQ(item.value.size(), 4u);
    }
    if (item.tag == 94) {  // group, name, value
      ASSERT_GE(item.value.size(), 2u);
      EXPECT_EQ(static_cast<uint8_t>(item.value[0]), 95);
      // The value of a counter item is itself made of items. The last takes 10 bytes: tag 62 hex
      // (98), length 08, then the 8 bytes of the number. So the two bytes found 10 from the end
      // must be 62 08.
      EXPECT_EQ(item.value.substr(item.value.size() - 10, 2), testsupport::Hex("62 08"));
    }
  }
  std::vector<int> head(tags.begin(), tags.begin() + 4);
  EXPECT_EQ(head, (std::vector<int>{91, 92, 93, 97}));
  // Four leading items, 24 counters and the end item make 29.
  EXPECT_EQ(tags.size(), 4u + 24u + 1u);
  testsupport::ExpectOpen(*client);
}

// ---- larch-client status and --json ----

class ToolJson : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  RunResult Run(std::vector<std::string> args) {
    // The port option goes in front of the command. Each call starts a new process with a
    // connection and a login of its own, which the counts in the tests rely on.
    args.insert(args.begin(), {"-p", std::to_string(server.Port())});
    return RunProgram(std::string(LARCH_BIN_DIR) + "/larch-client" + LARCH_EXE_SUFFIX, args, 30000,
                      {"LARCH_PASSWORD="});
  }
  LarchServer server;
};

TEST_F(ToolJson, StatusPrintsAlignedLinesOrOneJsonObject) {
  RunResult text = Run({"status"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, StartsWith("server "));
  for (const char* line :
       {"\nversion ", "\nuptime ", "\nsettings version ", "\nlog size ", "\nconnections.current ",
        "\nrequests.get_settings ", "\nrefusals.login_required ", "\nlogins.failed "})
    EXPECT_THAT(text.out, HasSubstr(line)) << line << text.out;
  EXPECT_THAT(text.out, HasSubstr(testsupport::TextModeLines("  Larch v6.0r1\n")));
  // Every value starts in the same column.
  size_t column = text.out.find(testsupport::kVersionText) - text.out.find("version");
  // The column is the distance from the first "version" to its value, which works because that
  // line comes before "settings version" in the output.
  size_t start = 0;
  for (size_t end = text.out.find('\n'); end != std::string::npos;
       start = end + 1, end = text.out.find('\n', start)) {
    std::string line = text.out.substr(start, end - start);
    ASSERT_GT(line.size(), column) << line;
    EXPECT_NE(line[column], ' ') << line;
    // Two blanks before the value mean that even the longest label does not run into it.
    EXPECT_EQ(line.substr(column - 2, 2), "  ") << line;
  }

  RunResult json = Run({"status", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["version"], testsupport::kVersionText);
  EXPECT_EQ(object["connections"]["current"], 1);
  EXPECT_EQ(object["requests"]["status"], 2);  // this one and the text one before
  // One login for each of the two runs of the tool.
  EXPECT_EQ(object["requests"]["login"], 2);
  EXPECT_EQ(object["logins"]["failed"], 0);
  EXPECT_TRUE(object["uptime_ms"].is_number_unsigned());
  EXPECT_TRUE(object["log_size"].is_number_unsigned());
  EXPECT_TRUE(object["refusals"].contains("address"));
}

TEST_F(ToolJson, GetSettingsAndPingAsJson) {
  std::string file = ReadFile(server.Directory() + "/larchd.ini");
  RunResult settings = Run({"get-settings", "--json"});
  ASSERT_EQ(settings.exitCode, 0) << settings.err;
  EXPECT_EQ(settings.err, "");
  nlohmann::json object = nlohmann::json::parse(settings.out);
  EXPECT_EQ(object["content"], file);
  EXPECT_TRUE(object["version"].is_number_unsigned());
  EXPECT_NE(object["version"], 0);
  // Keys are listed as section.key; the fixture's settings file sets just this one.
  EXPECT_EQ(object["keys"], nlohmann::json::array({"common.client_port"}));

  RunResult ping = Run({"ping", "-c", "3", "-i", "0", "--json"});
  ASSERT_EQ(ping.exitCode, 0) << ping.err;
  nlohmann::json pings = nlohmann::json::parse(ping.out);
  EXPECT_EQ(pings["sent"], 3);
  EXPECT_EQ(pings["received"], 3);
  // One time for each answered ping, not a summary.
  EXPECT_EQ(pings["rtt_ms"].size(), 3u);
  EXPECT_LE(pings["min_ms"].get<double>(), pings["max_ms"].get<double>());

  RunResult refused = Run({"set-settings", "x", "--json"});
  EXPECT_EQ(refused.exitCode, 2);
}

}  // namespace
