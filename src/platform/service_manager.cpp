// The manager side of the local service manager: handles and their access rights, entries, and the
// public operations (starting is in service_spawn, the control exchange in service_control).
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <set>
#include <vector>

#include "platform/service_control.h"
#include "platform/service_spawn.h"
#include "platform/service_store.h"

namespace svcmgr {

// Carries out the manager operations directly on entry, status and lock files under one root
// directory. OpenSCManager prepares the root and returns a manager handle; OpenService and
// CreateService turn that into a service handle holding its own copy of the root, the name and the
// granted rights. Operations that take a handle check it before they touch a file, then read the
// files afresh, so changes made by other processes are seen. The state shared between threads here
// is the set of live handles, guarded by one mutex. Failures leave their number in errno.
struct ScHandleData {
  bool isService;
  std::string root;  // absolute
  std::string name;  // service handles only
  // Fixed when the handle is opened; a caller that needs a further right has to open another
  // handle.
  uint32_t access;   // generic rights mapped to specific ones
};

namespace {

// Guards the set only. A handle's fields are filled in before it is inserted and are read without
// this lock.
std::mutex handlesMutex;
std::set<ScHandleData*> liveHandles;  // lets a stale or foreign handle fail with EBADF

SC_HANDLE NewHandle(bool isService, std::string root, std::string name, uint32_t access) {
  auto* handle = new ScHandleData{isService, std::move(root), std::move(name), access};
  std::lock_guard<std::mutex> lock(handlesMutex);
  // Inserted only once it is complete, so a thread that finds the pointer in the set sees finished
  // fields. The caller owns it until CloseServiceHandle.
  liveHandles.insert(handle);
  return handle;
}

bool ValidHandle(SC_HANDLE handle, bool isService) {
  std::lock_guard<std::mutex> lock(handlesMutex);
  // Membership is tested before the pointer is followed, because a closed handle no longer points
  // at an object. Null fails as well, since it is never inserted. A manager handle given where a
  // service handle is due also ends in EBADF.
  if (liveHandles.count(handle) == 0 || handle->isService != isService) {
    errno = EBADF;
    return false;
  }
  return true;
}

uint32_t MapManagerAccess(uint32_t access) {
  // The mask drops the four generic bits and keeps the specific ones. GENERIC_READ alone becomes
  // 0x4 | 0x10, and with the connect right added below the handle gets 0x15.
  uint32_t mapped = access & 0x0FFFFFFF;
  if (access & GENERIC_READ) mapped |= SC_MANAGER_ENUMERATE_SERVICE | 0x10;
  if (access & GENERIC_WRITE) mapped |= SC_MANAGER_CREATE_SERVICE | 0x20;
  if (access & GENERIC_EXECUTE) mapped |= SC_MANAGER_CONNECT | 0x8;
  if (access & GENERIC_ALL) mapped |= SC_MANAGER_ALL_ACCESS;
  return mapped | SC_MANAGER_CONNECT;  // connecting is implied by opening the manager
}

uint32_t MapServiceAccess(uint32_t access) {
  // No right is implied here, unlike for the manager: access 0 stays 0. GENERIC_READ alone gives
  // 0x8D, while DELETE (0x10000) lies below the mask's limit and passes through unchanged.
  uint32_t mapped = access & 0x0FFFFFFF;
  if (access & GENERIC_READ)
    mapped |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | 0x8;
  if (access & GENERIC_WRITE) mapped |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    mapped |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

bool Allowed(SC_HANDLE handle, uint32_t right) {
  // Every requested bit must be present, not just one of them. The handle is dereferenced here, so
  // callers run ValidHandle first.
  if ((handle->access & right) != right) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Returning false lets callers set errno and leave in one expression, as in "ok || Fail(error)".
bool Fail(int error) {
  errno = error;
  return false;
}

// Makes the root and its runtime directory exist; returns the root's absolute path or "".
std::string PrepareRoot() {
  std::string root = store::DefaultRoot();
  // EEXIST is the usual result after the first call. Only the last path component is created, so
  // its parent must already exist.
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return std::string();
  char resolved[PATH_MAX];
  // Has to follow mkdir, because realpath needs an existing path. With the absolute form in the
  // handle, a later change of working directory does not move the root.
  if (realpath(root.c_str(), resolved) == nullptr) return std::string();
  root = resolved;
  std::string run = store::RunDir(root);
  if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return root;
}

bool ReadEntry(SC_HANDLE service, store::ServiceEntry* entry) {
  std::string text;
  // A handle outlives its entry: after DeleteService it is still valid, but reading through it
  // ends here with 1060.
  if (!store::ReadTextFile(store::EntryPath(service->root, service->name), &text))
    return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : errno);
  return store::ParseEntry(text, entry);
}

// Overwrites all eight fields, so nothing remains of the stored record that ControlService put
// there first.
void CopyReply(const control::Reply& reply, SERVICE_STATUS* status) {
  status->serviceType = reply.serviceType;
  status->currentState = reply.currentState;
  status->controlsAccepted = reply.controlsAccepted;
  status->win32ExitCode = reply.win32ExitCode;
  status->serviceSpecificExitCode = reply.serviceSpecificExitCode;
  status->checkPoint = reply.checkPoint;
  status->waitHint = reply.waitHint;
  status->processId = reply.processId;
}

}  // namespace

const char* ServiceErrorText(unsigned code) {
  switch (code) {
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the control request in time.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_SPECIFIC_ERROR:
      return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED:
      return "The process terminated unexpectedly.";
    case ERROR_SERVICE_EXISTS:
      return "The specified service already exists.";
    case ERROR_SERVICE_NOT_IN_EXE:
      return "The program that runs this service does not implement it.";
    default:
      return nullptr;
  }
}

SC_HANDLE OpenSCManager(const char* machineName, const char* databaseName, uint32_t desiredAccess) {
  // Null and the empty string both count as "not given"; any other name is refused, even that of
  // this computer.
  if ((machineName != nullptr && machineName[0] != '\0') ||
      (databaseName != nullptr && databaseName[0] != '\0')) {
    errno = EINVAL;
    return nullptr;
  }
  std::string root = PrepareRoot();
  if (root.empty()) return nullptr;
  return NewHandle(false, root, std::string(), MapManagerAccess(desiredAccess));
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, uint32_t desiredAccess) {
  // The order matters: Allowed follows the pointer that ValidHandle has just checked.
  if (!ValidHandle(manager, false) || !Allowed(manager, SC_MANAGER_CONNECT)) return nullptr;
  // The name becomes part of a file path, so it is checked before EntryPath uses it.
  if (!store::ValidServiceName(serviceName)) {
    errno = EINVAL;
    return nullptr;
  }
  struct stat info;
  // Only the presence of the entry is tested. One that cannot be parsed still opens and fails
  // later, when an operation reads it.
  if (stat(store::EntryPath(manager->root, serviceName).c_str(), &info) != 0) {
    if (errno == ENOENT) errno = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  return NewHandle(true, manager->root, serviceName, MapServiceAccess(desiredAccess));
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName,
                        uint32_t desiredAccess, uint32_t serviceType, uint32_t startType,
                        uint32_t errorControl, const char* binaryPathName,
                        const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                        const char* serviceStartName, const char* password) {
  (void)password;  // the service runs as its starter: nothing to log on with, nothing stored
  if (!ValidHandle(manager, false) || !Allowed(manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  // The interactive bit is masked out for the comparison only: 0x110 passes as 0x10, and the entry
  // keeps 0x110. Start types 2 to 4 pass.
  bool supported = (serviceType & ~SERVICE_INTERACTIVE_PROCESS) == SERVICE_WIN32_OWN_PROCESS &&
                   startType >= SERVICE_AUTO_START && startType <= SERVICE_DISABLED &&
                   errorControl <= SERVICE_ERROR_CRITICAL && binaryPathName != nullptr &&
                   binaryPathName[0] != '\0' && (loadOrderGroup == nullptr || !loadOrderGroup[0]) &&
                   tagId == nullptr && (dependencies == nullptr || !dependencies[0]);
  if (!store::ValidServiceName(serviceName) || !supported) {
    errno = EINVAL;
    return nullptr;
  }
  store::ServiceEntry entry;
  // Only null falls back to the service name; an empty display name is stored as given. For the
  // account below, null and empty both give the default.
  entry.displayName = displayName != nullptr ? displayName : serviceName;
  entry.program = binaryPathName;
  entry.serviceType = serviceType;
  entry.startType = startType;
  entry.errorControl = errorControl;
  entry.account =
      serviceStartName != nullptr && serviceStartName[0] ? serviceStartName : "LocalSystem";
  // Creation itself is the existence test. A separate check beforehand would let two callers both
  // find the name free; this way the later one gets EEXIST, reported as 1073.
  if (!store::CreateFileExclusive(store::EntryPath(manager->root, serviceName),
                                  store::FormatEntry(entry), 0644)) {
    if (errno == EEXIST) errno = ERROR_SERVICE_EXISTS;
    return nullptr;
  }
  return NewHandle(true, manager->root, serviceName, MapServiceAccess(desiredAccess));
}

std::string FormatCommandLine(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    // An empty argument must be quoted or it would vanish between the blanks. The arguments
    // /bin/x, "a b" and an empty one become: /bin/x "a b" ""
    if (!argument.empty() && argument.find_first_of(" \t\"\\") == std::string::npos) {
      text += argument;
      continue;
    }
    text += '"';
    for (char c : argument) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  struct stat info;
  // Keeps an unquoted path with blanks, such as /opt/my app, in one piece if it exists. The result
  // therefore depends on the file system at the time of the call.
  if (text.find('"') == std::string::npos && stat(text.c_str(), &info) == 0) return {text};
  std::vector<std::string> arguments;
  std::string current;
  // inArgument is kept apart from current because an argument may be empty: a pair of quotes
  // yields one empty argument, while a run of blanks yields none.
  bool inArgument = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Escapes work inside and outside quotes. A backslash before any other character, or at the
    // very end, reaches the last branch and stays literal, so a\b is unchanged.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      current += text[++i];
      inArgument = true;
    } else if (c == '"') {
      // Quotes only switch the meaning of blanks and do not end an argument: a"b c"d gives the
      // single argument ab cd.
      quoted = !quoted;
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(current);
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  // The last argument has no blank after it to push it. Text after an unclosed quote is kept in
  // the same way.
  if (inArgument) arguments.push_back(current);
  return arguments;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    // Erasing decides who deletes: if two threads close the same handle, only one removes it from
    // the set and goes on. The address is compared, not followed.
    if (liveHandles.erase(handle) == 0) return Fail(EBADF);
  }
  delete handle;
  return true;
}

bool ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info) {
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_CHANGE_CONFIG)) return false;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return Fail(EINVAL);
  const char* description = static_cast<const SERVICE_DESCRIPTION*>(info)->description;
  // Succeeds without reading the entry, so this case does not notice a deleted service.
  if (description == nullptr) return true;
  // Two writers may race here; the later rename wins with a whole entry either way.
  store::ServiceEntry entry;
  // The whole entry is read and rewritten, so that the other fields survive the change of one.
  if (!ReadEntry(service, &entry)) return false;
  entry.description = description;
  return store::WriteFileAtomic(store::EntryPath(service->root, service->name),
                                store::FormatEntry(entry), 0644);
}

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_QUERY_CONFIG)) return false;
  if (config == nullptr) return Fail(EINVAL);
  store::ServiceEntry entry;
  // The fields are copied only after a successful read; on failure the caller's config is
  // untouched.
  if (!ReadEntry(service, &entry)) return false;
  config->serviceType = entry.serviceType;
  config->startType = entry.startType;
  config->errorControl = entry.errorControl;
  config->binaryPathName = entry.program;
  config->serviceStartName = entry.account;
  config->displayName = entry.displayName;
  config->description = entry.description;
  return true;
}

bool StartService(SC_HANDLE service, uint32_t argc, const char** argv) {
  (void)argv;
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_START)) return false;
  if (argc != 0) return Fail(EINVAL);
  store::ServiceEntry entry;
  if (!ReadEntry(service, &entry)) return false;
  // Refused before the lock file is opened, so a disabled service does not get one created here.
  if (entry.startType == SERVICE_DISABLED) return Fail(EPERM);
  // O_CLOEXEC keeps the descriptor out of the started program. An flock belongs to the open file,
  // so an inherited copy would hold the lock after the close below.
  int lock = open(store::LockPath(service->root, service->name).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  bool ok = false;
  int error = 0;
  // A signal may interrupt the wait, which is no failure; any other error ends the attempt.
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error == 0) {
    store::StatusRecord record;
    // Read under the lock: otherwise two callers could both see SERVICE_STOPPED and both spawn the
    // program.
    if (!store::ReadLiveStatus(service->root, service->name, &record)) {
      error = errno;
    } else if (record.status.currentState != SERVICE_STOPPED) {
      error = ERROR_SERVICE_ALREADY_RUNNING;
    } else {
      ok = SpawnService(service->root, service->name, entry.program);
      // Saved at once because close may change errno. The value counts only when ok is false.
      error = errno;
    }
  }
  // Closing also releases the lock, on every path that opened the file.
  close(lock);
  return ok || Fail(error);
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
  if (!ValidHandle(service, true)) return false;
  if (status == nullptr) return Fail(EINVAL);
  // Interrogate (4) and shutdown (5) lie inside the range 2 to 6, so they are tested before it; 2,
  // 3 and 6 remain for SERVICE_PAUSE_CONTINUE. 0, 7 to 127 and values above 255 match nothing and
  // give 1052.
  uint32_t right = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN
                       ? SERVICE_STOP
                   : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                   : control >= 128 && control <= 255       ? SERVICE_USER_DEFINED_CONTROL
                   : control >= SERVICE_CONTROL_PAUSE && control <= SERVICE_CONTROL_PARAMCHANGE
                       ? SERVICE_PAUSE_CONTINUE
                       : 0;
  if (right == 0) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (!Allowed(service, right)) return false;
  store::StatusRecord record;
  if (!store::ReadLiveStatus(service->root, service->name, &record)) return false;
  *status = record.status;
  // The status is already filled in here, so the caller gets the exit codes of the stopped service
  // along with 1062.
  if (record.status.currentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  control::Reply reply{};
  // A record without a control socket is treated like a socket that does not exist and leads to
  // the second status read below.
  int error = record.control.empty() ? ENOENT : control::Exchange(record.control, control, &reply);
  if (error == 0) {
    CopyReply(reply, status);
    // The exchange worked, but the service side may still have refused the control. The caller
    // then gets the current status together with that error.
    return reply.error == 0 || Fail(static_cast<int>(reply.error));
  }
  // The status then still holds the record read before the exchange.
  if (error == ETIMEDOUT) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  // No dispatcher listening (not there yet, or gone): the process tells which.
  if (!store::ReadLiveStatus(service->root, service->name, &record)) return false;
  *status = record.status;
  // The first record may be out of date, as the process can end between that read and the
  // exchange. Stopped now means 1062, still alive means 1061.
  return Fail(record.status.currentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                            : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_QUERY_STATUS)) return false;
  if (status == nullptr) return Fail(EINVAL);
  store::StatusRecord record;
  if (!store::ReadLiveStatus(service->root, service->name, &record)) return false;
  *status = record.status;
  return true;
}

bool DeleteService(SC_HANDLE service) {
  if (!ValidHandle(service, true) || !Allowed(service, DELETE)) return false;
  if (unlink(store::EntryPath(service->root, service->name).c_str()) != 0)
    return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : errno);
  // A stopped service leaves nothing behind; a running one keeps its record until it stops.
  store::StatusRecord record;
  // Clearing the record is an extra step: if the status cannot be read or removed, the deletion
  // still counts as done.
  if (store::ReadLiveStatus(service->root, service->name, &record) &&
      record.status.currentState == SERVICE_STOPPED) {
    unlink(store::StatusPath(service->root, service->name).c_str());
  }
  return true;
}

}  // namespace svcmgr
