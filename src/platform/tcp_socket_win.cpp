#include "platform/tcp_socket.h"

// winsock2.h comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <chrono>

namespace platform {

namespace {

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Milliseconds left of a limit that started at start; -1 stays "without limit".
int RemainingMs(int32_t timeoutMs, std::chrono::steady_clock::time_point start) {
  if (timeoutMs < 0) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

enum class Wait { kRead, kWrite };

// Waits until the socket is readable (or writable; a failed connection counts as ready too);
// false with kErrorTimedOut when the time ran out. select() rather than WSAPoll: the latter does
// not report a refused connection on older systems.
bool WaitFor(SOCKET s, Wait what, int32_t timeoutMs) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n =
      ::select(0, what == Wait::kRead ? &ready : nullptr, what == Wait::kWrite ? &ready : nullptr,
               &failed, timeoutMs < 0 ? nullptr : &limit);
  if (n == 0) {
    ::WSASetLastError(WSAETIMEDOUT);
    return false;
  }
  return n > 0;
}

SOCKET NewSocket() {
  if (!StartWinsock()) return INVALID_SOCKET;
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return s;
}

void CloseKeepingError(SOCKET s) {
  int error = ::WSAGetLastError();
  ::closesocket(s);
  ::WSASetLastError(error);
}

}  // namespace

SocketHandle ConnectTcp(uint32_t address, uint16_t port, int32_t timeoutMs) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kInvalidSocket;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  int result = ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (result != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    // The connection completes in the background; its outcome is the socket's pending error.
    if (WaitFor(s, Wait::kWrite, timeoutMs)) {
      int error = 0;
      int length = sizeof error;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        error = ::WSAGetLastError();
      ::WSASetLastError(error);
      result = error == 0 ? 0 : -1;
    }
  }
  if (result != 0) {
    CloseKeepingError(s);
    return kInvalidSocket;
  }
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<SocketHandle>(s);
}

bool SendAll(SocketHandle socket, const void* data, size_t n) {
  const char* next = static_cast<const char*>(data);
  while (n > 0) {
    int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int sent = ::send(Native(socket), next, chunk, 0);
    if (sent == SOCKET_ERROR) {
      // The socket is non-blocking: wait until the peer has taken some of what is queued.
      if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        if (!WaitFor(Native(socket), Wait::kWrite, -1)) return false;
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
  int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  for (;;) {
    int received = ::recv(Native(socket), static_cast<char*>(buffer), chunk, 0);
    if (received >= 0) {
      *done = static_cast<size_t>(received);
      return true;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (!WaitFor(Native(socket), Wait::kRead, RemainingMs(timeoutMs, start))) return false;
  }
}

bool CloseSocket(SocketHandle socket) {
  return ::closesocket(Native(socket)) == 0;
}

// The idle time goes through SIO_KEEPALIVE_VALS, which every Windows version has (the
// TCP_KEEPALIVE socket option is Windows 10 1709 and later only, and Wine refuses it); the probes
// then follow each other a second apart.
bool SetKeepAlive(SocketHandle socket, uint32_t delaySeconds) {
  SOCKET s = Native(socket);
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return false;
  }
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = delaySeconds * 1000;
  values.keepaliveinterval = 1000;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return false;
  }
  return true;
}

SocketHandle ListenLoopback(uint16_t port, uint16_t* boundPort) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kInvalidSocket;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof local;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    CloseKeepingError(s);
    return kInvalidSocket;
  }
  *boundPort = ntohs(local.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle AcceptConnection(SocketHandle listener, int32_t timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    SOCKET s = ::accept(Native(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      u_long nonBlocking = 1;
      ::ioctlsocket(s, FIONBIO, &nonBlocking);
      return static_cast<SocketHandle>(s);
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return kInvalidSocket;
    if (!WaitFor(Native(listener), Wait::kRead, RemainingMs(timeoutMs, start)))
      return kInvalidSocket;
  }
}

}  // namespace platform
