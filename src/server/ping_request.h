// PingRequest: item 6. The next item of the connection, whatever it is, is answered with the
// empty item 103 and ends the ping. The ping waits for that item across any number of reads (where
// the stream is split is the network's choice, not the client's); a ping with nothing after it
// gets no reply and the connection stays open.
#pragma once

#include "server/request.h"

class PingRequest : public Request {
 public:
  static constexpr uint8_t kTag = 6;
  static constexpr uint8_t kReplyTag = 103;

  explicit PingRequest(Client& connection) noexcept : Request(connection) {}

  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("PingRequest");
  }
  bool onItem(NioTag& item) override;
  bool runsAtCheckPass() const override { return false; }
};
