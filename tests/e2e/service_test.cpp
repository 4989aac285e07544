// larchd as a service of the local service manager: a copy of the built program in a temporary
// directory, registered, started, controlled and removed under a temporary manager root. Every
// test leaves no service process behind, also when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/service_manager.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/server_fixture.h"
#include "support/test_client.h"

namespace {

using namespace svcmgr;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Occurrences;
using testsupport::Pings;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kQuotedName = std::string("service \"") + testsupport::kServiceDisplayName + "\"";

// One copy of larchd (or of a test program built like it) with its settings, beside which it
// logs.
struct ProgramCopy {
  explicit ProgramCopy(uint16_t clientPort, const std::string& programName = "larchd")
      : program(testsupport::CopyBuiltProgram(programName, dir.Path())),
        name(programName),
        port(clientPort) {
    testsupport::WriteFile(dir.Join(programName + ".ini"),
                           "[common]\nclient_port=" + std::to_string(clientPort) + "\n");
  }
  RunResult Run(const std::vector<std::string>& args) const {
    return testsupport::RunProgram(program, args, 60000);
  }
  std::string Log() const { return testsupport::ReadFile(dir.Join("log/" + name + ".log")); }

  TempDir dir;
  std::string program;
  std::string name;
  uint16_t port;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the commands run here and the service processes they start use this root.
    setenv("SVCMGR_ROOT", root.Path().c_str(), 1);
    manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << errno;
  }

  void TearDown() override {
    // Stop whatever still runs (killing it if it does not stop) and remove the entry.
    SC_HANDLE service = OpenService(manager, "larchd", SERVICE_ALL_ACCESS);
    if (service) {
      SERVICE_STATUS status;
      if (QueryServiceStatus(service, &status) && status.currentState != SERVICE_STOPPED) {
        // Clean-up: what does not stop is killed; the root is removed with whatever stays.
        (void)ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (!WaitForState(SERVICE_STOPPED, 10000, &status) && status.processId != 0)
          (void)platform::KillProcess(status.processId);
        WaitForState(SERVICE_STOPPED, 5000, &status);
      }
      (void)DeleteService(service);
      EXPECT_TRUE(CloseServiceHandle(service));
    }
    EXPECT_TRUE(CloseServiceHandle(manager));
    unsetenv("SVCMGR_ROOT");
  }

  SERVICE_STATUS Status() {
    SERVICE_STATUS status;
    SC_HANDLE service = OpenService(manager, "larchd", SERVICE_QUERY_STATUS);
    EXPECT_NE(service, nullptr) << errno;
    if (!service) return status;
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << errno;
    EXPECT_TRUE(CloseServiceHandle(service));
    return status;
  }

  // Polls the status until the state is reached or the time is up.
  bool WaitForState(uint32_t state, int32_t timeoutMs, SERVICE_STATUS* last) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      *last = Status();
      if (last->currentState == state) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Starts the registered service through the manager itself, not through "larchd start".
  void StartDirectly() {
    SC_HANDLE service = OpenService(manager, "larchd", SERVICE_START);
    ASSERT_NE(service, nullptr) << errno;
    EXPECT_TRUE(StartService(service, 0, nullptr)) << errno;
    EXPECT_TRUE(CloseServiceHandle(service));
  }

  static std::string Printed(const std::string& suffix) { return kQuotedName + suffix + "\n"; }

  // Polls the copy's log until text is in it count times or the time is up.
  static bool WaitForLog(const ProgramCopy& copy, const std::string& text, int count,
                         int32_t timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (Occurrences(copy.Log(), text) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TempDir root;
  SC_HANDLE manager = nullptr;
};

// The whole life of the service, step by step: each step runs one command and checks what it
// printed, logged and left in the manager.
class ServiceLifeTest : public ServiceHostTest {
 protected:
  ServiceLifeTest() : copy(testsupport::FreePort()) {}

  // "reg" creates the entry: display name, description, the canonical program path, an own
  // process started automatically as LocalSystem.
  void Register() {
    RunResult reg = copy.Run({"reg"});
    EXPECT_EQ(reg.exitCode, 0);
    EXPECT_EQ(reg.out, Printed(" registered"));
    SC_HANDLE service = OpenService(manager, "larchd", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr) << errno;
    ServiceConfig config;
    ASSERT_TRUE(QueryServiceConfig(service, &config));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(config.displayName, testsupport::kServiceDisplayName);
    EXPECT_EQ(config.description, testsupport::kServiceDescription);
    EXPECT_EQ(config.binaryPathName, std::filesystem::canonical(copy.program).string());
    EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.serviceStartName, "LocalSystem");
  }

  // A second "reg" fails, prints nothing and logs the manager's error.
  void RegisterAgainFails() {
    RunResult again = copy.Run({"reg"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_THAT(copy.Log(), HasSubstr("ERR RegisterService:CreateService => [1073]The specified "
                                      "service already exists."));
  }

  // "start" reports RUNNING with the stop and shutdown controls, and the service serves clients
  // as the console mode does, logging beside the program. Its process id is kept in pid.
  void StartAndServe() {
    RunResult start = copy.Run({"start"});
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_EQ(start.out, Printed(" started"));
    SERVICE_STATUS status = Status();
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(status.checkPoint, 0u);
    EXPECT_EQ(status.waitHint, 0u);
    pid = status.processId;
    EXPECT_NE(pid, 0u);

    EXPECT_TRUE(Pings(copy.port));
    std::string log = copy.Log();
    EXPECT_THAT(log, HasSubstr("INFO  Server started on " + std::to_string(copy.port) + " port"));
    EXPECT_THAT(log, Not(HasSubstr("Init console input")));
  }

  // A second "start" says so (printed and logged as a warning) and keeps the same process.
  void StartAgainKeepsTheProcess() {
    RunResult second = copy.Run({"start"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, Printed(" already started"));
    EXPECT_THAT(copy.Log(), HasSubstr("WARN " + kQuotedName + " already started"));
    EXPECT_EQ(Status().processId, pid);
  }

  // "stop" ends the service with exit code 0, the server's stop logged once; nothing serves.
  void StopEndsServing() {
    RunResult stop = copy.Run({"stop"});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(stop.out, Printed(" stopped"));
    SERVICE_STATUS status = Status();
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(Occurrences(copy.Log(), testsupport::kServerStopped), 1);
    EXPECT_FALSE(Pings(copy.port));
  }

  // A second "stop" says so, printed and logged as a warning.
  void StopAgainSaysAlreadyStopped() {
    RunResult stopAgain = copy.Run({"stop"});
    EXPECT_EQ(stopAgain.exitCode, 0);
    EXPECT_EQ(stopAgain.out, Printed(" already stopped"));
    EXPECT_THAT(copy.Log(), HasSubstr("WARN " + kQuotedName + " already stopped"));
  }

  // Unregistering a running service stops it first: logged, not printed; the entry is gone.
  void UnregisterStopsARunningService() {
    ASSERT_EQ(copy.Run({"start"}).out, Printed(" started"));
    RunResult unreg = copy.Run({"unreg"});
    EXPECT_EQ(unreg.exitCode, 0);
    EXPECT_EQ(unreg.out, Printed(" unregistered"));
    EXPECT_EQ(Occurrences(copy.Log(), "INFO  " + kQuotedName + " stopped"), 2);
    EXPECT_EQ(Occurrences(copy.Log(), testsupport::kServerStopped), 2);
    EXPECT_EQ(OpenService(manager, "larchd", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(errno, static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST));
  }

  // Without an entry every command fails at opening the service, and says so in one line.
  void EveryCommandSaysNotRegistered() {
    for (const char* command : {"stop", "start", "unreg", "restart"}) {
      SCOPED_TRACE(command);
      RunResult missing = copy.Run({command});
      EXPECT_EQ(missing.exitCode, 1);
      EXPECT_EQ(missing.out, Printed(" is not registered"));
    }
    EXPECT_EQ(Occurrences(copy.Log(), "ERR " + kQuotedName + " is not registered"), 4);
  }

  ProgramCopy copy;
  uint32_t pid = 0;
};

TEST_F(ServiceLifeTest, RegisterStartServeStopUnregister) {
  ASSERT_NO_FATAL_FAILURE(Register());
  RegisterAgainFails();
  StartAndServe();
  StartAgainKeepsTheProcess();
  StopEndsServing();
  StopAgainSaysAlreadyStopped();
  ASSERT_NO_FATAL_FAILURE(UnregisterStopsARunningService());
  EveryCommandSaysNotRegistered();
}

TEST_F(ServiceHostTest, WithoutArgumentsOutsideTheManagerFails) {
  ProgramCopy copy(testsupport::FreePort());
  RunResult run = copy.Run({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(copy.Log(), HasSubstr("ERR StartServiceCtrlDispatcher => [1063]The service process "
                                    "could not connect to the service controller."));
  EXPECT_THAT(copy.Log(), Not(HasSubstr(testsupport::kServerStarted)));
}

// restart = stop, then start only if the stop succeeded; of several commands the first in the
// fixed order wins (start before stop before restart).
TEST_F(ServiceHostTest, RestartAndCombinedCommands) {
  ProgramCopy copy(testsupport::FreePort());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);

  struct Step {
    std::vector<std::string> args;
    std::string out;
    uint32_t stateAfter;
  };
  const Step steps[] = {
      {{"restart"}, Printed(" already stopped") + Printed(" started"), SERVICE_RUNNING},
      {{"restart"}, Printed(" stopped") + Printed(" started"), SERVICE_RUNNING},
      {{"restart", "stop"}, Printed(" stopped"), SERVICE_STOPPED},
      {{"stop", "start"}, Printed(" started"), SERVICE_RUNNING},
      {{"restart", "start"}, Printed(" already started"), SERVICE_RUNNING},
  };
  uint32_t lastPid = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
    RunResult run = copy.Run(step.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, step.out);
    SERVICE_STATUS status = Status();
    EXPECT_EQ(status.currentState, step.stateAfter);
    if (step.args[0] == "restart" && step.stateAfter == SERVICE_RUNNING && lastPid != 0 &&
        Occurrences(step.out, " stopped") > 0) {
      EXPECT_NE(status.processId, lastPid);  // a new process serves after a restart
    }
    if (status.currentState == SERVICE_RUNNING) {
      EXPECT_TRUE(Pings(copy.port));
      lastPid = status.processId;
    }
  }
}

TEST_F(ServiceHostTest, StopControlReportsStopPendingThenStopped) {
  ProgramCopy copy(testsupport::FreePort());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);
  ASSERT_EQ(copy.Run({"start"}).out, Printed(" started"));

  SC_HANDLE service = OpenService(manager, "larchd", SERVICE_STOP);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS reply;
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &reply)) << errno;
  EXPECT_TRUE(CloseServiceHandle(service));
  // The reply is the status after the handler ran; the service thread may already have finished.
  if (reply.currentState == SERVICE_STOP_PENDING) {
    EXPECT_EQ(reply.waitHint, 21000u);
    EXPECT_EQ(reply.checkPoint, 2u);  // START_PENDING took 1
    EXPECT_EQ(reply.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  } else {
    EXPECT_EQ(reply.currentState, SERVICE_STOPPED);
  }
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10000, &status));
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(status.checkPoint, 0u);
}

// "start" of a service that stops instead of running says so at once, with the reason from the
// service's log, and fails; the service was never reported running.
TEST_F(ServiceHostTest, StartOfAServiceThatCannotListenFails) {
  testsupport::LarchServer other;  // a console larchd holds the port
  ASSERT_TRUE(other.Start());
  ProgramCopy copy(other.Port());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);
  const std::string port = std::to_string(other.Port());
  const std::string failed =
      " failed to start: Bind socket error (EADDRINUSE[-98]): address "
      "already in use (port " +
      port + ")";
  for (const char* command : {"start", "restart"}) {
    SCOPED_TRACE(command);
    RunResult start = copy.Run({command});
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_THAT(start.out, HasSubstr(Printed(failed)));
    EXPECT_THAT(start.out, Not(HasSubstr("start timeout")));  // noticed, not timed out
    EXPECT_EQ(Status().currentState, SERVICE_STOPPED);
  }
  EXPECT_THAT(copy.Log(), Not(HasSubstr(testsupport::kServerStarted)));
  EXPECT_TRUE(Pings(other.Port()));
}

// An entry with its own "--log" file: the reason comes from the error lines beside that file.
TEST_F(ServiceHostTest, StartFailureReasonFollowsTheLogOption) {
  testsupport::LarchServer other;  // a console larchd holds the port
  ASSERT_TRUE(other.Start());
  ProgramCopy copy(other.Port());
  TempDir logs;
  ASSERT_EQ(copy.Run({"reg", "--log", logs.Join("custom.log")}).exitCode, 0);
  RunResult start = copy.Run({"start"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_THAT(start.out,
              HasSubstr(kQuotedName + " failed to start: Bind socket error (EADDRINUSE[-98])"));
  EXPECT_THAT(testsupport::ReadFile(logs.Join("custom.err")), HasSubstr("Bind socket error"));
}

TEST_F(ServiceHostTest, PortInUseStopsWithExitCodeOne) {
  testsupport::LarchServer other;  // a console larchd holds the port
  ASSERT_TRUE(other.Start());
  ProgramCopy copy(other.Port());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);

  StartDirectly();
  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10000, &status));
  EXPECT_EQ(status.win32ExitCode, 1u);
  std::string log = copy.Log();
  EXPECT_THAT(log, HasSubstr("ERR Bind socket error (EADDRINUSE[-98]): address already in use"));
  EXPECT_THAT(log, Not(HasSubstr(testsupport::kServerStarted)));
  // The service process has ended in order: its finish lines follow those of "reg".
  WaitForLog(copy, testsupport::kApplicationFinished, 2, 10000);
  EXPECT_EQ(Occurrences(copy.Log(), testsupport::kApplicationFinished), 2);
  EXPECT_TRUE(Pings(other.Port()));  // the other server was not disturbed
}

// A fault on the service thread (a test build of larchd reads address 0 in its server's loop) is
// reported by the service thread's crash frame; the service then reads STOPPED with exit code 1
// and the process ends in order, with its finish lines after the report.
TEST_F(ServiceHostTest, FaultOnTheServiceThreadIsReportedAndStops) {
  ProgramCopy copy(testsupport::FreePort(), "larchd_service_fault");
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);
  StartDirectly();

  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10000, &status));
  EXPECT_EQ(status.win32ExitCode, 1u);  // reported by the service, not 1067 for a vanished one
  // (Controls accepted are not compared: once the process has ended the manager shows none.)
  EXPECT_EQ(status.checkPoint, 0u);
  EXPECT_EQ(status.waitHint, 0u);
  WaitForLog(copy, testsupport::kApplicationFinished, 2, 10000);  // counted below

  std::string log = copy.Log();
  const std::string header = std::string("ERR ") + testsupport::kAccessViolationReport;
  ASSERT_THAT(log, HasSubstr(header));
  size_t report = log.find(header);
  EXPECT_LT(log.find("INFO  Server started on " + std::to_string(copy.port) + " port"), report);
  // The stack lines of the faulting thread: the faulting function first, the service main
  // function further out.
  std::string stack = log.substr(report + header.size());
  stack = stack.substr(0, stack.find("\r\n20"));
  EXPECT_THAT(stack, StartsWith("Stack ["));
  std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_THAT(first, HasSubstr("FaultInServiceLoop"));
  EXPECT_THAT(stack, HasSubstr("serviceMain"));
  std::istringstream lines(stack);
  for (std::string line; std::getline(lines, line);) EXPECT_THAT(line, StartsWith("Stack ["));
  // The report is the failure's only Err entry, also in the side file.
  EXPECT_EQ(Occurrences(log, "] ERR "), 1) << log;
  EXPECT_THAT(testsupport::ReadFile(copy.dir.Join("log/larchd_service_fault.err")),
              HasSubstr(header));
  EXPECT_THAT(log, Not(HasSubstr("Server stopped")));
  // The dispatcher returned and the process wrote its finish lines after the report.
  const std::string afterReport = log.substr(report);
  EXPECT_THAT(afterReport, HasSubstr("INFO  Завершение работы программы"));
  const std::string afterFinish = afterReport.substr(
      std::min(afterReport.find("INFO  Завершение работы программы"), afterReport.size()));
  EXPECT_THAT(afterFinish,
              HasSubstr("SEC " + std::string(testsupport::kApplicationFinished) + " \""));
  EXPECT_EQ(Occurrences(log, testsupport::kApplicationFinished), 2);  // "reg" and the service run
}

// A stop sent the moment the manager admits it (right after RUNNING, usually before the server's
// loop runs) still ends the service.
TEST_F(ServiceHostTest, StopRightAfterRunningIsNotLost) {
  ProgramCopy copy(testsupport::FreePort());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);
  StartDirectly();

  SC_HANDLE service = OpenService(manager, "larchd", SERVICE_STOP);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS reply;
  bool sent = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sent && std::chrono::steady_clock::now() < end) {
    sent = ControlService(service, SERVICE_CONTROL_STOP, &reply);
    if (!sent) {
      ASSERT_EQ(errno, static_cast<int>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    }
  }
  EXPECT_TRUE(CloseServiceHandle(service));
  ASSERT_TRUE(sent);

  SERVICE_STATUS status;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10000, &status));
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(Occurrences(copy.Log(), testsupport::kServerStopped), 1);
  EXPECT_THAT(copy.Log(), Not(HasSubstr("ERR ")));
}

TEST_F(ServiceHostTest, KilledServiceReadsStoppedAndStartsAgain) {
  ProgramCopy copy(testsupport::FreePort());
  ASSERT_EQ(copy.Run({"reg"}).exitCode, 0);
  ASSERT_EQ(copy.Run({"start"}).out, Printed(" started"));
  SERVICE_STATUS status = Status();
  ASSERT_NE(status.processId, 0u);
  // The manager's process id is the system's, which the process helpers take as their id.
  ASSERT_TRUE(platform::KillProcess(status.processId));

  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 10000, &status));
  EXPECT_EQ(copy.Run({"stop"}).out, Printed(" already stopped"));
  RunResult start = copy.Run({"start"});
  EXPECT_EQ(start.exitCode, 0);
  EXPECT_EQ(start.out, Printed(" started"));
  EXPECT_TRUE(Pings(copy.port));
  EXPECT_EQ(copy.Run({"stop"}).out, Printed(" stopped"));
}

// safe_unreg removes only the entry of this very executable.
TEST_F(ServiceHostTest, SafeUnregisterOnlyForThisExecutable) {
  ProgramCopy registered(testsupport::FreePort());
  ProgramCopy other(testsupport::FreePort());
  ASSERT_EQ(registered.Run({"reg"}).exitCode, 0);
  ASSERT_EQ(registered.Run({"start"}).out, Printed(" started"));

  RunResult foreign = other.Run({"safe_unreg"});
  EXPECT_EQ(foreign.exitCode, 0);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(Status().currentState, SERVICE_RUNNING);
  EXPECT_TRUE(Pings(registered.port));

  RunResult own = registered.Run({"safe_unreg"});
  EXPECT_EQ(own.exitCode, 0);
  EXPECT_EQ(own.out, Printed(" unregistered"));
  EXPECT_THAT(registered.Log(), HasSubstr("INFO  " + kQuotedName + " stopped"));
  EXPECT_EQ(OpenService(manager, "larchd", SERVICE_QUERY_STATUS), nullptr);
}

// The entry's program path is compared in its canonical form: written through a symbolic link it
// still names this executable; a program that no longer exists names another one.
TEST_F(ServiceHostTest, SafeUnregisterComparesCanonicalPaths) {
  ProgramCopy copy(testsupport::FreePort());
  TempDir links;
  std::string linked = links.Join("via-link");
  std::filesystem::create_directory_symlink(copy.dir.Path(), linked);

  auto createEntry = [&](const std::string& program) {
    SC_HANDLE service =
        CreateService(manager, "larchd", testsupport::kServiceDisplayName, SERVICE_ALL_ACCESS,
                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                      program.c_str(), nullptr, nullptr, "", nullptr, nullptr);
    ASSERT_NE(service, nullptr) << errno;
    EXPECT_TRUE(CloseServiceHandle(service));
  };

  createEntry(links.Join("gone/larchd"));
  RunResult missing = copy.Run({"safe_unreg"});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.out, "");
  SC_HANDLE kept = OpenService(manager, "larchd", DELETE);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(DeleteService(kept));
  EXPECT_TRUE(CloseServiceHandle(kept));

  createEntry(linked + "/larchd");
  RunResult viaLink = copy.Run({"safe_unreg"});
  EXPECT_EQ(viaLink.exitCode, 0);
  EXPECT_EQ(viaLink.out, Printed(" unregistered"));
  EXPECT_EQ(OpenService(manager, "larchd", SERVICE_QUERY_STATUS), nullptr);
}

}  // namespace
