#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"

namespace testsupport {

LarchServer::LarchServer() : program_(CopyBuiltProgram("larchd", dir_.Path())) {}

LarchServer::~LarchServer() {
  if (Running()) {
    // Clean-up of a program a test left running: a failure here has nothing left to report.
    (void)platform::KillProcess(id_);
    (void)platform::WaitProcess(id_, 10000, nullptr);
  }
  if (input_ != platform::kInvalidFileHandle) (void)platform::CloseFile(input_);
}

void LarchServer::UseProgram(const std::string& builtName) {
  std::string copy = CopyBuiltProgram(builtName, dir_.Path());
  WriteFile(program_, ReadFile(copy));  // same name, same mode: the files beside it stay larchd's
}

void LarchServer::Settings(const std::string& commonLines) {
  port_ = FreePort();
  SettingsFile("[common]\nclient_port=" + std::to_string(port_) + "\n" + commonLines);
}

void LarchServer::SettingsFile(const std::string& content) {
  WriteFile(dir_.Join("larchd.ini"), content);
  settingsWritten_ = true;
}

void LarchServer::Launch(Input input) {
  if (!settingsWritten_) Settings();
  // Started again after it ended: a fresh run.
  if (input_ != platform::kInvalidFileHandle) (void)platform::CloseFile(input_);  // the old run's
  input_ = platform::kInvalidFileHandle;
  ended_ = false;
  exitCode_ = -1;
  const char* argv[] = {program_.c_str(), "--console", nullptr};
  std::string out = dir_.Join("stdout.txt"), err = dir_.Join("stderr.txt");
  platform::ProcessOptions options;
  options.argv = argv;
  std::vector<const char*> env;
  for (const std::string& entry : env_) env.push_back(entry.c_str());
  env.push_back(nullptr);
  options.extraEnv = env.data();
  options.workDir = dir_.Path().c_str();
  options.stdinPipe = input == Input::kPipe;
  options.stdoutPath = out.c_str();
  options.stderrPath = err.c_str();
  id_ =
      platform::StartProcess(program_.c_str(), options, input == Input::kPipe ? &input_ : nullptr);
  ASSERT_GE(id_, 0) << "cannot start " << program_;
}

bool LarchServer::Start(const std::string& commonLines, Input input) {
  if (!settingsWritten_) Settings(commonLines);
  std::string started = "Server started on " + std::to_string(port_) + " port";
  int before = CountInLog(started);
  Launch(input);
  return WaitForLog(started, 10000, before + 1);
}

std::string LarchServer::Log() const {
  return ReadFile(dir_.Join("log/larchd.log"));
}

std::string LarchServer::Out() const {
  return ReadFile(dir_.Join("stdout.txt"));
}

std::string LarchServer::Err() const {
  return ReadFile(dir_.Join("stderr.txt"));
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
  ASSERT_NE(input_, platform::kInvalidFileHandle) << "standard input is no pipe";
  uint32_t done = 0;
  // What the program makes of the text is what the tests check; one that has ended reads nothing.
  (void)platform::WriteFile(input_, text.data(), static_cast<uint32_t>(text.size()), &done);
}

void LarchServer::Interrupt() {
  (void)platform::InterruptProcess(id_);  // the wait that follows shows its effect
}

void LarchServer::HangUp() {
  (void)platform::HangUpProcess(id_);  // the wait that follows shows its effect
}

void LarchServer::Terminate() {
  (void)platform::TerminateProcess(id_);  // the wait that follows shows its effect
}

int LarchServer::Wait(int32_t timeoutMs) {
  if (ended_) return exitCode_;
  if (id_ < 0) return -1;
  int32_t code = -1;
  if (!platform::WaitProcess(id_, timeoutMs, &code)) {
    ADD_FAILURE() << "larchd did not end within " << timeoutMs << " ms";
    (void)platform::KillProcess(id_);  // already reported as a failure
    (void)platform::WaitProcess(id_, 10000, nullptr);
    code = -1;
  }
  ended_ = true;
  exitCode_ = code;
  return code;
}

int LarchServer::Stop(int32_t timeoutMs) {
  Type("q\n");
  return Wait(timeoutMs);
}

std::unique_ptr<TestClient> LarchServer::Connect(const char* source) {
  auto client = std::make_unique<TestClient>();
  if (!client->Connect(port_, source)) return nullptr;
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
