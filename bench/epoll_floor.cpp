// epoll_floor: the least a server can do for the Larch ping, as a yardstick for larchd.
// One thread, one epoll loop on 127.0.0.1: on accept it sends the 14 handshake bytes, skips
// the client's 14, and answers every 06 00 09 00 with 67 00, one write per read.
// Usage: epoll_floor PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

constexpr unsigned char kHandshake[14] = {0xC9, 0x06, 't',  'i',  'o',  0x00, 0x01,
                                          0x00, 0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};
constexpr unsigned char kPing[4] = {0x06, 0x00, 0x09, 0x00};

struct Connection {
  int skip = sizeof kHandshake;  // client handshake bytes still to skip
  int partial = 0;               // bytes of the current ping received so far
  std::string pending;           // reply bytes the socket did not take yet
};

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "epoll_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Sends what the socket takes; keeps the rest for EPOLLOUT. False when the peer is gone.
bool SendOrQueue(int epoll, int fd, Connection& c, const char* data, size_t size) {
  if (c.pending.empty()) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN) return false;
      n = 0;
    }
    if (static_cast<size_t>(n) == size) return true;
    data += n;
    size -= static_cast<size_t>(n);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  }
  c.pending.append(data, size);
  return true;
}

bool FlushPending(int epoll, int fd, Connection& c) {
  ssize_t n = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN;
  c.pending.erase(0, static_cast<size_t>(n));
  if (c.pending.empty()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
  }
  return true;
}

// Handles one read's worth of bytes; false when the connection must close.
bool OnBytes(Connection& c, const unsigned char* p, size_t n, std::string& reply) {
  size_t i = 0;
  if (c.skip > 0) {
    size_t s = n < static_cast<size_t>(c.skip) ? n : static_cast<size_t>(c.skip);
    c.skip -= static_cast<int>(s);
    i = s;
  }
  for (; i < n; ++i) {
    if (p[i] != kPing[c.partial]) return false;  // anything but pings ends the connection
    if (++c.partial == 4) {
      c.partial = 0;
      reply.append("\x67\x00", 2);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: epoll_floor PORT\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "epoll_floor: bad port %s\n", argv[1]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) Die("bind");
  if (::listen(listener, 128) < 0) Die("listen");  // the same backlog as larchd

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) Die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev) < 0) Die("epoll_ctl");

  std::unordered_map<int, Connection> connections;
  epoll_event events[256];
  unsigned char buffer[65536];
  std::string reply;
  std::fprintf(stderr, "epoll_floor: listening on 127.0.0.1:%d\n", port);
  while (!g_stop) {
    int n = epoll_wait(epoll, events, 256, 500);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("epoll_wait");
    }
    for (int e = 0; e < n; ++e) {
      int fd = events[e].data.fd;
      if (fd == listener) {
        for (;;) {
          int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;  // EAGAIN, or a connection that vanished before accept
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = client;
          epoll_ctl(epoll, EPOLL_CTL_ADD, client, &cev);
          Connection& c = connections[client] = Connection{};
          if (!SendOrQueue(epoll, client, c, reinterpret_cast<const char*>(kHandshake),
                           sizeof kHandshake)) {
            connections.erase(client);
            ::close(client);
          }
        }
        continue;
      }
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      bool keep = true;
      if (events[e].events & EPOLLOUT) keep = FlushPending(epoll, fd, c);
      if (keep && (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          reply.clear();
          keep = OnBytes(c, buffer, static_cast<size_t>(got), reply);
          if (keep && !reply.empty()) keep = SendOrQueue(epoll, fd, c, reply.data(), reply.size());
        } else if (got == 0 || errno != EAGAIN) {
          keep = false;
        }
      }
      if (!keep) {
        connections.erase(it);
        ::close(fd);
      }
    }
  }
  for (auto& [fd, c] : connections) ::close(fd);
  ::close(listener);
  ::close(epoll);
  return 0;
}
