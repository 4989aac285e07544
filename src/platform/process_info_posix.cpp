#include "platform/process_info.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// Both ids are asked of the system once (every log line shows them); a forked child asks again.
std::atomic<uint32_t> g_processId{0};
thread_local uint32_t t_threadId = 0;

void ForgetIdsInChild() {
  g_processId.store(0, std::memory_order_relaxed);
  t_threadId = 0;  // the child's only thread is the one that forked
}

}  // namespace

uint32_t ProcessId() {
  uint32_t id = g_processId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0;
    (void)registered;
    id = static_cast<uint32_t>(getpid());
    g_processId.store(id, std::memory_order_relaxed);
  }
  return id;
}

uint32_t ThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_threadId;
}

void EnsureStandardStreams() {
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
