#include "app/service_status.h"

#include "diag/exception.h"

using namespace svcmgr;

void ServiceStatus::setHandle(svcmgr::SERVICE_STATUS_HANDLE handle) {
  std::lock_guard<std::mutex> guard(lock_);
  handle_ = handle;
}

svcmgr::SERVICE_STATUS ServiceStatus::fill(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  status_.serviceType = SERVICE_WIN32_OWN_PROCESS;
  status_.currentState = state;
  status_.win32ExitCode = win32ExitCode;
  status_.serviceSpecificExitCode = 0;
  status_.waitHint = waitHint;
  status_.controlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    status_.checkPoint = 0;
  else
    status_.checkPoint = checkpointCounter_++;
  return status_;
}

void ServiceStatus::report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stoppedReported_ && state != SERVICE_STOPPED) return;
  fill(state, win32ExitCode, waitHint);
  send();
  if (state == SERVICE_STOPPED) stoppedReported_ = true;
}

void ServiceStatus::reportAgain() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stoppedReported_) return;
  fill(status_.currentState, 0, 0);
  send();
}

void ServiceStatus::send() {
  if (!SetServiceStatus(handle_, &status_)) throw LastError("reportStatus:SetServiceStatus");
}
