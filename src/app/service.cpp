/*
 * Wraps service handles so that failed manager calls become LastError, while expected states
 * (already running, not active, stop timed out) come back as return values. The service commands
 * open a Service through an SCManager and branch on those values.
 */
#include "app/service.h"

#include "diag/exception.h"
#include "platform/clock.h"
#include "platform/system_error.h"

using namespace svcmgr;

Service::Service(const SCManager& manager, const char* name, uint32_t access) {
  handle = OpenService(manager.Handle(), name, access);
  // A throwing constructor means the destructor does not run, so a null handle is never closed.
  if (!handle) throw LastError("Service::Service:OpenService()");
}

Service::~Service() {
  (void)CloseServiceHandle(handle);  // fails only for a handle that is no handle
}

bool Service::Start() {
  if (StartService(handle, 0, nullptr)) return true;
  // Read straight after the failed call, before another system call can replace the code.
  uint32_t code = platform::LastErrorCode();
  if (code == ERROR_SERVICE_ALREADY_RUNNING) return false;
  throw LastError(code, "Service::Start:StartService()");
}

Service::StopResult Service::Stop() {
  svcmgr::SERVICE_STATUS status;
  if (!ControlService(handle, SERVICE_CONTROL_STOP, &status)) {
    uint32_t code = platform::LastErrorCode();
    if (code == ERROR_SERVICE_NOT_ACTIVE) return NotRunning;
    throw LastError(code, "Service::Stop:ControlService()");
  }
  uint32_t started = platform::TickCount();
  // The reply to the stop control already carries a state, so a service that stopped at once skips
  // the wait.
  while (status.currentState != SERVICE_STOPPED) {
    platform::SleepMs(kServicePollMs);
    status = QueryStatus();
    // Tested before the time limit, so a stop seen on a late poll still counts as Stopped. At 300
    // ms a poll, the 20000 ms limit is passed after about 67 polls.
    if (status.currentState == SERVICE_STOPPED) break;
    if (platform::TickCount() - started > kServiceWaitLimitMs) return StopTimeout;
  }
  return Stopped;
}

svcmgr::SERVICE_STATUS Service::QueryStatus() {
  svcmgr::SERVICE_STATUS status;
  if (!QueryServiceStatus(handle, &status))
    throw LastError("Service::QueryStatus:QueryServiceStatus()");
  return status;
}

void Service::Delete() {
  if (!DeleteService(handle)) throw LastError("Service::Delete:DeleteService()");
}

::ServiceConfig::ServiceConfig(const Service& service) {
  if (!QueryServiceConfig(service.Handle(), &config))
    throw LastError("ServiceConfig:QueryServiceConfig()");
}
