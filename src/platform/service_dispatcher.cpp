// The service side of the local service manager: the control dispatcher, the control handler's
// registration and status reports. One dispatcher per process; it owns the control socket and the
// status handle, both gone when StartServiceCtrlDispatcher returns.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/service_control.h"
#include "platform/service_manager.h"
#include "platform/service_store.h"

namespace svcmgr {

struct ServiceStatusHandleData {
  std::string name;       // the manager's name of the service
  std::string tableName;  // the name in the dispatch table
  std::string root;
  std::string control;  // control socket path
  SERVICE_STATUS status;
  HandlerFunction handler = nullptr;
  bool mainReturned = false;
  int wakeWrite = -1;  // a byte here makes the dispatcher look at its state again
};

namespace {

constexpr int kRequestTimeoutMs = 1000;

// Guards the pointer and every field of the dispatcher's data. Never held while the handler or
// the service main function runs.
std::mutex dispatcherMutex;
ServiceStatusHandleData* dispatcher = nullptr;

bool Fail(int error) {
  errno = error;
  return false;
}

void Wake(const ServiceStatusHandleData* data) {
  char byte = 1;
  ssize_t ignored = write(data->wakeWrite, &byte, 1);
  (void)ignored;
}

bool Accepts(uint32_t control, uint32_t accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
      return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    default:
      return control >= 128 && control <= 255;
  }
}

// Decides whether the control may reach the handler: 0, or the error the manager gets.
uint32_t Admit(uint32_t control, const SERVICE_STATUS& status, bool haveHandler) {
  if (status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (!haveHandler) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control == SERVICE_CONTROL_INTERROGATE) return 0;
  if (status.currentState != SERVICE_RUNNING && status.currentState != SERVICE_PAUSED)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return Accepts(control, status.controlsAccepted) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
}

bool ReadRequest(int fd, control::Request* request) {
  char* out = reinterpret_cast<char*>(request);
  size_t got = 0;
  while (got < sizeof *request) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kRequestTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd, out + got, sizeof *request - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Serves one connection: one control in, the handler called on this thread, one reply out.
void ServeConnection(ServiceStatusHandleData* data, int listenFd) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  control::Request request{};
  if (ReadRequest(fd, &request)) {
    HandlerFunction handler;
    uint32_t error;
    {
      std::lock_guard<std::mutex> lock(dispatcherMutex);
      handler = data->handler;
      error = Admit(request.control, data->status, handler != nullptr);
    }
    if (error == 0) handler(request.control);
    control::Reply reply{};
    {
      std::lock_guard<std::mutex> lock(dispatcherMutex);
      const SERVICE_STATUS& s = data->status;
      reply = {error,
               s.serviceType,
               s.currentState,
               s.controlsAccepted,
               s.win32ExitCode,
               s.serviceSpecificExitCode,
               s.checkPoint,
               s.waitHint,
               static_cast<uint32_t>(getpid())};
    }
    ssize_t ignored = send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
    (void)ignored;
  }
  close(fd);
}

bool Finished(const ServiceStatusHandleData* data) {
  std::lock_guard<std::mutex> lock(dispatcherMutex);
  return data->mainReturned && data->status.currentState == SERVICE_STOPPED;
}

// Binds the control socket; only the service's owner may use it.
int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

// The manager started this process for a service when its environment names one and the
// service's status record names this process.
bool StartedByManager(ServiceStatusHandleData* data, const SERVICE_TABLE_ENTRY* table) {
  const char* name = getenv("SVCMGR_SERVICE");
  const char* root = getenv("SVCMGR_ROOT");
  const char* control = getenv("SVCMGR_CONTROL");
  if (name == nullptr || root == nullptr || control == nullptr) return false;
  std::string text;
  store::StatusRecord record;
  if (!store::ValidServiceName(name) ||
      !store::ReadTextFile(store::StatusPath(root, name), &text) ||
      !store::ParseStatus(text, &record) || record.pid != static_cast<uint32_t>(getpid()) ||
      record.control != control) {
    return false;
  }
  data->name = name;
  data->tableName = table[0].serviceName != nullptr ? table[0].serviceName : "";
  data->root = root;
  data->control = control;
  data->status = record.status;
  return true;
}

void RunLoop(ServiceStatusHandleData* data, int listenFd, int wakeRead) {
  while (!Finished(data)) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else can fail here
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (read(wakeRead, buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) ServeConnection(data, listenFd);
  }
}

// Makes data the process's one dispatcher and binds its control socket. Returns 0, or the error.
int BecomeDispatcher(ServiceStatusHandleData* data, int* listenFd) {
  std::lock_guard<std::mutex> lock(dispatcherMutex);
  if (dispatcher != nullptr) return ERROR_SERVICE_ALREADY_RUNNING;
  if ((*listenFd = Listen(data->control)) < 0) return errno;
  dispatcher = data;
  return 0;
}

void ResignDispatcher(ServiceStatusHandleData* data, int listenFd) {
  {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    if (dispatcher == data) dispatcher = nullptr;
  }
  if (listenFd >= 0) {
    close(listenFd);
    unlink(data->control.c_str());
  }
}

// Runs the service's main function on a thread of its own while this thread serves the controls,
// until the main function has returned and the service has reported itself stopped. Returns 0, or
// EAGAIN when no thread could be started.
int RunService(ServiceStatusHandleData* data, ServiceMainFunction proc, int listenFd,
               int wakeRead) {
  std::thread worker;
  try {
    worker = std::thread([data, proc] {
      std::string name = data->name;
      char* argv[] = {name.data(), nullptr};
      proc(1, argv);
      std::lock_guard<std::mutex> lock(dispatcherMutex);
      data->mainReturned = true;
      Wake(data);
    });
  } catch (const std::exception&) {
    return EAGAIN;
  }
  RunLoop(data, listenFd, wakeRead);
  worker.join();
  return 0;
}

}  // namespace

bool StartedByServiceManager() {
  ServiceStatusHandleData data;
  const SERVICE_TABLE_ENTRY table[] = {{"", nullptr}, {nullptr, nullptr}};
  return StartedByManager(&data, table);
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].serviceProc == nullptr) return Fail(EINVAL);
  auto* data = new ServiceStatusHandleData();
  if (!StartedByManager(data, table)) {
    delete data;
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    delete data;
    return Fail(error);
  }
  data->wakeWrite = wake[1];
  int listenFd = -1;
  int error = BecomeDispatcher(data, &listenFd);
  if (error == 0) error = RunService(data, table[0].serviceProc, listenFd, wake[0]);
  ResignDispatcher(data, listenFd);
  close(wake[0]);
  close(wake[1]);
  delete data;
  return error == 0 || Fail(error);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, HandlerFunction handler) {
  std::lock_guard<std::mutex> lock(dispatcherMutex);
  if (dispatcher == nullptr || serviceName == nullptr ||
      (dispatcher->name != serviceName && dispatcher->tableName != serviceName)) {
    errno = ERROR_SERVICE_NOT_IN_EXE;
    return nullptr;
  }
  if (handler == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  dispatcher->handler = handler;
  return dispatcher;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status) {
  std::lock_guard<std::mutex> lock(dispatcherMutex);
  if (statusHandle == nullptr || statusHandle != dispatcher) return Fail(EBADF);
  if (status == nullptr || status->currentState < SERVICE_STOPPED ||
      status->currentState > SERVICE_PAUSED)
    return Fail(EINVAL);
  store::StatusRecord record;
  record.status = *status;
  record.control = dispatcher->control;
  // Written under the lock, so that reports from the two threads reach the file in their order.
  if (!store::WriteOwnStatus(dispatcher->root, dispatcher->name, record)) return false;
  dispatcher->status = *status;
  dispatcher->status.processId = static_cast<uint32_t>(getpid());
  if (status->currentState == SERVICE_STOPPED) Wake(dispatcher);
  return true;
}

}  // namespace svcmgr
