// Where the network splits a connection's byte stream must not change what the server answers:
// the same pipelined requests fed to a Client in one read, cut at every offset, and cut at random
// places into many reads, with a check pass after every read, get the same reply bytes; so do
// they when the server handles only a few items per pass of its loop and the rest at later passes.
#include <gtest/gtest.h>
#include <uv.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/client.h"
#include "server/server.h"
#include "support/process.h"
#include "support/test_client.h"

// The seam into Client: what Server::attach and libuv would do for a real connection.
class ClientFeed {
 public:
  static void Attach(Client& client, Server& server) {
    client.owner = &server;
    client.tcp.data = &client;
  }
  // One read of count bytes, delivered into the server's receive block as libuv would.
  static void Receive(Client& client, const char* bytes, size_t count) {
    uv_buf_t buf;
    Client::onAlloc(reinterpret_cast<uv_handle_t*>(&client.tcp), count, &buf);
    ASSERT_NE(buf.base, nullptr);
    std::memcpy(buf.base, bytes, count);
    Client::onRead(reinterpret_cast<uv_stream_t*>(&client.tcp), static_cast<ssize_t>(count), &buf);
  }
  static void EndOfStream(Client& client) {
    uv_buf_t buf = uv_buf_init(nullptr, 0);
    Client::onRead(reinterpret_cast<uv_stream_t*>(&client.tcp), UV_EOF, &buf);
  }
  static bool WritesDone(const Client& client) { return client.unsentWrites == 0; }
};

namespace testsupport {
namespace {

class FeedServer : public Server {
 public:
  explicit FeedServer(const std::string& programPath) : Server(0, programPath.c_str()) {}
  Client* createClient() override { return new Client(); }
  // The fed client is in no list: its close callback only destroys it.
  void removeClient(Client* client) override {
    delete client;
    gone = true;
  }
  bool gone = false;
};

struct Peer {
  uv_tcp_t tcp;
  std::string bytes;  // everything the server wrote
  bool ended = false;
};

void OnPeerAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = new char[suggested];
  buf->len = suggested;
}

void OnPeerRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  Peer* peer = static_cast<Peer*>(stream->data);
  if (count > 0) peer->bytes.append(buf->base, static_cast<size_t>(count));
  if (count < 0) peer->ended = true;
  delete[] buf->base;
}

// A connected pair of stream sockets for two libuv handles. Both are made non-blocking: on Windows
// that makes them overlapped sockets, the only kind the loop can read without blocking in the read.
int StreamPair(uv_os_sock_t sockets[2]) {
  return uv_socketpair(SOCK_STREAM, 0, sockets, UV_NONBLOCK_PIPE, UV_NONBLOCK_PIPE);
}

class ClientSplitTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<FeedServer>(dir.Join("larchd")); }

  // Everything the server writes on a connection (past its handshake) that receives stream in
  // pieces that end at the given offsets, with a check pass after every piece.
  std::string Serve(const std::string& stream, const std::vector<size_t>& cuts) {
    uv_loop_t* loop = server->loop();
    uv_os_sock_t sockets[2];
    EXPECT_EQ(StreamPair(sockets), 0);
    Client* client = server->createClient();
    Peer peer;
    EXPECT_EQ(uv_tcp_init(loop, client->handle()), 0);
    EXPECT_EQ(uv_tcp_open(client->handle(), sockets[0]), 0);
    EXPECT_EQ(uv_tcp_init(loop, &peer.tcp), 0);
    EXPECT_EQ(uv_tcp_open(&peer.tcp, sockets[1]), 0);
    peer.tcp.data = &peer;
    EXPECT_EQ(uv_read_start(reinterpret_cast<uv_stream_t*>(&peer.tcp), OnPeerAlloc, OnPeerRead), 0);
    server->gone = false;
    ClientFeed::Attach(*client, *server);
    client->setLoggedIn(true);  // so that the set-login request is served
    client->sendHandshake();

    size_t fed = 0;
    for (size_t cut : cuts) {
      if (server->gone || client->closing()) break;
      if (cut <= fed) continue;
      ClientFeed::Receive(*client, stream.data() + fed, cut - fed);
      fed = cut;
      Passes();
    }
    EXPECT_EQ(fed, stream.size());
    Passes();
    // Every reply written before the peer's end, then the close; the peer reads up to its end.
    while (!server->gone && !ClientFeed::WritesDone(*client)) uv_run(loop, UV_RUN_ONCE);
    if (!server->gone && !client->closing()) ClientFeed::EndOfStream(*client);
    while (!server->gone) uv_run(loop, UV_RUN_ONCE);
    while (!peer.ended) uv_run(loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&peer.tcp), nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
    EXPECT_TRUE(server->requests().empty());
    const size_t handshake = 14;
    return peer.bytes.size() >= handshake ? peer.bytes.substr(handshake) : "";
  }

  // The check pass after a read, then further passes while items wait for one.
  void Passes() {
    for (;;) {
      server->runRequests();
      uv_run(server->loop(), UV_RUN_NOWAIT);
      if (server->waitingCount() == 0) return;
      passesWaited++;
      server->serveWaiting();
    }
  }

  TempDir dir;
  std::unique_ptr<FeedServer> server;
  int passesWaited = 0;  // passes that items waited for
};

// Many pipelined pings, each with a follow-up item of another kind: an empty item, a long item,
// another ping item, an item of the handshake's kind.
std::string PipelinedPings(std::string* replies) {
  std::string stream = Hex(kHandshakeHex);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 8; ++i) stream += Hex("06 00 09 00"), *replies += Hex("67 00");
    stream += Hex("06 00 06 00"), *replies += Hex("67 00");  // the second ping item ends the first
    stream += Hex("06 00") + Item(9, std::string(300, 'x')), *replies += Hex("67 00");
    stream += Hex("06 05") + "abcde" + Item(7, "1234"), *replies += Hex("67 00");
  }
  return stream;
}

// A set-login request with its four items between pings (each one saves the users file, so it is
// fed fewer times).
std::string PipelinedSetLogin(std::string* replies) {
  std::string stream = Hex(kHandshakeHex) + Hex("06 00 09 00");
  stream += Item(65) + Item(20, "admin") + Item(21, std::string(32, 'h')) +
            Item(22, std::string(16, 's')) + Item(9);
  stream += Hex("06 00 09 00");
  *replies = Hex("67 00 09 00 67 00");
  return stream;
}

std::vector<size_t> RandomCuts(std::mt19937& random, size_t size, size_t longest) {
  std::vector<size_t> cuts;
  size_t at = 0;
  while (at < size) {
    at += 1 + random() % longest;
    cuts.push_back(std::min(at, size));
  }
  return cuts;
}

class ClientSplitPerPassTest : public ClientSplitTest,
                               public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ClientSplitPerPassTest, PingRepliesDoNotDependOnWhereTheStreamIsSplit) {
  server->limits().settings.itemsPerPass = GetParam();
  std::string expected;
  const std::string stream = PipelinedPings(&expected);
  ASSERT_EQ(Serve(stream, {stream.size()}), expected);  // all in one read

  for (size_t cut = 1; cut < stream.size(); ++cut) {  // two reads, split at every offset
    SCOPED_TRACE(cut);
    ASSERT_EQ(Serve(stream, {cut, stream.size()}), expected);
  }

  std::mt19937 random(4997);  // many reads, split at random offsets
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Serve(stream, RandomCuts(random, stream.size(), run % 2 == 0 ? 8 : 200)), expected);
  }

  std::vector<size_t> bytes;  // one byte per read
  for (size_t at = 1; at <= stream.size(); ++at) bytes.push_back(at);
  EXPECT_EQ(Serve(stream, bytes), expected);
  // with a bound, one read's items were handled over several passes
  EXPECT_EQ(passesWaited > 0, GetParam() != 0);
}

TEST_F(ClientSplitTest, ItemsBeyondTheBoundWaitForTheNextPass) {
  server->limits().settings.itemsPerPass = 10;
  uv_loop_t* loop = server->loop();
  uv_os_sock_t sockets[2];
  ASSERT_EQ(StreamPair(sockets), 0);
  Client* client = server->createClient();
  Peer peer;
  ASSERT_EQ(uv_tcp_init(loop, client->handle()), 0);
  ASSERT_EQ(uv_tcp_open(client->handle(), sockets[0]), 0);
  ASSERT_EQ(uv_tcp_init(loop, &peer.tcp), 0);
  ASSERT_EQ(uv_tcp_open(&peer.tcp, sockets[1]), 0);
  peer.tcp.data = &peer;
  ASSERT_EQ(uv_read_start(reinterpret_cast<uv_stream_t*>(&peer.tcp), OnPeerAlloc, OnPeerRead), 0);
  ClientFeed::Attach(*client, *server);
  auto replies = [&] {  // ping replies the peer has, past the handshake
    for (int i = 0; i < 8; ++i) uv_run(loop, UV_RUN_NOWAIT);
    return peer.bytes.size() < 14 ? 0 : (peer.bytes.size() - 14) / 2;
  };
  client->sendHandshake();
  std::string stream = Hex(kHandshakeHex);
  for (int i = 0; i < 100; ++i) stream += Hex("06 00 09 00");
  ClientFeed::Receive(*client, stream.data(), stream.size());
  // the two handshake items and eight pings' two items: ten items, four pings answered
  EXPECT_EQ(replies(), 4u);
  EXPECT_EQ(server->waitingCount(), 1u);
  server->serveWaiting();
  EXPECT_EQ(replies(), 9u);
  for (int pass = 0; pass < 100 && server->waitingCount() != 0; ++pass) server->serveWaiting();
  EXPECT_EQ(replies(), 100u);
  EXPECT_EQ(server->waitingCount(), 0u);
  // reading was started again: the next ping comes through the socket itself
  uv_buf_t ping = uv_buf_init(const_cast<char*>("\x06\x00\x09\x00"), 4);
  ASSERT_EQ(uv_try_write(reinterpret_cast<uv_stream_t*>(&peer.tcp), &ping, 1), 4);
  for (int i = 0; i < 100 && replies() < 101; ++i) uv_run(loop, UV_RUN_ONCE);
  EXPECT_EQ(replies(), 101u);

  ClientFeed::EndOfStream(*client);
  while (!server->gone) uv_run(loop, UV_RUN_ONCE);
  uv_close(reinterpret_cast<uv_handle_t*>(&peer.tcp), nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
}

// No bound, the tightest and a small one.
INSTANTIATE_TEST_SUITE_P(ItemsPerPass, ClientSplitPerPassTest, ::testing::Values(0u, 1u, 3u));

TEST_F(ClientSplitTest, SetLoginRepliesDoNotDependOnWhereTheStreamIsSplit) {
  server->limits().settings.itemsPerPass = 2;
  std::string expected;
  const std::string stream = PipelinedSetLogin(&expected);
  ASSERT_EQ(Serve(stream, {stream.size()}), expected);
  for (size_t cut = 14; cut < stream.size(); ++cut) {  // every offset past the handshake
    SCOPED_TRACE(cut);
    ASSERT_EQ(Serve(stream, {cut, stream.size()}), expected);
  }
}

}  // namespace
}  // namespace testsupport
