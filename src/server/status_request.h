// StatusRequest: item 90, for a logged-in administrator. The next check pass answers with how the
// server is doing, in one write:
//   item 91  the product's version line (wire text)
//   item 92  uptime in milliseconds (8 bytes, little-endian)
//   item 93  the settings version (4 bytes, little-endian; 0 without a settings file)
//   item 97  the size of the main log in bytes (8 bytes; 0 when it cannot be measured)
//   item 94  one per counter, a nested tag stream: item 95 the group (wire text: "connections",
//            "requests", "refusals", "logins"), item 96 the counter's name (wire text), item 98
//            its value (8 bytes, little-endian)
//   item 99  empty: the end of the reply
// Clients skip counters (and any item) they do not know, so new counters need no new version.
// Owned by the server's request queue.
#pragma once

#include <cstdint>

#include "server/request.h"

class StatusRequest : public Request {
 public:
  static constexpr uint8_t kTag = 90;
  static constexpr uint8_t kVersionTag = 91;
  static constexpr uint8_t kUptimeTag = 92;
  static constexpr uint8_t kSettingsVersionTag = 93;
  static constexpr uint8_t kCounterTag = 94;
  static constexpr uint8_t kGroupTag = 95;
  static constexpr uint8_t kNameTag = 96;
  static constexpr uint8_t kLogSizeTag = 97;
  static constexpr uint8_t kValueTag = 98;
  static constexpr uint8_t kEndTag = 99;

  explicit StatusRequest(Client& connection) noexcept : Request(connection) {}

  bool run() override;
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("StatusRequest");
  }
  // Items that arrive meanwhile are ignored.
  bool onItem(NioTag&) override { return true; }
};
