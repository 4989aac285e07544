// A blocking TCP connection for client programs: connect with a time limit, send everything,
// receive with a time limit, close. A socket is an opaque handle (kInvalidSocket when none);
// functions that fail return false (or the invalid handle) with the reason as the last error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Last-error codes the callers look at.
#ifdef _WIN32
constexpr uint32_t kErrorConnectionReset = 10054;    // WSAECONNRESET
constexpr uint32_t kErrorTimedOut = 10060;           // WSAETIMEDOUT
constexpr uint32_t kErrorConnectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr uint32_t kErrorConnectionReset = 104;    // the peer reset the connection
constexpr uint32_t kErrorTimedOut = 110;           // no answer within the time limit
constexpr uint32_t kErrorConnectionRefused = 111;  // nothing listens at the address
#endif

// Connects to an IPv4 address (network byte order) and port, waiting at most timeoutMs
// (negative: without limit). Keep-alive is switched on.
[[nodiscard]] SocketHandle ConnectTcp(uint32_t address, uint16_t port, int32_t timeoutMs);
// Sends all n bytes; a peer that has gone away is an error (never a signal).
[[nodiscard]] bool SendAll(SocketHandle socket, const void* data, size_t n);
// Waits at most timeoutMs (negative: without limit) for bytes and receives up to n of them;
// *done is 0 when the peer has closed the connection. kErrorTimedOut when nothing came in time.
[[nodiscard]] bool ReceiveSome(SocketHandle socket, void* buffer, size_t n, int32_t timeoutMs,
                               size_t* done);
[[nodiscard]] bool CloseSocket(SocketHandle socket);

// Switches keep-alive on for a socket (of any owner, such as an event loop's listener): the first
// probe after delaySeconds without traffic. Sockets accepted from a listener inherit it.
[[nodiscard]] bool SetKeepAlive(SocketHandle socket, uint32_t delaySeconds);

// A listening socket on 127.0.0.1 (port 0: any free port) and accepting from it, for programs
// that serve a single local peer (tests). *port receives the port actually bound.
[[nodiscard]] SocketHandle ListenLoopback(uint16_t port, uint16_t* boundPort);
// Waits at most timeoutMs for a connection; kErrorTimedOut when none came.
[[nodiscard]] SocketHandle AcceptConnection(SocketHandle listener, int32_t timeoutMs);

}  // namespace platform
