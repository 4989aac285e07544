#include "app/service_commands.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/file_options.h"
#include "app/sc_manager.h"
#include "app/service.h"
#include "app/service_host.h"
#include "base/console_printer.h"
#include "base/file.h"
#include "base/file_path.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "server/product.h"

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
  std::vector<std::string> command = SplitCommandLine(config.Config().binaryPathName);
  path.Assign(command.empty() ? "" : command[0].c_str());
  if (path.Empty()) return;
  try {
    path.LongPath();
  } catch (const LastError&) {
  }
}

// Opens the service; null, after a one-line message, when it is not registered.
std::unique_ptr<Service> openService(const SCManager& manager, uint32_t access) {
  try {
    return std::make_unique<Service>(manager, product::kServiceName, access);
  } catch (const LastError& e) {
    if (e.code != ERROR_SERVICE_DOES_NOT_EXIST) throw;
    serviceMessage(Err, "\" is not registered", true);
    return nullptr;
  }
}

// The log of the registered program's error lines as the service writes it: beside the file its
// "--log" option names (".log" replaced by ".err"; a relative name lies under the program's
// directory), or else ".err" in the directory "log" beside the program, or beside the program
// when that directory could not be made.
std::vector<std::string> errorLogPaths(const Service& service) {
  ::ServiceConfig config(service);
  std::vector<std::string> command = SplitCommandLine(config.Config().binaryPathName);
  std::string program = command.empty() ? std::string() : command[0];
  size_t slash = program.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
  for (size_t i = 1; i + 1 < command.size(); ++i) {
    if (command[i] != "--log") continue;
    std::string log = command[i + 1];
    if (!platform::IsAbsolutePath(log.c_str())) log = directory + log;
    if (log.size() > 4 && log.compare(log.size() - 4, 4, ".log") == 0) log.resize(log.size() - 4);
    return {log + ".err"};
  }
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string besideProgram = program;
  size_t programDot = besideProgram.rfind('.');
  if (programDot != std::string::npos && besideProgram.find('/', programDot) == std::string::npos)
    besideProgram.resize(programDot);
  return {directory + "log/" + name + ".err", besideProgram + ".err"};
}

int64_t fileSize(const std::string& path) {
  File::Handle handle = File::OpenHandle(path.c_str(), File::kModeRead);
  if (handle == File::kInvalidHandle) return 0;
  File file(handle, path.c_str());
  return file.Size();
}

// The text of the last error line the process wrote to the file after offset (the first line of
// a report, without its time, ids and label); empty when there is none.
std::string lastErrorLine(const std::string& path, int64_t offset, uint32_t processId) {
  File::Handle handle = File::OpenHandle(path.c_str(), File::kModeRead);
  if (handle == File::kInvalidHandle) return std::string();
  File file(handle, path.c_str());
  int64_t size = file.Size();
  if (offset > size) offset = 0;  // the file was cut meanwhile
  if (size - offset > (1 << 20)) offset = size - (1 << 20);
  std::string text(static_cast<size_t>(size - offset), '\0');
  file.Seek(offset);
  size_t done = 0;
  for (uint32_t got;
       done < text.size() &&
       (got = file.Read(&text[done], static_cast<uint32_t>(text.size() - done))) != 0;)
    done += got;
  text.resize(done);
  std::string found;
  const std::string ownTag = "[" + std::to_string(processId) + ",";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t label = line.find("] ERR ");
    if (label != std::string::npos && (processId == 0 || line.find(ownTag) != std::string::npos))
      found = line.substr(label + 6);
    at = end + 1;
  }
  return found;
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
  // The service is started with the file locations this command was given.
  std::vector<std::string> command{program.CStr()};
  for (const std::string& argument : FileOptions::arguments()) command.push_back(argument);
  std::string commandLine = FormatCommandLine(command);
  svcmgr::SC_HANDLE service = CreateService(
      manager.Handle(), product::kServiceName, product::kServiceDisplayName, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
      nullptr, nullptr, "", nullptr, nullptr);
  if (!service) throw LastError("RegisterService:CreateService");
  svcmgr::SERVICE_DESCRIPTION description{product::kServiceDescription};
  // The description is shown by service listings only; the service works without it.
  (void)ChangeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, &description);
  (void)CloseServiceHandle(service);  // a handle that does not close leaks nothing of the entry
  serviceMessage(Info, "\" registered", true);
}

bool unregisterService(bool safe) {
  SCManager manager(SC_MANAGER_ALL_ACCESS);
  std::unique_ptr<Service> opened = openService(manager, SERVICE_ALL_ACCESS);
  if (!opened) return false;
  Service& service = *opened;
  if (safe) {
    // Only the entry of this very executable is removed, not that of another copy.
    FilePath own, registered;
    ownProgramPath(own);
    registeredProgramPath(service, registered);
    if (std::strcmp(own.CStr(), registered.CStr()) != 0) return true;
  }
  switch (service.Stop()) {
    case Service::StopTimeout:
      serviceMessage(Err, "\"  stop timeout", true);
      return false;  // the entry stays
    case Service::Stopped:
      serviceMessage(Info, "\" stopped", false);
      break;
    case Service::NotRunning:
      break;
  }
  service.Delete();
  serviceMessage(Info, "\" unregistered", true);
  return true;
}

bool startService() {
  SCManager manager(GENERIC_EXECUTE);
  std::unique_ptr<Service> opened =
      openService(manager, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!opened) return false;
  Service& service = *opened;
  // Where the service's error lines will go, and how far the files reach now: a failure to start
  // is explained by what this run adds.
  std::vector<std::string> errorLogs = errorLogPaths(service);
  std::vector<int64_t> errorLogSizes;
  for (const std::string& path : errorLogs) errorLogSizes.push_back(fileSize(path));
  if (!service.Start()) {
    serviceMessage(Warn, "\" already started", true);
    return true;
  }
  uint32_t started = platform::TickCount();
  uint32_t processId = 0;
  for (;;) {
    svcmgr::SERVICE_STATUS status = service.QueryStatus();
    if (status.currentState == SERVICE_RUNNING) break;
    if (status.processId != 0) processId = status.processId;
    if (status.currentState == SERVICE_STOPPED) {
      // It stopped instead of running: say so, with the reason it logged.
      std::string reason;
      for (size_t i = 0; i < errorLogs.size() && reason.empty(); ++i)
        reason = lastErrorLine(errorLogs[i], errorLogSizes[i], processId);
      StringBuilder suffix;
      suffix.Append("\" failed to start");
      if (!reason.empty()) {
        suffix.Append(": ").Append(reason.c_str());
      } else {
        suffix.Append(" (exit code ").AppendUInt(status.win32ExitCode).Append("); see its log");
      }
      serviceMessage(Err, suffix.CStr(), true);
      return false;
    }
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
  std::unique_ptr<Service> opened = openService(manager, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!opened) return false;
  Service& service = *opened;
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
