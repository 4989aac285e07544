// SetSettingsRequest: item 40 with the new settings content, then in any order and any number of
// reads items 2 (the version it was prepared against), 41 (the SHA-256 of the text it was
// prepared against), 42 (empty: store it even when its masks would refuse this connection's
// address), 26, 27 and 62 (who sends it), and the empty item 9, which applies the change and
// answers item 2 with the new version. Owned by the server's request queue.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "server/request.h"
#include "server/settings_exchange.h"

class SetSettingsRequest : public Request {
 public:
  static constexpr uint8_t kTag = 40;
  static constexpr uint8_t kVersionTag = 2;
  static constexpr uint8_t kEndTag = 9;
  static constexpr uint8_t kOsUserTag = 26;
  static constexpr uint8_t kComputerTag = 27;
  static constexpr uint8_t kClientVersionTag = 62;
  static constexpr uint8_t kDigestTag = 41;
  static constexpr uint8_t kAllowLockoutTag = 42;

  // Reads the whole value of item 40 as the new content.
  SetSettingsRequest(Client& connection, NioTag& item);

  // Waits for item 9.
  bool run() override { return true; }
  StringBuilder& appendName(StringBuilder& out) const override {
    return out.Append("SetSettingsRequest");
  }
  bool onItem(NioTag& item) override;

 private:
  void apply();

  CountedString text;  // the new content, raw bytes
  CountedString osUser;
  CountedString computer;
  CountedString clientVersion;
  uint32_t version = 0;       // the version the change was prepared against
  SettingsDigest digest{};    // the digest of the text it was prepared against (item 41)
  bool haveDigest = false;    // item 41 came
  bool allowLockout = false;  // item 42 came
};
