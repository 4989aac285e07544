/*
 * Stops a server left running after each test and opens client connections for it, reporting a
 * failed one at the calling test's line through where.
 */
#include "support/server_test.h"

namespace testsupport {

void ServerTest::TearDown() {
  if (server.Running()) {
    EXPECT_EQ(server.Stop(), 0);
  }
}

std::unique_ptr<TestClient> ServerTest::Client(const char* source, Where where) {
  auto client = server.Handshaken(source);
  if (client == nullptr) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "no handshaken connection from " << source << " to port " << server.Port();
  }
  return client;
}

std::unique_ptr<TestClient> ServerTest::LoggedIn(Where where) {
  auto client = Client("127.0.0.1", where);
  // Client has already reported the failure, so null is passed on without a second one.
  if (client != nullptr) LogIn(*client, where);
  return client;
}

}  // namespace testsupport
