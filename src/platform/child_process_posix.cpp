/*
 * Runs a child through posix_spawn with its three standard streams redirected, then polls or
 * blocks in waitpid for its end. The id handed out is the plain pid, which the signal functions
 * pass to kill. A successful WaitProcess reaps the child, so its id must not be waited for or
 * signalled afterwards: the system may reuse it.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace platform {

namespace {
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};
}  // namespace

int64_t StartProcess(const char* path, const ProcessOptions& options, FileHandle* stdinWriter) {
  FileActions files;
  int pipeEnds[2] = {-1, -1};
  if (options.stdinPipe) {
    // Close-on-exec keeps both original ends out of the child; the copy dup2 makes as descriptor 0
    // lacks the flag and survives.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&files.actions, pipeEnds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(
        &files.actions, 0, options.stdinPath ? options.stdinPath : "/dev/null", O_RDONLY, 0);
  }
  const int kOutput = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_addopen(
      &files.actions, 1, options.stdoutPath ? options.stdoutPath : "/dev/null", kOutput, 0666);
  posix_spawn_file_actions_addopen(
      &files.actions, 2, options.stderrPath ? options.stderrPath : "/dev/null", kOutput, 0666);
  // Actions run in the order added, so relative stream paths above are opened from the parent's
  // directory, before this change.
  if (options.workDir) posix_spawn_file_actions_addchdir_np(&files.actions, options.workDir);

  std::vector<char*> environment;
  for (char** e = environ; e && *e; ++e) environment.push_back(*e);
  for (const char* const* e = options.extraEnv; e && *e; ++e)
    environment.push_back(const_cast<char*>(*e));
  environment.push_back(nullptr);

  pid_t child = -1;
  const char* const noArguments[] = {path, nullptr};
  const char* const* argv = options.argv ? options.argv : noArguments;
  int failure = posix_spawn(&child, path, &files.actions, nullptr, const_cast<char* const*>(argv),
                            environment.data());
  if (options.stdinPipe) {
    close(pipeEnds[0]);
    if (failure == 0 && stdinWriter) {
      *stdinWriter = pipeEnds[1];
    } else {
      close(pipeEnds[1]);
    }
  }
  if (failure != 0) {
    // posix_spawn returns its error number instead of setting errno; storing it after the closes
    // keeps them from overwriting it.
    errno = failure;
    return -1;
  }
  return child;
}

bool WaitProcess(int64_t process, int32_t timeoutMs, int32_t* exitCode) {
  uint32_t started = TickCount();
  for (;;) {
    int status = 0;
    pid_t done = waitpid(static_cast<pid_t>(process), &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done > 0) {
      // A child ended by SIGKILL (9) gives 137.
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. A timeout of 0
    // checks once and returns.
    if (TickCount() - started >= static_cast<uint32_t>(timeoutMs)) return false;
    SleepMs(5);
  }
}

bool InterruptProcess(int64_t process) {
  return kill(static_cast<pid_t>(process), SIGINT) == 0;
}

bool HangUpProcess(int64_t process) {
  return kill(static_cast<pid_t>(process), SIGHUP) == 0;
}

bool TerminateProcess(int64_t process) {
  return kill(static_cast<pid_t>(process), SIGTERM) == 0;
}

bool KillProcess(int64_t process) {
  return kill(static_cast<pid_t>(process), SIGKILL) == 0;
}

}  // namespace platform
