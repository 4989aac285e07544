// Protocol steps the end-to-end tests share: the independent SHA-256 of the login constructions,
// logging in to a server without an account, and the usual expectations on a connection.
#pragma once

#include <string>

#include "support/server_fixture.h"
#include "support/test_client.h"

namespace testsupport {

std::string Sha256(const std::string& data);

// Logs in as a server without an account allows (any name, the empty password).
void LogIn(TestClient& client);

// The error item 13 carrying text, then the connection ends.
void ExpectErrorAndClose(TestClient& client, const std::string& text);

// A ping is answered on this connection.
void ExpectOpen(TestClient& client);

// A ping is answered on a fresh connection: the server still serves.
void ExpectServing(LarchServer& server);

}  // namespace testsupport
