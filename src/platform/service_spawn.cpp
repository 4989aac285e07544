// Starting a service's program as a daemon: forked twice into a new session, held until its status
// record names it, then executed.
#include "platform/service_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

#include "platform/clock.h"
#include "platform/service_manager.h"
#include "platform/service_store.h"

extern char** environ;

namespace svcmgr {

namespace {

bool Fail(int error) {
  errno = error;
  return false;
}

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
    uint64_t fallback = uint64_t(platform::TickCount()) ^ (uint64_t(getpid()) << 20);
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

std::vector<std::string> ServiceEnvironment(const std::string& root, const std::string& name,
                                            const std::string& control) {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    if (strncmp(*p, "SVCMGR_SERVICE=", 15) == 0 || strncmp(*p, "SVCMGR_ROOT=", 12) == 0 ||
        strncmp(*p, "SVCMGR_CONTROL=", 15) == 0)
      continue;
    env.emplace_back(*p);
  }
  env.push_back("SVCMGR_SERVICE=" + name);
  env.push_back("SVCMGR_ROOT=" + root);
  env.push_back("SVCMGR_CONTROL=" + control);
  return env;
}

}  // namespace

bool SpawnService(const std::string& root, const std::string& name, const std::string& program) {
  std::string controlPath = ControlPath(root, name);
  if (controlPath.size() >= sizeof(sockaddr_un::sun_path)) return Fail(ENAMETOOLONG);
  std::vector<std::string> env = ServiceEnvironment(root, name, controlPath);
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
  std::string statusPath = store::StatusPath(root, name);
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

}  // namespace svcmgr
