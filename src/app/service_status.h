// ServiceStatus: the one status record this process reports to the service manager, with the
// status handle and the process-wide checkpoint counter. Shared by the service thread and the
// control handler's thread; every report is made under its own lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/service_manager.h"

class ServiceStatus {
 public:
  ServiceStatus() = default;
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  void setHandle(svcmgr::SERVICE_STATUS_HANDLE statusHandle);

  // Fills the record for the state and sends it. Controls accepted: none while the service
  // starts, stop and shutdown otherwise; the checkpoint is 0 when running or stopped, else the
  // counter's next value. Once STOPPED has been reported, only another STOPPED report is made
  // (a late report of the control handler must not bring a finished service back). Raises
  // LastError "reportStatus:SetServiceStatus".
  void report(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);
  // Reports the current state again (exit code 0, wait hint 0).
  void reportAgain();

  // The record as the next report of these values would fill it, and the counter advanced as
  // that report would advance it. Used by report(); exposed for tests.
  svcmgr::SERVICE_STATUS fill(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);

 private:
  void send();

  std::mutex lock;
  svcmgr::SERVICE_STATUS status;
  svcmgr::SERVICE_STATUS_HANDLE handle = nullptr;
  uint32_t checkpointCounter = 1;
  bool stoppedReported = false;
};
