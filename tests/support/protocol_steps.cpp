#include "support/protocol_steps.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace testsupport {

std::string Sha256(const std::string& data) {
  uint8_t out[platform::kSha256Size];
  const platform::DigestPart part{data.data(), data.size()};
  EXPECT_TRUE(platform::Sha256(&part, 1, out));
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

void LogIn(TestClient& client) {
  client.Send(Item(64, "admin"));
  std::string challenge = client.Read(71);
  ASSERT_EQ(challenge.size(), 71u);
  std::string salt = challenge.substr(8, 16), nonce = challenge.substr(26, 16);
  client.Send(Item(21, Sha256(Sha256("admin:" + salt + ":") + ":" + nonce)));
  ASSERT_EQ(client.Read(2), Hex("0A 00"));
}

void ExpectErrorAndClose(TestClient& client, const std::string& text) {
  ReceivedItem item;
  ASSERT_TRUE(client.ReadItem(&item)) << "no error item";
  EXPECT_EQ(item.tag, 13);
  EXPECT_EQ(item.value, text);
  EXPECT_TRUE(client.WaitClosed());
}

void ExpectOpen(TestClient& client) {
  client.Send(Hex("06 00 09 00"));
  EXPECT_EQ(client.Read(2), Hex("67 00"));
}

void ExpectServing(LarchServer& server) {
  auto client = server.Handshaken();
  ASSERT_NE(client, nullptr);
  ExpectOpen(*client);
}

}  // namespace testsupport
