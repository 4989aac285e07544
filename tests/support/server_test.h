// Test fixtures around one LarchServer: ServerTest leaves the start to the test (with the settings
// it needs), RunningServerTest starts it with default settings before the test. Either way a server
// still running at the end is stopped with "q" and must end with exit code 0.
//
//   class LoginTest : public RunningServerTest {};
//   TEST_F(LoginTest, ...) {
//     auto client = LoggedIn();
//     ASSERT_NE(client, nullptr);
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/protocol_steps.h"
#include "support/server_fixture.h"
#include "support/test_client.h"

namespace testsupport {

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A connection that has exchanged the handshake; a failure (and null) when there is none.
  std::unique_ptr<TestClient> Client(const char* source = "127.0.0.1",
                                     Where where = Where::current());
  // A connection logged in as a server without an account allows; null when not connected.
  std::unique_ptr<TestClient> LoggedIn(Where where = Where::current());

  LarchServer server;
};

class RunningServerTest : public ServerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
};

}  // namespace testsupport
