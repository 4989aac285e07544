/*
 * Gives blocking-style calls on top of non-blocking descriptors: connect, send, recv and accept
 * are tried first, and poll() is entered only when the kernel reports that they cannot finish yet.
 * Calls with a time limit note their start once and pass on what is left of it, so repeated waits
 * share one limit. The reason for a failure travels in errno, which therefore has to survive the
 * clean-up before a return.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

namespace {

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// Milliseconds left of a limit that started at start; -1 stays "without limit".
int RemainingMs(int32_t timeoutMs, std::chrono::steady_clock::time_point start) {
  if (timeoutMs < 0) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  // With a limit of 500, 120 ms spent leaves 380, and 700 ms spent leaves 0, with which poll()
  // only checks and returns at once.
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// Waits for the events on fd; false with kErrorTimedOut when the time ran out.
bool WaitFor(int fd, short events, int32_t timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, RemainingMs(timeoutMs, start));
    // poll() also reports errors and hang-ups that were not asked for, so a failed connection
    // counts as ready and the caller has to ask the socket for the outcome.
    if (ready > 0) return true;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // After a signal the wait resumes with the time left, not with the full limit.
    if (errno != EINTR) return false;
  }
}

}  // namespace

SocketHandle ConnectTcp(uint32_t address, uint16_t port, int32_t timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kInvalidSocket;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  int result = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (result != 0 && errno == EINPROGRESS) {
    // The connection completes in the background; its outcome is the socket's pending error.
    if (WaitFor(fd, POLLOUT, timeoutMs)) {
      int error = 0;
      socklen_t length = sizeof error;
      // Reading SO_ERROR also clears it, so the value is kept and put into errno for the caller.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      errno = error;
      result = error == 0 ? 0 : -1;
    }
  }
  // After a timeout result is still -1 from connect(), and errno is the ETIMEDOUT that WaitFor
  // set.
  if (result != 0) {
    // close() may change errno, so the reason is kept across it.
    int error = errno;
    close(fd);
    errno = error;
    return kInvalidSocket;
  }
  int on = 1;
  // Neither option decides the outcome: the connection is returned even if setting one fails.
  // TCP_NODELAY sends small writes without waiting to gather more.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// send() may take only part of the data, so the loop advances by what was taken until nothing is
// left. There is no time limit, and after a false result some of the bytes may already be on their
// way.
bool SendAll(SocketHandle socket, const void* data, size_t n) {
  const char* next = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an EPIPE error.
    ssize_t sent = send(Fd(socket), next, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The socket is non-blocking: wait until the peer has taken some of what is queued.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(Fd(socket), POLLOUT, -1)) return false;
        continue;
      }
      return false;
    }
    next += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveSome(SocketHandle socket, void* buffer, size_t n, int32_t timeoutMs, size_t* done) {
  *done = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Receiving before waiting means that bytes already queued are returned even with a timeoutMs
    // of 0. Pass an n above 0, since a zero-length receive also gives 0, the sign of a closed
    // connection.
    ssize_t received = recv(Fd(socket), buffer, n, 0);
    if (received >= 0) {
      *done = static_cast<size_t>(received);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(Fd(socket), POLLIN, RemainingMs(timeoutMs, start))) return false;
  }
}

bool CloseSocket(SocketHandle socket) {
  return close(Fd(socket)) == 0;
}

bool SetKeepAlive(SocketHandle socket, uint32_t delaySeconds) {
  int fd = static_cast<int>(socket);
  int on = 1;
  int delay = static_cast<int>(delaySeconds);
  // TCP_KEEPIDLE counts in seconds, so the delay goes in unscaled; the interval between probes
  // stays at the system's setting.
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &delay, sizeof delay) == 0;
}

SocketHandle ListenLoopback(uint16_t port, uint16_t* boundPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kInvalidSocket;
  int on = 1;
  // Lets a restarted program bind its port again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // getsockname() overwrites local with the bound address, which is how a port of 0 becomes the
  // number the system chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return kInvalidSocket;
  }
  *boundPort = ntohs(local.sin_port);
  return fd;
}

SocketHandle AcceptConnection(SocketHandle listener, int32_t timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again; the timed receive depends on them.
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kInvalidSocket;
    if (!WaitFor(Fd(listener), POLLIN, RemainingMs(timeoutMs, start))) return kInvalidSocket;
  }
}

}  // namespace platform
