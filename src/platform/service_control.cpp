// The manager's side of a service's control socket: one control out, one reply in.
#include "platform/service_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace svcmgr::control {

namespace {

constexpr uint32_t kControlTimeoutMs = 30000;

}  // namespace

// Connects, sends the request, then gathers the reply piece by piece straight into *reply, so
// after a nonzero return it may hold part of an answer.
int Exchange(const std::string& path, uint32_t code, Reply* reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since its terminating zero must fit.
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int result = 0;
  Request request{code};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    result = errno;
  } else {
    char* out = reinterpret_cast<char*>(reply);
    size_t got = 0;
    uint32_t start = platform::TickCount();
    while (got < sizeof *reply && result == 0) {
      pollfd p{fd, POLLIN, 0};
      // The limit covers the whole reply, not each wait: once 12000 ms have passed, 18000 are left
      // for the next poll.
      int64_t left = int64_t(kControlTimeoutMs) - int64_t(platform::TickCount() - start);
      // With no time left poll is skipped and 0 stands for a timeout; a negative timeout would
      // make poll wait without end.
      int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      // The retry recomputes left, so signals do not extend the wait.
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

}  // namespace svcmgr::control
