/*
 * Passes the whole string to the platform digest as one part and returns 32 raw bytes, not hex
 * text.
 */
#include "support/checksums.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace testsupport {

std::string Sha256(const std::string& data) {
  uint8_t out[platform::kSha256Size];
  const platform::DigestPart part{data.data(), data.size()};
  EXPECT_TRUE(platform::Sha256(&part, 1, out));
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace testsupport
