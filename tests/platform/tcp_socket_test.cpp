// Keep-alive through the platform: the server switches it on for its listener, whose accepted
// connections inherit it; it must work wherever the server runs (older Windows versions and Wine
// refuse the socket option libuv uses for the idle time).
#include <gtest/gtest.h>

#include <string>

#include "platform/system_error.h"
#include "platform/tcp_socket.h"

namespace platform {
namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network byte order

TEST(TcpSocketTest, KeepAliveOnAListenerAndOnAConnection) {
  uint16_t port = 0;
  SocketHandle listener = ListenLoopback(0, &port);
  ASSERT_NE(listener, kInvalidSocket);
  EXPECT_TRUE(SetKeepAlive(listener, 30)) << LastErrorCode();
  SocketHandle client = ConnectTcp(kLoopback, port, 10000);
  ASSERT_NE(client, kInvalidSocket);
  SocketHandle accepted = AcceptConnection(listener, 10000);
  ASSERT_NE(accepted, kInvalidSocket);
  for (uint32_t delay : {1u, 30u, 7200u}) {
    SCOPED_TRACE(delay);
    EXPECT_TRUE(SetKeepAlive(accepted, delay)) << LastErrorCode();
    EXPECT_TRUE(SetKeepAlive(client, delay)) << LastErrorCode();
  }
  // The connection still carries bytes both ways.
  ASSERT_TRUE(SendAll(client, "ab", 2));
  char buffer[4];
  size_t done = 0;
  ASSERT_TRUE(ReceiveSome(accepted, buffer, sizeof buffer, 10000, &done));
  EXPECT_EQ(std::string(buffer, done), "ab");
  EXPECT_TRUE(CloseSocket(client));
  EXPECT_TRUE(CloseSocket(accepted));
  EXPECT_TRUE(CloseSocket(listener));
}

TEST(TcpSocketTest, KeepAliveOnAClosedSocketFailsWithAnError) {
  uint16_t port = 0;
  SocketHandle listener = ListenLoopback(0, &port);
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(CloseSocket(listener));
  SetLastErrorCode(0);
  EXPECT_FALSE(SetKeepAlive(listener, 30));
  EXPECT_NE(LastErrorCode(), 0u);
}

}  // namespace
}  // namespace platform
