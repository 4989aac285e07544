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

// The program's argument and environment vectors, as execve takes them. Built in place: the
// pointers point into the strings.
struct ExecImage {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// False when the command line names no program.
bool PrepareImage(const std::string& program, std::vector<std::string> environment,
                  ExecImage* image) {
  image->environment = std::move(environment);
  image->envp = NullTerminated(image->environment);
  image->arguments = SplitCommandLine(program);
  if (image->arguments.empty() || image->arguments[0].empty()) return false;
  image->argv = NullTerminated(image->arguments);
  return true;
}

// The two pipes between the manager and the daemon: info carries SpawnMessages up and reaches end
// of file when the program is executed; a byte on go (or its closing) releases the waiting service.
// Closes what is still open when it goes, keeping errno.
struct SpawnPipes {
  int info[2] = {-1, -1};
  int go[2] = {-1, -1};

  SpawnPipes() = default;
  SpawnPipes(const SpawnPipes&) = delete;
  SpawnPipes& operator=(const SpawnPipes&) = delete;
  ~SpawnPipes() {
    int error = errno;
    for (int fd : {info[0], info[1], go[0], go[1]}) {
      if (fd >= 0) close(fd);
    }
    errno = error;
  }
  static void Close(int& fd) {
    close(fd);
    fd = -1;
  }
};

pid_t NoPid(int error) {
  errno = error;
  return -1;
}

// Forks the daemon and waits for the service process's pid; -1 with errno set when there is none.
pid_t StartDaemon(const ExecImage& image, SpawnPipes& pipes) {
  if (pipe2(pipes.info, O_CLOEXEC) != 0 || pipe2(pipes.go, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipes.info[0]);
    close(pipes.go[1]);
    DaemonChild(pipes.info[1], pipes.go[0], image.argv[0], image.argv.data(), image.envp.data());
  }
  int forkError = errno;
  SpawnPipes::Close(pipes.info[1]);
  SpawnPipes::Close(pipes.go[0]);
  if (child < 0) return NoPid(forkError);
  SpawnMessage message{};
  bool gotPid = ReadMessage(pipes.info[0], &message);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) return NoPid(ECHILD);
  if (message.tag != 'P') return NoPid(message.value);
  return message.value;
}

bool RecordStartPending(const std::string& statusPath, pid_t pid, const std::string& controlPath) {
  store::StatusRecord record;
  record.status.currentState = SERVICE_START_PENDING;
  record.pid = static_cast<uint32_t>(pid);
  record.pidStart = store::ProcessStartTime(record.pid);
  record.status.processId = record.pid;
  record.control = controlPath;
  return store::WriteFileAtomic(statusPath, store::FormatStatus(record), 0600);
}

// Lets the recorded service run on to its exec. Returns 0 when the program was executed, else the
// errno value of the step that failed.
int ReleaseService(SpawnPipes& pipes) {
  char goByte = 1;
  bool released = write(pipes.go[1], &goByte, 1) == 1;
  int writeError = errno;
  SpawnPipes::Close(pipes.go[1]);
  SpawnMessage message{};
  if (ReadMessage(pipes.info[0], &message) && message.tag == 'E') return message.value;
  return released ? 0 : writeError;
}

}  // namespace

bool SpawnService(const std::string& root, const std::string& name, const std::string& program) {
  std::string controlPath = ControlPath(root, name);
  if (controlPath.size() >= sizeof(sockaddr_un::sun_path)) return Fail(ENAMETOOLONG);
  ExecImage image;
  if (!PrepareImage(program, ServiceEnvironment(root, name, controlPath), &image))
    return Fail(ENOENT);
  SpawnPipes pipes;
  pid_t pid = StartDaemon(image, pipes);
  if (pid < 0) return false;
  std::string statusPath = store::StatusPath(root, name);
  // On failure the pipes close, and the closed go pipe ends the waiting process.
  if (!RecordStartPending(statusPath, pid, controlPath)) return false;
  int error = ReleaseService(pipes);
  if (error == 0) return true;
  store::StatusRecord stopped;
  // Best effort: a record that stays behind names a pid that is not alive, which reads as stopped.
  (void)store::WriteFileAtomic(statusPath, store::FormatStatus(stopped), 0600);
  return Fail(error);
}

}  // namespace svcmgr
