/*
 * Keeps the process's one status record and sends it to the service manager. report() and
 * reportAgain() hold the lock while fill() rewrites the record and send() passes it on; fill() and
 * send() take no lock themselves. The handle has to be set before the first report, because send()
 * uses the stored one.
 */
#include "app/service_status.h"

#include "diag/exception.h"

using namespace svcmgr;

void ServiceStatus::setHandle(svcmgr::SERVICE_STATUS_HANDLE statusHandle) {
  std::lock_guard<std::mutex> guard(lock);
  handle = statusHandle;
}

svcmgr::SERVICE_STATUS ServiceStatus::fill(uint32_t state, uint32_t win32ExitCode,
                                           uint32_t waitHint) {
  status.serviceType = SERVICE_WIN32_OWN_PROCESS;
  status.currentState = state;
  status.win32ExitCode = win32ExitCode;
  status.serviceSpecificExitCode = 0;
  status.waitHint = waitHint;
  status.controlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  // The counter runs on across states: START_PENDING sends 1, RUNNING sends 0, and a following
  // STOP_PENDING sends 2.
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    status.checkPoint = 0;
  else
    status.checkPoint = checkpointCounter++;
  return status;
}

void ServiceStatus::report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
  std::lock_guard<std::mutex> guard(lock);
  if (stoppedReported && state != SERVICE_STOPPED) return;
  fill(state, win32ExitCode, waitHint);
  send();
  // Reached only when send() did not throw, so a failed STOPPED report leaves later reports
  // possible.
  if (state == SERVICE_STOPPED) stoppedReported = true;
}

void ServiceStatus::reportAgain() {
  std::lock_guard<std::mutex> guard(lock);
  if (stoppedReported) return;
  fill(status.currentState, 0, 0);
  send();
}

void ServiceStatus::send() {
  if (!SetServiceStatus(handle, &status)) throw LastError("reportStatus:SetServiceStatus");
}
