// GetSettingsRequest: item 39. The next check pass answers with the settings file's bytes
// (item 1), its version (item 2) and the list of setting keys (item 4), and the connection
// remembers the digest of the text it served. Owned by the server's request queue.
#pragma once

#include <cstdint>

#include "server/request.h"

class GetSettingsRequest : public Request {
 public:
  static constexpr uint8_t kTag = 39;
  static constexpr uint8_t kTextTag = 1;
  static constexpr uint8_t kVersionTag = 2;
  static constexpr uint8_t kKeysTag = 4;
  static constexpr uint8_t kKeyTag = 1;

  explicit GetSettingsRequest(Client& connection) noexcept : Request(connection) {}

  bool run() override;
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("GetSettingsRequest");
  }
  // Items that arrive meanwhile are ignored.
  bool onItem(NioTag&) override { return true; }
  bool answersAtNextPass() const override { return true; }
};
