// Service: a handle to one service of the local manager, opened by name with the requested access
// for the life of the object and closed by its destructor; the operations the command line needs
// (start, stop and wait, query, delete). ServiceConfig: the entry's configuration, read once.
#pragma once

#include <cstdint>

#include "app/sc_manager.h"
#include "platform/service_manager.h"

// How often and how long the commands wait for a service to reach a state.
constexpr uint32_t kServicePollMs = 300;
constexpr uint32_t kServiceWaitLimitMs = 20000;

class Service {
 public:
  enum StopResult { NotRunning = 0, StopTimeout = 1, Stopped = 2 };

  // Raises LastError "Service::Service:OpenService()" (1060 when there is no such service).
  Service(const SCManager& manager, const char* name, uint32_t access);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the service without arguments; false when it already runs.
  bool Start();
  // Sends the stop control and waits until the service reads stopped (bounded by
  // kServiceWaitLimitMs).
  StopResult Stop();
  svcmgr::SERVICE_STATUS QueryStatus();
  void Delete();

  svcmgr::SC_HANDLE Handle() const noexcept { return handle; }

 private:
  svcmgr::SC_HANDLE handle;
};

class ServiceConfig {
 public:
  // Raises LastError "ServiceConfig:QueryServiceConfig()".
  explicit ServiceConfig(const Service& service);

  const svcmgr::ServiceConfig& Config() const noexcept { return config; }

 private:
  svcmgr::ServiceConfig config;
};
