// LarchServer: a real larchd run for end-to-end tests. The built program is copied into a fresh
// temporary directory with a chosen larchd.ini (a free port unless the text sets one), started
// with "--console" (standard input a pipe, or /dev/null), and read back through its log. Every
// wait is bounded; a program still running at the end is killed.
//
//   LarchServer server;
//   ASSERT_TRUE(server.Start("ban_mask=127.0.0.2\n"));
//   auto client = server.Connect();
//   client->Handshake();  client->Send(Hex("06 00 09 00"));
//   EXPECT_EQ(client->Read(2), Hex("67 00"));
//   EXPECT_EQ(server.Stop(), 0);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/process.h"
#include "support/test_client.h"

namespace testsupport {

class LarchServer {
 public:
  enum class Input { kPipe, kDevNull };

  LarchServer();
  ~LarchServer();  // kills the program if it still runs
  LarchServer(const LarchServer&) = delete;
  LarchServer& operator=(const LarchServer&) = delete;

  // Writes larchd.ini: section "common" with client_port=<free port> and then the given lines.
  void Settings(const std::string& commonLines = "");
  // Writes larchd.ini exactly as given (port() then reads 0 unless SetPort is called).
  void SettingsFile(const std::string& content);
  void SetPort(uint16_t number) { port = number; }
  // Runs another program built by this project in place of larchd (copied under the same name).
  void UseProgram(const std::string& builtName);
  // "NAME=value" added to the program's environment.
  void AddEnvironment(const std::string& entry) { env.push_back(entry); }
  void ClearEnvironment() { env.clear(); }

  // Starts "larchd --console" (writing default settings first when none were written).
  void Launch(Input stdinKind = Input::kPipe);
  // Launch and wait for "Server started" in the log; false when it did not come in time. A server
  // that has ended may be started again (the same directory, files and log).
  bool Start(const std::string& commonLines = "", Input stdinKind = Input::kPipe);

  uint16_t Port() const { return port; }
  const std::string& Directory() const { return dir.Path(); }
  std::string Log() const;  // the whole of log/larchd.log
  std::string Out() const;  // what the program printed
  std::string Err() const;  // what it printed on standard error
  // Waits until the log holds text count times (bounded); false on timeout.
  bool WaitForLog(const std::string& text, int32_t timeoutMs = 10000, int count = 1) const;
  int CountInLog(const std::string& text) const;

  void Type(const std::string& text);  // to standard input (pipe mode)
  void Interrupt();                    // SIGINT (Ctrl+C on Windows)
  void Terminate();                    // SIGTERM (on Windows: ended at once, HasTerminateRequest)
  void HangUp();                       // SIGHUP
  // The exit code, or -1 (and the program killed) when it did not end in time.
  int Wait(int32_t timeoutMs = 10000);
  // "q" and Wait.
  int Stop(int32_t timeoutMs = 10000);
  bool Running() const { return id >= 0 && !ended; }
  int64_t ProcessId() const { return id; }

  // A connected client (from the given local address); null when it could not connect.
  std::unique_ptr<TestClient> Connect(const char* source = "127.0.0.1");
  // Waits (bounded) until the server accepts connections, without reading its log.
  bool WaitListening(int32_t timeoutMs = 10000);
  // A connected client that has exchanged the handshake.
  std::unique_ptr<TestClient> Handshaken(const char* source = "127.0.0.1");

 private:
  TempDir dir;
  std::string program;
  uint16_t port = 0;
  bool settingsWritten = false;
  int64_t id = -1;
  std::vector<std::string> env;
  platform::FileHandle input = platform::kInvalidFileHandle;
  bool ended = false;
  int exitCode = -1;
};

}  // namespace testsupport
