// The expectations the end-to-end tests are written with must fail when what comes differs, and
// say what came instead: an expectation that passes on anything would hide every fault behind it.
#include "support/protocol_steps.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/server_test.h"

namespace testsupport {
namespace {

class ProtocolStepsTest : public RunningServerTest {};

TEST_F(ProtocolStepsTest, AMismatchFailsAndNamesWhatCameInstead) {
  // Each case gets a fresh connection that has sent a ping (so "67 00" is on its way) and then
  // the case's expectation.
  const struct {
    const char* name;
    std::function<void(TestClient&)> expect;
    const char* report;  // part of the failure message
  } cases[] = {
      {"another tag", [](TestClient& c) { ExpectItem(c, 0x68); }, "got item 103 (0 bytes: none)"},
      {"another value", [](TestClient& c) { ExpectItem(c, 0x67, "A"); },
       "expected item 103 (1 bytes: 41),\n     got item 103 (0 bytes: none)"},
      {"an item where nothing should come", [](TestClient& c) { ExpectNothing(c, 1000); },
       "got 2 bytes: 67 00"},
      {"other bytes", [](TestClient& c) { ExpectBytes(c, Hex("67 01")); }, "got 2 bytes: 67 00"},
      {"an error item", [](TestClient& c) { ExpectErrorItem(c, kUnknownRequest); },
       "got item 103 (0 bytes: none)"},
      {"the next item's tag", [](TestClient& c) { NextItem(c, 13); },
       "got item 103 (0 bytes: none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    ASSERT_NE(client, nullptr);
    client->Send(Hex("06 00 09 00"));
    EXPECT_NONFATAL_FAILURE(c.expect(*client), c.report);
  }
}

TEST_F(ProtocolStepsTest, AConnectionThatStaysOrEndsIsReportedAsSuch) {
  auto open = Client();
  ASSERT_NE(open, nullptr);
  EXPECT_NONFATAL_FAILURE(ExpectEnd(*open, 300), "the connection is open");
  EXPECT_NONFATAL_FAILURE(ExpectItem(*open, 0x67, "", 300), "no whole item came within 300 ms");

  // An error item and the end: the end is expected, the item was not read.
  auto refused = Client();
  ASSERT_NE(refused, nullptr);
  refused->Send(Hex("05 00"));
  ASSERT_TRUE(refused->WaitClosed());
  EXPECT_NONFATAL_FAILURE(ExpectEnd(*refused), "expected nothing more before the end, got 0d 0f");
}

TEST_F(ProtocolStepsTest, WhatIsExpectedPassesWithoutAFailure) {
  auto client = Client();
  ASSERT_NE(client, nullptr);
  client->Send(Hex("06 00 09 00 06 00 09 00 06 00 09 00"));
  ExpectItem(*client, 0x67);
  EXPECT_EQ(NextItem(*client, 0x67).bytes, Hex("67 00"));
  ExpectBytes(*client, Hex("67 00"));
  ExpectNothing(*client, 100);
  client->Send(Hex("05 00"));
  ExpectErrorAndClose(*client, kUnknownRequest);
}

}  // namespace
}  // namespace testsupport
