/*
 * Drives one TCP connection on a private libuv loop that turns only while a client call runs it.
 * Connect starts the reading; onRead then appends plain bytes to received, or hands them to
 * ReceivedTls once tls is set. The reading calls wait in RunUntil and take their result from the
 * front of received, so what they leave is there for the next call. Send takes the opposite way,
 * through SendTls or straight to SendRaw. The free functions build the bytes of items and find a
 * port.
 */
#include "support/test_client.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "platform/process_info.h"
#include "support/test_client_tls.h"

namespace testsupport {

const char* const kHandshakeHex = "c9 06 74 69 6f 00 01 00 07 04 0a 00 00 00";

std::string Hex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // high is -1 until the first digit of a pair is read: "c9" stores 12, then pushes 12 * 16 + 9
    // = 201. Blanks may therefore stand anywhere, and a last digit without a partner adds nothing.
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

std::string Item(uint8_t tag, const std::string& value) {
  std::string bytes;
  // 240 bytes still give the short header with length byte f0; 241 give ff, the tag, then f1 00 00
  // 00, least significant byte first.
  if (value.size() <= 240) {
    bytes.push_back(static_cast<char>(tag));
    bytes.push_back(static_cast<char>(value.size()));
  } else {
    uint32_t n = static_cast<uint32_t>(value.size());
    bytes.push_back(static_cast<char>(0xFF));
    bytes.push_back(static_cast<char>(tag));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  return bytes + value;
}

std::string LongHeader(uint8_t tag, uint32_t size) {
  std::string h = {'\xff', static_cast<char>(tag)};
  for (int i = 0; i < 4; ++i) h += static_cast<char>(size >> (8 * i));
  return h;
}

uint16_t FreePort() {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_tcp_t tcp;
  uv_tcp_init(&loop, &tcp);
  sockaddr_in address;
  uv_ip4_addr("0.0.0.0", 0, &address);
  uint16_t port = 0;
  if (uv_tcp_bind(&tcp, reinterpret_cast<const sockaddr*>(&address), 0) == 0) {
    sockaddr_storage bound;
    int length = sizeof bound;
    if (uv_tcp_getsockname(&tcp, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  // libuv completes a close only inside uv_run, and uv_loop_close refuses a loop that still has
  // handles, so these three calls must keep their order.
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

TestClient::TestClient() {
  // A peer that writes after the server has closed the connection (a test that sends until the
  // server's log shows the close) gets an error from the write, not the end of the test process.
  platform::IgnoreBrokenPipes();
  uv_loop_init(&loop);
  loop.data = this;
  uv_timer_init(&loop, &timer);
  timer.data = this;
}

TestClient::~TestClient() {
  Close();
  // The handles are members, so the loop has to finish closing both of them before their memory
  // goes away.
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}

// Empty on purpose: the tick only makes uv_run return, so that RunUntil looks at its condition and
// deadline again.
void TestClient::onTimer(uv_timer_t*) {}

void TestClient::onConnect(uv_connect_t* request, int status) {
  TestClient* client = static_cast<TestClient*>(request->data);
  client->connectStatus = status;
  if (status != 0) return;
  client->connected = true;
  // Reading starts at once, so bytes the server sends first are collected even before the test
  // asks for them.
  uv_read_start(reinterpret_cast<uv_stream_t*>(&client->tcp), onAlloc, onRead);
}

void TestClient::onAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  TestClient* client = static_cast<TestClient*>(handle->data);
  *buf = uv_buf_init(client->block, sizeof client->block);
}

// A count of 0 means nothing to read for now and changes nothing. A negative count, end of stream
// and error alike, sets ended, while bytes already in received stay readable.
void TestClient::onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  TestClient* client = static_cast<TestClient*>(stream->data);
  if (count > 0 && client->tls != nullptr)
    client->ReceivedTls(buf->base, static_cast<size_t>(count));
  else if (count > 0)
    client->received.append(buf->base, static_cast<size_t>(count));
  else if (count < 0)
    client->ended = true;
}

bool TestClient::Connect(uint16_t port, const char* source, int32_t timeoutMs) {
  uv_tcp_init(&loop, &tcp);
  tcp.data = this;
  open = true;
  sockaddr_in local, remote;
  uv_ip4_addr(source, 0, &local);
  uv_ip4_addr("127.0.0.1", port, &remote);
  if (uv_tcp_bind(&tcp, reinterpret_cast<const sockaddr*>(&local), 0) != 0) return false;
  uv_connect_t request;
  request.data = this;
  // libuv reports 0 or a negative code, so 1 can stand for a callback that has not come yet.
  connectStatus = 1;
  if (uv_tcp_connect(&request, &tcp, reinterpret_cast<const sockaddr*>(&remote), onConnect) != 0)
    return false;
  // The connect request lives on this stack frame: wait for its callback whatever happens.
  RunUntil([this] { return connectStatus != 1; }, timeoutMs);
  // After a timeout, closing the handle makes libuv call onConnect with UV_ECANCELED; the second
  // wait lets that happen while request still exists, and connected stays false.
  if (connectStatus == 1) {
    Close();
    RunUntil([this] { return connectStatus != 1; }, 1000);
  }
  return connected;
}

bool TestClient::Handshake(int32_t timeoutMs) {
  if (Read(14, timeoutMs) != Hex(kHandshakeHex)) return false;
  Send(Hex(kHandshakeHex));
  return true;
}

void TestClient::Send(const std::string& bytes) {
  if (tls != nullptr) {
    SendTls(bytes);
    return;
  }
  SendRaw(bytes);
}

void TestClient::SendRaw(const std::string& bytes) {
  if (!connected || !open) return;
  uv_buf_t piece =
      uv_buf_init(const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  // Test messages are small: a blocking try-write is enough, the rest through a normal write.
  int done = uv_try_write(reinterpret_cast<uv_stream_t*>(&tcp), &piece, 1);
  size_t sent = done > 0 ? static_cast<size_t>(done) : 0;
  // UV_EAGAIN means the socket's buffer is full, so the rest is tried again from offset sent.
  // Turning the loop in between keeps taking in the server's replies, so neither side blocks the
  // other, and notices when the connection ends.
  while (sent < bytes.size() && !ended) {
    uv_run(&loop, UV_RUN_NOWAIT);
    piece = uv_buf_init(const_cast<char*>(bytes.data()) + sent,
                        static_cast<unsigned>(bytes.size() - sent));
    done = uv_try_write(reinterpret_cast<uv_stream_t*>(&tcp), &piece, 1);
    if (done > 0) sent += static_cast<size_t>(done);
    if (done < 0 && done != UV_EAGAIN) break;
  }
}

std::string TestClient::Read(size_t n, int32_t timeoutMs) {
  RunUntil([&] { return received.size() >= n || ended; }, timeoutMs);
  std::string out = received.substr(0, n);
  received.erase(0, out.size());
  return out;
}

std::string TestClient::ReadAvailable(int32_t timeoutMs) {
  // Only the end of the connection cuts this wait short; arriving bytes do not, so an open
  // connection takes the whole timeoutMs.
  RunUntil([&] { return ended; }, timeoutMs);
  std::string out;
  out.swap(received);
  return out;
}

bool TestClient::ReadItem(ReceivedItem* item, int32_t timeoutMs) {
  // Looks without consuming, so a half-arrived item stays in received for a later call. With the
  // size bytes 2c 01 00 00 the value has 44 + 256 = 300 bytes, and the item is complete at 306.
  auto complete = [&](size_t* header, size_t* size) {
    if (received.size() < 2) return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(received.data());
    if (b[0] == 0xFF) {
      if (received.size() < 6) return false;
      *header = 6;
      *size = b[2] | b[3] << 8 | b[4] << 16 | static_cast<size_t>(b[5]) << 24;
    } else {
      *header = 2;
      *size = b[1];
    }
    return received.size() >= *header + *size;
  };
  size_t header = 0, size = 0;
  RunUntil([&] { return complete(&header, &size) || ended; }, timeoutMs);
  // The wait may also have stopped because the connection ended in the middle of an item, so
  // completeness is asked again.
  if (!complete(&header, &size)) return false;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(received.data());
  item->tag = header == 6 ? b[1] : b[0];
  item->value = received.substr(header, size);
  item->bytes = received.substr(0, header + size);
  received.erase(0, header + size);
  return true;
}

bool TestClient::WaitClosed(int32_t timeoutMs) {
  return RunUntil([&] { return ended; }, timeoutMs);
}

void TestClient::Close() {
  if (!open) return;
  open = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp), nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
}

void TestClient::Reset() {
  if (!open) return;
  open = false;
  // When libuv refuses the reset the handle is still open, and an ordinary close has to release
  // it.
  if (uv_tcp_close_reset(&tcp, nullptr) != 0)
    uv_close(reinterpret_cast<uv_handle_t*>(&tcp), nullptr);
  uv_run(&loop, UV_RUN_NOWAIT);
}

void TestClient::PauseReading() {
  // onRead is not called while reading is stopped, so the end of the connection goes unnoticed too
  // until ResumeReading.
  if (connected && open) uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp));
}

void TestClient::ResumeReading() {
  if (connected && open) uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp), onAlloc, onRead);
}

void TestClient::NoDelay() {
  if (connected && open) uv_tcp_nodelay(&tcp, 1);
}

}  // namespace testsupport
