// The server's loop in this process: stop() from other threads (also before run()), a request
// whose run fails, which must end with its connection instead of staying queued, and the socket
// options every accepted connection has.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "diag/exception.h"
#include "server/client.h"
#include "server/request.h"
#include "server/server.h"
#include "support/process.h"
#include "support/protocol_steps.h"
#include "support/test_client.h"

namespace testsupport {
namespace {

// Item 50 starts a request whose run always fails; item 51 one that keeps waiting; item 52
// attaches two requests; item 53 one whose run or onItem ends its own connection; item 54 reports
// the connection's socket options (keep-alive, keep-alive idle seconds, no-delay).
class FailingRequest : public Request {
 public:
  explicit FailingRequest(Client& connection, int* counter) : Request(connection), runs(counter) {}
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("FailingRequest");
  }
  bool run() override {
    ++*runs;
    throw Exception("run failed");
  }
  int* runs;
};

class WaitingRequest : public Request {
 public:
  using Request::Request;
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("WaitingRequest");
  }
  bool run() override { return true; }
  bool onItem(NioTag&) override { return true; }
};

// Ends its connection from inside its own operations, as a reply that cannot be sent may: the
// connection drops (and must not yet destroy) the request while the operation still runs.
class ClosingRequest : public Request {
 public:
  enum Where { kRunDone, kRunWaits, kRunThrows, kOnItemDone, kOnItemWaits };
  ClosingRequest(Client& connection, Where at, int* counter)
      : Request(connection), where(at), runs(counter) {}
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("ClosingRequest");
  }
  bool run() override {
    if (where == kOnItemDone || where == kOnItemWaits) return true;
    ++*runs;
    client->close();
    if (where == kRunThrows) throw Exception("closed and failed");
    return where == kRunWaits;
  }
  bool onItem(NioTag&) override {
    client->close();
    return where == kOnItemWaits;
  }
  Where where;
  int* runs;
};

class TestConnection : public Client {
 public:
  TestConnection(int* counter, std::promise<std::vector<int>>* optionsSeen)
      : runs(counter), options(optionsSeen) {}
  static uint8_t ReadByte(NioTag& item) {
    uint8_t value = 0;
    item.ReadValue(&value, 1);
    return value;
  }
  void dispatch(NioTag& item) override {
    if (item.tag == 50)
      attachRequest(new FailingRequest(*this, runs));
    else if (item.tag == 51)
      attachRequest(new WaitingRequest(*this));
    else if (item.tag == 52)  // a second attach while the first request is current
      attachRequest(new WaitingRequest(*this)), attachRequest(new WaitingRequest(*this));
    else if (item.tag == 53)  // its one-byte value says where it closes its connection
      attachRequest(
          new ClosingRequest(*this, static_cast<ClosingRequest::Where>(ReadByte(item)), runs));
    else if (item.tag == 54)
      options->set_value(SocketOptions());
    else
      Client::dispatch(item);
  }
  // Keep-alive, its idle time where the system lets it be read, and no-delay.
  std::vector<int> SocketOptions() {
    uv_os_fd_t fd{};
    uv_fileno(reinterpret_cast<uv_handle_t*>(handle()), &fd);
    std::vector<int> values;
#ifdef _WIN32
    // Windows sets the idle time with an I/O control that cannot be read back.
    const std::pair<int, int> asked[] = {{SOL_SOCKET, SO_KEEPALIVE}, { IPPROTO_TCP, TCP_NODELAY }};
    for (auto [level, name] : asked) {
      DWORD value = 0xFFFFFFFF;
      int length = sizeof value;
      getsockopt(reinterpret_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&value),
                 &length);
      values.push_back(length == 1 ? (value & 0xFF) : static_cast<int>(value));
    }
#else
    const std::pair<int, int> asked[] = {
        {SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_NODELAY}};
    for (auto [level, name] : asked) {
      int value = -1;
      socklen_t length = sizeof value;
      getsockopt(fd, level, name, &value, &length);
      values.push_back(value);
    }
#endif
    return values;
  }
  int* runs;
  std::promise<std::vector<int>>* options;
};

class LoopServer : public Server {
 public:
  explicit LoopServer(const std::string& program) : Server(1, program.c_str()) {}
  Client* createClient() override { return new TestConnection(&runs, &options); }
  int runs = 0;                            // touched only on the loop thread while it runs
  std::promise<std::vector<int>> options;  // set by item 54
};

class ServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    WriteFile(dir.Join("larchd.ini"), "[common]\nclient_port=" + std::to_string(port) + "\n");
    server = std::make_unique<LoopServer>(dir.Join("larchd"));
  }
  // Runs the loop on a thread of its own; the returned future is ready once run() has returned.
  std::future<void> RunInBackground() {
    return std::async(std::launch::async, [this] { server->run(); });
  }
  bool Ended(std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  std::unique_ptr<TestClient> Connected() {
    auto client = std::make_unique<TestClient>();
    for (int i = 0; i < 200; ++i) {  // the loop thread may not listen yet
      if (client->Connect(port) && client->Handshake()) return client;
      client = std::make_unique<TestClient>();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<LoopServer> server;
};

TEST_F(ServerLoopTest, StopFromAnotherThread) {
  std::future<void> done = RunInBackground();
  auto client = Connected();
  ASSERT_NE(client, nullptr);
  server->stop();
  server->stop();  // merged with the first, or finds everything closed
  ASSERT_TRUE(Ended(done));
  done.get();
  EXPECT_TRUE(client->WaitClosed());
  server->finish();
  EXPECT_EQ(server->flags(), 0u);
  EXPECT_EQ(server->clientCount(), 0u);
}

TEST_F(ServerLoopTest, StopBeforeRunIsNotLost) {
  std::thread([this] { server->stop(); }).join();
  std::future<void> done = RunInBackground();
  if (!Ended(done)) {
    server->stop();
    FAIL() << "a stop before run() was lost";
  }
  done.get();
  server->finish();
}

TEST_F(ServerLoopTest, FailingRunEndsItsConnection) {
  std::future<void> done = RunInBackground();
  auto failing = Connected();
  auto waiting = Connected();
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(waiting, nullptr);
  waiting->Send(Hex("33 00"));  // item 51: stays queued across passes
  failing->Send(Hex("32 00"));  // item 50
  ExpectErrorAndClose(*failing, "run failed");

  // the other connection's request is untouched: it still takes the connection's items
  waiting->Send(Hex("06 00"));  // goes to the waiting request's onItem
  ExpectNothing(*waiting, 200);
  server->stop();
  ASSERT_TRUE(Ended(done));
  done.get();
  EXPECT_EQ(server->runs, 1);               // failed once, then gone from the queue
  EXPECT_TRUE(server->requests().empty());  // the waiting one was dropped with its connection
  server->finish();
}

TEST_F(ServerLoopTest, OnlyOneRequestAtATime) {
  std::future<void> done = RunInBackground();
  auto client = Connected();
  ASSERT_NE(client, nullptr);
  client->Send(Hex("34 00"));
  ExpectErrorAndClose(*client, "The previous request WaitingRequest is not yet completed");
  server->stop();
  ASSERT_TRUE(Ended(done));
  done.get();
  EXPECT_TRUE(server->requests().empty());
  server->finish();
}

TEST_F(ServerLoopTest, SecondRequestWhileOneIsCurrentGoesToIt) {
  std::future<void> done = RunInBackground();
  auto client = Connected();
  ASSERT_NE(client, nullptr);
  client->Send(Hex("33 00 06 00 09 00"));  // the ping items are fed to the waiting request
  EXPECT_EQ(client->ReadAvailable(300), "");
  server->stop();
  ASSERT_TRUE(Ended(done));
  done.get();
  server->finish();
}

TEST_F(ServerLoopTest, RequestThatEndsItsConnectionFromItsOwnOperation) {
  // The request is dropped by the close while its run or onItem is still running: it must be
  // destroyed once, after that operation, and never run again; the server goes on serving.
  std::future<void> done = RunInBackground();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"run finishes", Hex("35 01 00")},       {"run waits", Hex("35 01 01")},
      {"run throws", Hex("35 01 02")},         {"onItem finishes", Hex("35 01 03 09 00")},
      {"onItem waits", Hex("35 01 04 09 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connected();
    ASSERT_NE(client, nullptr);
    client->Send(c.bytes);
    EXPECT_TRUE(client->WaitClosed());
  }
  auto check = Connected();
  ASSERT_NE(check, nullptr);
  check->Send(Hex("06 00 09 00"));
  EXPECT_EQ(check->Read(2), Hex("67 00"));
  server->stop();
  ASSERT_TRUE(Ended(done));
  done.get();
  EXPECT_EQ(server->runs, 3);  // once each for the three that close in run, never again
  EXPECT_TRUE(server->requests().empty());
  server->finish();
}

// Keep-alive after 30 idle seconds and no Nagle delay on every accepted connection (they come
// from the listening socket, not from calls per connection).
TEST_F(ServerLoopTest, AcceptedConnectionsHaveKeepAliveAndNoDelay) {
  std::future<void> done = RunInBackground();
  std::future<std::vector<int>> options = server->options.get_future();
  auto client = Connected();
  ASSERT_NE(client, nullptr);
  client->Send(Hex("36 00"));
  ASSERT_EQ(options.wait_for(std::chrono::seconds(10)), std::future_status::ready);
#ifdef _WIN32
  EXPECT_EQ(options.get(), (std::vector<int>{1, 1}));
#else
  EXPECT_EQ(options.get(), (std::vector<int>{1, 30, 1}));
#endif
  server->stop();
  ASSERT_TRUE(Ended(done));
  done.get();
  server->finish();
}

}  // namespace
}  // namespace testsupport
