#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "platform/system_error.h"
#include "support/process.h"

namespace testsupport {

LarchServer::LarchServer() : program(CopyBuiltProgram("larchd", dir.Path())) {}

LarchServer::~LarchServer() {
  if (Running()) {
    // Clean-up of a program a test left running: a failure here has nothing left to report.
    (void)platform::KillProcess(id);
    (void)platform::WaitProcess(id, 10000, nullptr);
  }
  if (input != platform::kInvalidFileHandle) (void)platform::CloseFile(input);
}

void LarchServer::UseProgram(const std::string& builtName) {
  std::string copy = CopyBuiltProgram(builtName, dir.Path());
  WriteFile(program, ReadFile(copy));  // same name, same mode: the files beside it stay larchd's
}

void LarchServer::Settings(const std::string& commonLines) {
  port = FreePort();
  SettingsFile("[common]\nclient_port=" + std::to_string(port) + "\n" + commonLines);
}

void LarchServer::SettingsFile(const std::string& content) {
  WriteFile(dir.Join("larchd.ini"), content);
  settingsWritten = true;
}

void LarchServer::Launch(Input stdinKind) {
  if (!settingsWritten) Settings();
  // Started again after it ended: a fresh run.
  if (input != platform::kInvalidFileHandle) (void)platform::CloseFile(input);  // the old run's
  input = platform::kInvalidFileHandle;
  ended = false;
  exitCode = -1;
  const char* argv[] = {program.c_str(), "--console", nullptr};
  std::string out = dir.Join("stdout.txt"), err = dir.Join("stderr.txt");
  platform::ProcessOptions options;
  options.argv = argv;
  std::vector<const char*> envp;
  for (const std::string& entry : env) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  options.extraEnv = envp.data();
  options.workDir = dir.Path().c_str();
  options.stdinPipe = stdinKind == Input::kPipe;
  options.stdoutPath = out.c_str();
  options.stderrPath = err.c_str();
  // Wine now and then fails to start a program it started a moment before; a second attempt
  // starts it. A failure that lasts is reported with its reason.
  uint32_t error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    id = platform::StartProcess(program.c_str(), options,
                                stdinKind == Input::kPipe ? &input : nullptr);
    if (id >= 0) break;
    error = platform::LastErrorCode();
  }
  ASSERT_GE(id, 0) << "cannot start " << program << ": " << ErrorText(error);
}

bool LarchServer::Start(const std::string& commonLines, Input stdinKind) {
  if (!settingsWritten) Settings(commonLines);
  std::string started = "Server started on " + std::to_string(port) + " port";
  int before = CountInLog(started);
  Launch(stdinKind);
  return WaitForLog(started, 10000, before + 1);
}

std::string LarchServer::Log() const {
  return ReadFile(dir.Join("log/larchd.log"));
}

std::string LarchServer::Out() const {
  return ReadFile(dir.Join("stdout.txt"));
}

std::string LarchServer::Err() const {
  return ReadFile(dir.Join("stderr.txt"));
}

int LarchServer::CountInLog(const std::string& text) const {
  return Occurrences(Log(), text);
}

bool LarchServer::WaitForLog(const std::string& text, int32_t timeoutMs, int count) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountInLog(text) >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void LarchServer::Type(const std::string& text) {
  ASSERT_NE(input, platform::kInvalidFileHandle) << "standard input is no pipe";
  uint32_t done = 0;
  // What the program makes of the text is what the tests check; one that has ended reads nothing.
  (void)platform::WriteFile(input, text.data(), static_cast<uint32_t>(text.size()), &done);
}

void LarchServer::Interrupt() {
  (void)platform::InterruptProcess(id);  // the wait that follows shows its effect
}

void LarchServer::HangUp() {
  (void)platform::HangUpProcess(id);  // the wait that follows shows its effect
}

void LarchServer::Terminate() {
  (void)platform::TerminateProcess(id);  // the wait that follows shows its effect
}

int LarchServer::Wait(int32_t timeoutMs) {
  if (ended) return exitCode;
  if (id < 0) return -1;
  int32_t code = -1;
  if (!platform::WaitProcess(id, timeoutMs, &code)) {
    ADD_FAILURE() << "larchd did not end within " << timeoutMs << " ms";
    (void)platform::KillProcess(id);  // already reported as a failure
    (void)platform::WaitProcess(id, 10000, nullptr);
    code = -1;
  }
  ended = true;
  exitCode = code;
  return code;
}

int LarchServer::Stop(int32_t timeoutMs) {
  Type("q\n");
  return Wait(timeoutMs);
}

std::unique_ptr<TestClient> LarchServer::Connect(const char* source) {
  auto client = std::make_unique<TestClient>();
  if (!client->Connect(port, source)) return nullptr;
  return client;
}

bool LarchServer::WaitListening(int32_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Handshaken() != nullptr) return true;
    if (std::chrono::steady_clock::now() >= end || !Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<TestClient> LarchServer::Handshaken(const char* source) {
  auto client = Connect(source);
  if (client == nullptr || !client->Handshake()) return nullptr;
  return client;
}

}  // namespace testsupport
