// SetLoginRequest: item 65, then items 20 (name), 21 (account hash), 22 (salt) and the empty item
// 9, which may arrive over any number of reads. Item 9 stores them in the server's account, saves
// the users file and answers 09 00. Only its items or its connection end it.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "server/admin_account.h"
#include "server/request.h"

class SetLoginRequest : public Request {
 public:
  static constexpr uint8_t kTag = 65;
  static constexpr uint8_t kNameTag = 20;
  static constexpr uint8_t kHashTag = 21;
  static constexpr uint8_t kSaltTag = 22;
  static constexpr uint8_t kEndTag = 9;

  explicit SetLoginRequest(Client& connection) noexcept : Request(connection) {}

  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("SetLoginRequest");
  }
  bool onItem(NioTag& item) override;
  bool runsAtCheckPass() const override { return false; }

 private:
  void store();

  CountedString name;  // the bytes as received
  uint8_t hash[AdminAccount::kHashSize] = {};
  uint8_t salt[AdminAccount::kSaltSize] = {};
};
