// TestClient: a blocking protocol client for end-to-end tests, on a libuv loop of its own that
// runs only inside its calls. Every wait is bounded; what arrived is kept until read. Also the
// byte builders of the tag stream the tests send (Item, Hex) and a free-port finder.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

// The 14 handshake bytes each side opens with: stream header item 201 and protocol version 10.
extern const char* const kHandshakeHex;
// "c9 06 74 69 ..." (blanks ignored) as bytes.
std::string Hex(const std::string& hex);
// One tag stream item (short header up to 240 bytes, long header above).
std::string Item(uint8_t tag, const std::string& value = "");
// The 6-byte long header of an item declaring size bytes (the value sent apart, or never).
std::string LongHeader(uint8_t tag, uint32_t size);
// A TCP port nobody listens on right now (bound to port 0 and released).
uint16_t FreePort();

// How TestClient::StartTls talks TLS (test_client_tls.cpp).
struct TlsOptions {
  std::string trustPem;           // the one certificate trusted (PEM); empty: none is checked
  bool tls11Only = false;         // offers TLS 1.0 and 1.1 only (security level 0)
  std::shared_ptr<void> session;  // a session to resume (TestClient::TlsSession of an earlier one)
};

// "SHA256:<64 lowercase hex>" of the first certificate of a PEM text ("" when it holds none).
std::string PemFingerprint(const std::string& pem);
// A self-signed RSA certificate for commonName and its key, both PEM (for given-file tests).
void MakeRsaCertificate(const std::string& commonName, std::string* certificatePem,
                        std::string* keyPem);

struct ReceivedItem {
  uint8_t tag = 0;
  std::string value;
  std::string bytes;  // the item as it came: header and value
};

class TestClient {
 public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port from the given local address (127.0.0.2 etc. to test masks).
  bool Connect(uint16_t port, const char* source = "127.0.0.1", int32_t timeoutMs = 5000);
  // Reads the server's 14 handshake bytes and answers with the client's own.
  bool Handshake(int32_t timeoutMs = 5000);
  void Send(const std::string& bytes);
  // Exactly n bytes, or fewer when the connection ended or the time ran out.
  std::string Read(size_t n, int32_t timeoutMs = 5000);
  // Whatever arrives within the time (for "nothing more comes").
  std::string ReadAvailable(int32_t timeoutMs);
  // The next complete item; false when none came in time.
  bool ReadItem(ReceivedItem* item, int32_t timeoutMs = 5000);
  // True once the server has ended the connection (end of stream or reset).
  bool WaitClosed(int32_t timeoutMs = 5000);
  // Bytes that arrived and were not read yet (for failure messages).
  const std::string& Pending() const { return received; }
  bool Ended() const { return ended; }
  // Closes our side.
  void Close();
  // Closes with a reset instead of the end of the stream.
  void Reset();
  // Stops taking bytes from the socket (a peer that does not read its replies), and takes them
  // again.
  void PauseReading();
  void ResumeReading();
  // Sends each write at once instead of gathering small ones (for byte-by-byte tests).
  void NoDelay();

  // TLS over the connection: after StartTls succeeds every Send is encrypted and every read
  // decrypted, so the other calls work as on the plain port. False (TlsError() says why) when the
  // handshake failed or did not end in time.
  bool StartTls(const TlsOptions& options = {}, int32_t timeoutMs = 5000);
  const std::string& TlsError() const { return tlsError; }
  // The server certificate's "SHA256:<hex>", the protocol ("TLSv1.3"), whether the session was
  // resumed, and the session to resume later (after a reply was read: TLS 1.3 sends it then).
  std::string PeerFingerprint() const;
  std::string TlsVersion() const;
  bool TlsResumed() const;
  std::shared_ptr<void> TlsSession() const;

 private:
  static void onConnect(uv_connect_t* request, int status);
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf);
  static void onTimer(uv_timer_t* timer);
  struct Tls;  // test_client_tls.cpp
  // Sends bytes as they are (under TLS: records).
  void SendRaw(const std::string& bytes);
  // What a read brought under TLS: decrypted into received.
  void ReceivedTls(const char* data, size_t count);
  void FlushTls();
  void SendTls(const std::string& bytes);
  template <typename Done>
  bool RunUntil(Done done, int32_t timeoutMs);

  uv_loop_t loop;
  uv_tcp_t tcp;
  uv_timer_t timer;
  bool open = false;  // tcp initialised and not closed by us
  bool connected = false;
  int connectStatus = 1;     // 1 while pending
  bool ended = false;        // the server closed (EOF or error)
  std::string received;      // bytes not yet read by the test
  std::unique_ptr<Tls> tls;  // set by StartTls
  std::string tlsError;
  char block[65536];
};

template <typename Done>
bool TestClient::RunUntil(Done done, int32_t timeoutMs) {
  if (done()) return true;
  // A repeating tick keeps every poll short, whatever the loop's cached time says.
  uv_update_time(&loop);
  const uint64_t deadline = uv_now(&loop) + static_cast<uint64_t>(timeoutMs);
  uv_timer_start(&timer, onTimer, 10, 10);
  while (!done() && uv_now(&loop) < deadline) uv_run(&loop, UV_RUN_ONCE);
  uv_timer_stop(&timer);
  return done();
}

}  // namespace testsupport
