#include "app/service_commands.h"

#include <cstring>

#include "app/console_printer.h"
#include "app/product.h"
#include "app/sc_manager.h"
#include "app/service.h"
#include "app/service_host.h"
#include "base/file_path.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"

using namespace svcmgr;

namespace {

// "service \"<display name>" + suffix, logged at the level and, when printed, shown on the console.
void serviceMessage(LogLevel level, const char* suffix, bool printed) {
  StringBuilder text;
  text.Append("service \"").Append(product::kServiceDisplayName).Append(suffix);
  SystemWriteLog(level, text.CStr());
  if (printed) printConsole(text.CStr());
}

// This executable, resolved to its canonical path.
void ownProgramPath(FilePath& path) {
  path.AssignProgramPath("RegisterService:GetModuleFileName");
  if (!path.Empty()) path.LongPath();
}

// The entry's program, resolved to its canonical path. A program that no longer exists cannot be
// this executable, so it is compared as it is written.
void registeredProgramPath(const Service& service, FilePath& path) {
  ::ServiceConfig config(service);
  path.Assign(config.Config().binaryPathName.c_str());
  if (path.Empty()) return;
  try {
    path.LongPath();
  } catch (const LastError&) {
  }
}

}  // namespace

void runServiceMode() {
  static const svcmgr::SERVICE_TABLE_ENTRY table[] = {{product::kServiceName, serviceMain},
                                              {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) throw LastError("StartServiceCtrlDispatcher");
}

void RegisterService() {
  SCManager manager(SC_MANAGER_ALL_ACCESS);
  FilePath program;
  program.AssignProgramPath("RegisterService:GetModuleFileName");
  svcmgr::SC_HANDLE service =
      CreateService(manager.Handle(), product::kServiceName, product::kServiceDisplayName,
                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                    SERVICE_ERROR_NORMAL, program.CStr(), nullptr, nullptr, "", nullptr, nullptr);
  if (!service) throw LastError("RegisterService:CreateService");
  svcmgr::SERVICE_DESCRIPTION description{product::kServiceDescription};
  ChangeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, &description);  // result not needed
  CloseServiceHandle(service);
  serviceMessage(Info, "\" registered", true);
}

void unregisterService(bool safe) {
  SCManager manager(SC_MANAGER_ALL_ACCESS);
  Service service(manager, product::kServiceName, SERVICE_ALL_ACCESS);
  if (safe) {
    // Only the entry of this very executable is removed, not that of another copy.
    FilePath own, registered;
    ownProgramPath(own);
    registeredProgramPath(service, registered);
    if (std::strcmp(own.CStr(), registered.CStr()) != 0) return;
  }
  switch (service.Stop()) {
    case Service::StopTimeout:
      serviceMessage(Err, "\"  stop timeout", true);
      return;  // the entry stays
    case Service::Stopped:
      serviceMessage(Info, "\" stopped", false);
      break;
    case Service::NotRunning:
      break;
  }
  service.Delete();
  serviceMessage(Info, "\" unregistered", true);
}

bool startService() {
  SCManager manager(GENERIC_EXECUTE);
  Service service(manager, product::kServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service.Start()) {
    serviceMessage(Warn, "\" already started", true);
    return true;
  }
  uint32_t started = platform::TickCount();
  // A service that stops instead of running is only noticed through the time limit.
  while (service.QueryStatus().currentState != SERVICE_RUNNING) {
    if (platform::TickCount() - started > kServiceWaitLimitMs) {
      serviceMessage(Err, "\"  start timeout", true);
      return false;
    }
    platform::SleepMs(kServicePollMs);
  }
  serviceMessage(Info, "\" started", true);
  return true;
}

bool stopService() {
  SCManager manager(GENERIC_EXECUTE);
  Service service(manager, product::kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
  switch (service.Stop()) {
    case Service::NotRunning:
      serviceMessage(Warn, "\" already stopped", true);
      return true;
    case Service::StopTimeout:
      serviceMessage(Err, "\" stop timeout", true);
      return false;
    case Service::Stopped:
      break;
  }
  serviceMessage(Info, "\" stopped", true);
  return true;
}
