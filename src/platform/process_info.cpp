/*
 * Asks the system for process and thread ids and sets up descriptors 0 to 2 and SIGPIPE handling
 * for the whole process.
 */
#include "platform/process_info.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

uint32_t ProcessId() {
  return static_cast<uint32_t>(getpid());
}

uint32_t ThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

void EnsureStandardStreams() {
  // Ascending order matters: with the lower numbers already filled, open() lands on fd itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
