// PingRequest: item 6. The next item of the connection, whatever it is, is answered with the
// empty item 103 and ends the ping; a ping whose next item has not arrived by the next check pass
// ends without a reply.
#pragma once

#include "server/request.h"

class PingRequest : public Request {
 public:
  static constexpr uint8_t kTag = 6;
  static constexpr uint8_t kReplyTag = 103;

  explicit PingRequest(Client& client) noexcept : Request(client) {}

  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("PingRequest");
  }
  bool onItem(NioTag& item) override;
};
