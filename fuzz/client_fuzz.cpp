// A connection's item processing fed arbitrary bytes in arbitrary pieces: the Client is attached
// to one end of a socket pair inside a test server (files in a scratch directory), every piece
// goes through the read callbacks as libuv would deliver it, the check pass runs after each, and
// whatever the server writes back is collected at the other end. The replies must always be whole
// tag stream items, and nothing may follow an error item.
#include <fuzzer/FuzzedDataProvider.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tagged_reader.h"
#include "diag/system_log.h"
#include "fuzz_check.h"
#include "server/client.h"
#include "server/server.h"

// The seam into Client: what Server::attach and libuv would do for a real connection.
class ClientFeed {
 public:
  static void Attach(Client& client, Server& server) {
    client.owner = &server;
    client.tcp.data = &client;
  }
  // One read of count bytes, delivered into the server's receive block as libuv would.
  static void Receive(Client& client, const uint8_t* bytes, size_t count) {
    uv_buf_t buf;
    Client::onAlloc(reinterpret_cast<uv_handle_t*>(&client.tcp), count, &buf);
    if (buf.base == nullptr) return;
    std::memcpy(buf.base, bytes, count);
    Client::onRead(reinterpret_cast<uv_stream_t*>(&client.tcp), static_cast<ssize_t>(count), &buf);
  }
  static void EndOfStream(Client& client) {
    uv_buf_t buf = uv_buf_init(nullptr, 0);
    Client::onRead(reinterpret_cast<uv_stream_t*>(&client.tcp), UV_EOF, &buf);
  }
};

namespace {

std::string g_directory;

class FuzzServer : public Server {
 public:
  explicit FuzzServer(const char* programPath) : Server(0, programPath) {}
  Client* createClient() override { return new Client(); }
  // The fed client is in no list: its close callback only destroys it.
  void removeClient(Client* client) override {
    delete client;
    clientGone = true;
  }
  bool clientGone = false;
};

FuzzServer* g_server = nullptr;

struct Peer {
  uv_tcp_t tcp;
  std::string bytes;  // everything the server wrote
};

void OnPeerAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = static_cast<char*>(std::malloc(suggested));
  buf->len = buf->base ? suggested : 0;
}

void OnPeerRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  Peer* peer = static_cast<Peer*>(stream->data);
  if (count > 0) peer->bytes.append(buf->base, static_cast<size_t>(count));
  std::free(buf->base);
}

// Whole items only, and an error item (13) is the last one.
void CheckReplies(const std::string& bytes) {
  TaggedBufferReader reader(bytes.data(), bytes.size());
  bool error = false;
  size_t consumed = 0;
  try {
    while (consumed < bytes.size()) {
      FUZZ_CHECK(!error);
      bool longHeader = static_cast<uint8_t>(bytes[consumed]) == 0xFF;
      uint32_t tag = reader.NextTag();
      CountedString value;
      reader.ReadRaw(value);
      consumed += (longHeader ? 6 : 2) + static_cast<size_t>(value.Length());
      error = tag == Client::kErrorTag;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reply stream: %s\n", e.what());
    FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A scratch directory of this process for the settings, account and log files.
  std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                    ("larch-client-fuzz-" + std::to_string(uv_os_getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  g_directory = directory.string();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_directory, ignored);
  });
  std::string log = g_directory + "/log";
  const char* args[] = {"client_fuzz", "--log", log.c_str(), nullptr};
  InitLogPathFromArgs(3, const_cast<char**>(args));
  StdLogLimit = {1 << 20, 1 << 16};
  g_server = new FuzzServer((g_directory + "/larchd").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FuzzedDataProvider input(data, size);
  // Control first (from the input's end): whether the connection counts as logged in, so that
  // the requests behind the login are reached too; then the bytes and how they are cut.
  bool loggedIn = input.ConsumeBool();
  std::vector<uint8_t> stream =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, input.remaining_bytes()));

  uv_loop_t* loop = g_server->loop();
  uv_os_sock_t sockets[2];
  if (uv_socketpair(SOCK_STREAM, 0, sockets, 0, 0) != 0) std::abort();
  Client* client = g_server->createClient();
  Peer peer;
  FUZZ_CHECK(uv_tcp_init(loop, client->handle()) == 0);
  FUZZ_CHECK(uv_tcp_open(client->handle(), sockets[0]) == 0);
  FUZZ_CHECK(uv_tcp_init(loop, &peer.tcp) == 0);
  FUZZ_CHECK(uv_tcp_open(&peer.tcp, sockets[1]) == 0);
  peer.tcp.data = &peer;
  FUZZ_CHECK(uv_read_start(reinterpret_cast<uv_stream_t*>(&peer.tcp), OnPeerAlloc, OnPeerRead) ==
             0);
  g_server->clientGone = false;
  ClientFeed::Attach(*client, *g_server);
  client->setLoggedIn(loggedIn);
  client->sendHandshake();

  size_t fed = 0;
  // The client is destroyed by its close callback inside uv_run: ask clientGone first.
  while (fed < stream.size() && !g_server->clientGone && !client->closing()) {
    size_t piece = input.ConsumeIntegralInRange<size_t>(0, stream.size() - fed);
    if (piece == 0) piece = stream.size() - fed;
    if (piece > Server::kReceiveBlockSize) piece = Server::kReceiveBlockSize;
    ClientFeed::Receive(*client, stream.data() + fed, piece);
    fed += piece;
    g_server->runRequests();  // the check pass after the read
    uv_run(loop, UV_RUN_NOWAIT);
    // items beyond the per-pass bound are handled at the passes that follow
    while (!g_server->clientGone && g_server->waitingCount() != 0) {
      g_server->serveWaiting();
      g_server->runRequests();
      uv_run(loop, UV_RUN_NOWAIT);
    }
  }
  if (!g_server->clientGone && !client->closing()) ClientFeed::EndOfStream(*client);
  // Let the writes finish and the client's close complete, then stop reading and close the peer.
  while (!g_server->clientGone) uv_run(loop, UV_RUN_ONCE);
  for (int i = 0; i < 4; ++i) uv_run(loop, UV_RUN_NOWAIT);
  uv_close(reinterpret_cast<uv_handle_t*>(&peer.tcp), nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
  FUZZ_CHECK(g_server->requests().empty());
  CheckReplies(peer.bytes);
  return 0;
}
