// The manager side of the local service manager: handles, entries, starting and controlling.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/service_store.h"

extern char** environ;

namespace svcmgr {

struct ScHandleData {
  bool isService;
  std::string root;  // absolute
  std::string name;  // service handles only
  uint32_t access;   // generic rights mapped to specific ones
};

namespace {

constexpr int kControlTimeoutMs = 30000;

std::mutex handlesMutex;
std::set<ScHandleData*> liveHandles;  // lets a stale or foreign handle fail with EBADF

SC_HANDLE NewHandle(bool isService, std::string root, std::string name, uint32_t access) {
  auto* handle = new ScHandleData{isService, std::move(root), std::move(name), access};
  std::lock_guard<std::mutex> lock(handlesMutex);
  liveHandles.insert(handle);
  return handle;
}

bool ValidHandle(SC_HANDLE handle, bool isService) {
  std::lock_guard<std::mutex> lock(handlesMutex);
  if (liveHandles.count(handle) == 0 || handle->isService != isService) {
    errno = EBADF;
    return false;
  }
  return true;
}

uint32_t MapManagerAccess(uint32_t access) {
  uint32_t mapped = access & 0x0FFFFFFF;
  if (access & GENERIC_READ) mapped |= SC_MANAGER_ENUMERATE_SERVICE | 0x10;
  if (access & GENERIC_WRITE) mapped |= SC_MANAGER_CREATE_SERVICE | 0x20;
  if (access & GENERIC_EXECUTE) mapped |= SC_MANAGER_CONNECT | 0x8;
  if (access & GENERIC_ALL) mapped |= SC_MANAGER_ALL_ACCESS;
  return mapped | SC_MANAGER_CONNECT;  // connecting is implied by opening the manager
}

uint32_t MapServiceAccess(uint32_t access) {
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
  if ((handle->access & right) != right) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool Fail(int error) {
  errno = error;
  return false;
}

// Makes the root and its runtime directory exist; returns the root's absolute path or "".
std::string PrepareRoot() {
  std::string root = store::DefaultRoot();
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return std::string();
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) return std::string();
  root = resolved;
  std::string run = store::RunDir(root);
  if (mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return root;
}

bool ReadEntry(SC_HANDLE service, store::ServiceEntry* entry) {
  std::string text;
  if (!store::ReadTextFile(store::EntryPath(service->root, service->name), &text))
    return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : errno);
  return store::ParseEntry(text, entry);
}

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

int64_t NowMs() {
  return static_cast<int64_t>(platform::TickCount64());
}

// Sends the control and reads the reply. Returns 0 on a reply, otherwise an errno value, with
// ETIMEDOUT when the service did not answer in time and ECONNRESET when it closed without one.
int Exchange(const std::string& path, uint32_t code, control::Reply* reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int result = 0;
  control::Request request{code};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    result = errno;
  } else {
    char* out = reinterpret_cast<char*>(reply);
    size_t got = 0;
    int64_t deadline = NowMs() + kControlTimeoutMs;
    while (got < sizeof *reply && result == 0) {
      pollfd p{fd, POLLIN, 0};
      int64_t left = deadline - NowMs();
      int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        result = errno;
      } else if (ready == 0) {
        result = ETIMEDOUT;
      } else {
        ssize_t n = recv(fd, out + got, sizeof *reply - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          result = errno;
        else if (n == 0)
          result = ECONNRESET;
        else
          got += static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  return result;
}

// --- Spawning ---

struct SpawnMessage {
  int32_t tag;  // 'P': value is the service's pid; 'E': value is the errno of a failed step
  int32_t value;
};

void Report(int fd, int32_t tag, int32_t value) {
  SpawnMessage message{tag, value};
  ssize_t ignored = write(fd, &message, sizeof message);
  (void)ignored;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void DaemonChild(int infoFd, int goFd, const char* program, char* const* argv,
                              char* const* envp) {
  if (setsid() < 0) {
    Report(infoFd, 'E', errno);
    _exit(1);
  }
  pid_t service = fork();
  if (service < 0) {
    Report(infoFd, 'E', errno);
    _exit(1);
  }
  if (service > 0) {
    Report(infoFd, 'P', service);
    _exit(0);
  }
  // The service process: wait until the manager has recorded it, so that its dispatcher finds
  // itself in the status record.
  char go = 0;
  ssize_t n;
  do {
    n = read(goFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(1);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir("/") != 0) {
    Report(infoFd, 'E', errno);
    _exit(1);
  }
  int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    Report(infoFd, 'E', errno);
    _exit(1);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) dup2(null, fd);
  }
  if (null > 2) close(null);
  // Nothing of the starting process leaks into the service; the info pipe closes at exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(program, argv, envp);
  Report(infoFd, 'E', errno);
  _exit(127);
}

bool ReadMessage(int fd, SpawnMessage* message) {
  char* out = reinterpret_cast<char*>(message);
  size_t got = 0;
  while (got < sizeof *message) {
    ssize_t n = read(fd, out + got, sizeof *message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string ControlPath(const std::string& root, const std::string& name) {
  unsigned char nonce[6] = {};
  if (getrandom(nonce, sizeof nonce, 0) != sizeof nonce) {
    uint64_t fallback = uint64_t(NowMs()) ^ (uint64_t(getpid()) << 20);
    memcpy(nonce, &fallback, sizeof nonce);
  }
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : nonce) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return store::RunDir(root) + "/" + name + "." + text + ".sock";
}

std::vector<std::string> ServiceEnvironment(SC_HANDLE service, const std::string& control) {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    if (strncmp(*p, "SVCMGR_SERVICE=", 15) == 0 || strncmp(*p, "SVCMGR_ROOT=", 12) == 0 ||
        strncmp(*p, "SVCMGR_CONTROL=", 15) == 0)
      continue;
    env.emplace_back(*p);
  }
  env.push_back("SVCMGR_SERVICE=" + service->name);
  env.push_back("SVCMGR_ROOT=" + service->root);
  env.push_back("SVCMGR_CONTROL=" + control);
  return env;
}

// Starts the program as a daemon and records it as START_PENDING. Called under the start lock.
bool Spawn(SC_HANDLE service, const std::string& program) {
  std::string controlPath = ControlPath(service->root, service->name);
  if (controlPath.size() >= sizeof(sockaddr_un::sun_path)) return Fail(ENAMETOOLONG);
  std::vector<std::string> env = ServiceEnvironment(service, controlPath);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = SplitCommandLine(program);
  if (arguments.empty() || arguments[0].empty()) return Fail(ENOENT);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int info[2], go[2];
  if (pipe2(info, O_CLOEXEC) != 0) return false;
  if (pipe2(go, O_CLOEXEC) != 0) {
    int error = errno;
    close(info[0]);
    close(info[1]);
    return Fail(error);
  }
  pid_t child = fork();
  if (child == 0) {
    close(info[0]);
    close(go[1]);
    DaemonChild(info[1], go[0], arguments[0].c_str(), argv.data(), envp.data());
  }
  int forkError = errno;
  close(info[1]);
  close(go[0]);
  auto finish = [&](int error) {
    close(info[0]);
    close(go[1]);
    return Fail(error);
  };
  if (child < 0) return finish(forkError);
  SpawnMessage message{};
  bool gotPid = ReadMessage(info[0], &message);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) return finish(ECHILD);
  if (message.tag != 'P') return finish(message.value);

  store::StatusRecord record;
  record.status.currentState = SERVICE_START_PENDING;
  record.pid = static_cast<uint32_t>(message.value);
  record.pidStart = store::ProcessStartTime(record.pid);
  record.status.processId = record.pid;
  record.control = controlPath;
  std::string statusPath = store::StatusPath(service->root, service->name);
  if (!store::WriteFileAtomic(statusPath, store::FormatStatus(record), 0600)) {
    return finish(errno);  // closing the go pipe ends the waiting process
  }
  char goByte = 1;
  bool released = write(go[1], &goByte, 1) == 1;
  int writeError = errno;
  close(go[1]);
  go[1] = -1;
  // The pipe reaches end of file when the program has been executed.
  bool execFailed = ReadMessage(info[0], &message) && message.tag == 'E';
  close(info[0]);
  if (released && !execFailed) return true;
  store::StatusRecord stopped;
  // Best effort: a record that stays behind names a pid that is not alive, which reads as stopped.
  (void)store::WriteFileAtomic(statusPath, store::FormatStatus(stopped), 0600);
  return Fail(execFailed ? message.value : writeError);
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
  if (!ValidHandle(manager, false) || !Allowed(manager, SC_MANAGER_CONNECT)) return nullptr;
  if (!store::ValidServiceName(serviceName)) {
    errno = EINVAL;
    return nullptr;
  }
  struct stat info;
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
  entry.displayName = displayName != nullptr ? displayName : serviceName;
  entry.program = binaryPathName;
  entry.serviceType = serviceType;
  entry.startType = startType;
  entry.errorControl = errorControl;
  entry.account =
      serviceStartName != nullptr && serviceStartName[0] ? serviceStartName : "LocalSystem";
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
  if (text.find('"') == std::string::npos && stat(text.c_str(), &info) == 0) return {text};
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      current += text[++i];
      inArgument = true;
    } else if (c == '"') {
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
  if (inArgument) arguments.push_back(current);
  return arguments;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    if (liveHandles.erase(handle) == 0) return Fail(EBADF);
  }
  delete handle;
  return true;
}

bool ChangeServiceConfig2(SC_HANDLE service, uint32_t infoLevel, const void* info) {
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_CHANGE_CONFIG)) return false;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return Fail(EINVAL);
  const char* description = static_cast<const SERVICE_DESCRIPTION*>(info)->description;
  if (description == nullptr) return true;
  // Two writers may race here; the later rename wins with a whole entry either way.
  store::ServiceEntry entry;
  if (!ReadEntry(service, &entry)) return false;
  entry.description = description;
  return store::WriteFileAtomic(store::EntryPath(service->root, service->name),
                                store::FormatEntry(entry), 0644);
}

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  if (!ValidHandle(service, true) || !Allowed(service, SERVICE_QUERY_CONFIG)) return false;
  if (config == nullptr) return Fail(EINVAL);
  store::ServiceEntry entry;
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
  if (entry.startType == SERVICE_DISABLED) return Fail(EPERM);
  int lock = open(store::LockPath(service->root, service->name).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  bool ok = false;
  int error = 0;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error == 0) {
    store::StatusRecord record;
    if (!store::ReadLiveStatus(service->root, service->name, &record)) {
      error = errno;
    } else if (record.status.currentState != SERVICE_STOPPED) {
      error = ERROR_SERVICE_ALREADY_RUNNING;
    } else {
      ok = Spawn(service, entry.program);
      error = errno;
    }
  }
  close(lock);
  return ok || Fail(error);
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
  if (!ValidHandle(service, true)) return false;
  if (status == nullptr) return Fail(EINVAL);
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
  if (record.status.currentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  control::Reply reply{};
  int error = record.control.empty() ? ENOENT : Exchange(record.control, control, &reply);
  if (error == 0) {
    CopyReply(reply, status);
    return reply.error == 0 || Fail(static_cast<int>(reply.error));
  }
  if (error == ETIMEDOUT) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  // No dispatcher listening (not there yet, or gone): the process tells which.
  if (!store::ReadLiveStatus(service->root, service->name, &record)) return false;
  *status = record.status;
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
  if (store::ReadLiveStatus(service->root, service->name, &record) &&
      record.status.currentState == SERVICE_STOPPED) {
    unlink(store::StatusPath(service->root, service->name).c_str());
  }
  return true;
}

}  // namespace svcmgr
