// TestClient's TLS state (test_client_tls.cpp): an OpenSSL client on two memory BIOs, driven by
// the client's own libuv loop as the server drives its side.
#pragma once

#include "support/test_client.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace testsupport {

struct TestClient::Tls {
  Tls() = default;
  ~Tls();
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  ssl_ctx_st* context = nullptr;  // owned
  ssl_st* ssl = nullptr;          // owned; owns both BIOs
  bio_st* input = nullptr;        // what the server sent
  bio_st* output = nullptr;       // what goes to the server
  bool established = false;
  bool failed = false;  // a TLS error after the handshake
};

}  // namespace testsupport
