#include "app/service_host.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "app/service_status.h"
#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/service_manager.h"
#include "server/app_server.h"
#include "server/product.h"

using namespace svcmgr;

namespace {

constexpr uint32_t kStartWaitHintMs = 4000;
constexpr uint32_t kStopWaitHintMs = 21000;

ServiceStatus serviceStatus;

// The server while the service main function runs it. The lock keeps the control handler's
// stop() from reaching a server that the service thread is destroying.
std::mutex runningServerLock;
Server* runningServer = nullptr;

std::atomic<void (*)(Server&)> beforeRunHook{nullptr};

void setRunningServer(Server* server) {
  std::lock_guard<std::mutex> guard(runningServerLock);
  runningServer = server;
}

// Clears runningServer when the run ends, normally or through an exception, before the server
// itself is destroyed.
class RunningServerScope {
 public:
  explicit RunningServerScope(Server* server) { setRunningServer(server); }
  ~RunningServerScope() { setRunningServer(nullptr); }
  RunningServerScope(const RunningServerScope&) = delete;
  RunningServerScope& operator=(const RunningServerScope&) = delete;
};

void runService() {
  svcmgr::SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandler(product::kServiceName, serviceControlHandler);
  if (!handle) throw LastError("RegisterServiceCtrlHandler");
  serviceStatus.setHandle(handle);
  reportStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs);

  std::unique_ptr<AppServer> server(new AppServer(1));
  RunningServerScope scope(server.get());
  // Running only once the port is bound: a service that cannot listen goes from START_PENDING
  // straight to STOPPED, and "start" can tell that it failed.
  server->setListeningHook([] { reportStatus(SERVICE_RUNNING, 0, 0); });
  if (void (*hook)(Server&) = beforeRunHook.load()) hook(*server);
  // A stop that the handler passes on before run() has set up its stop handle is kept by the
  // server and carried out as soon as its loop runs.
  server->run();
  server->finish();
}

void reportStopped(uint32_t win32ExitCode) {
  try {
    reportStatus(SERVICE_STOPPED, win32ExitCode, 0);
  } catch (const std::exception& e) {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
  }
}

// Inside the crash frame: runs the service and reports how it ended. Returns 0; the frame makes
// it 1 when a fault ended it.
int serviceBody(void*) {
  uint32_t exitCode = 0;
  try {
    runService();
  } catch (const std::exception& e) {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
    exitCode = 1;
  }
  reportStopped(exitCode);
  return 0;
}

}  // namespace

void SetServiceBeforeRunHookForTest(void (*hook)(Server& server)) {
  beforeRunHook.store(hook);
}

bool reportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  serviceStatus.report(state, win32ExitCode, waitHint);
  return true;
}

void serviceMain(uint32_t, char**) {
  if (RunWithCrashFilter(serviceBody, nullptr) != 0) {
    // The fault has been logged by the crash filter; the server is beyond use.
    setRunningServer(nullptr);
    reportStopped(1);
  }
}

void serviceControlHandler(uint32_t control) {
  try {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
      reportStatus(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
      std::lock_guard<std::mutex> guard(runningServerLock);
      if (runningServer) runningServer->stop();  // returns at once; the server stops on its thread
    } else {
      serviceStatus.reportAgain();
    }
  } catch (const std::exception& e) {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
  }
}
