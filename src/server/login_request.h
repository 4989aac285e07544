// LoginRequest: item 64 with the user name. The challenge (salt and nonce) is sent at once; the
// client's item 21 carries the proof, which the next check pass checks and answers (item 10 on
// success, item 11 with the failure text otherwise). The answer waits as long as the server's
// login guard holds answers to the peer's address back. Owned by the server's request queue.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "server/admin_account.h"
#include "server/request.h"

class LoginRequest : public Request {
 public:
  enum State : int32_t { AwaitingProof = 0, ProofReceived = 1, Answered = 2 };

  static constexpr uint8_t kTag = 64;
  static constexpr uint8_t kNameTag = 20;
  static constexpr uint8_t kProofTag = 21;
  static constexpr uint8_t kIntegerTag = 78;
  static constexpr uint8_t kSuccessTag = 10;
  static constexpr uint8_t kFailureTag = 11;

  // Clears the connection's login, reads the name and sends the challenge.
  LoginRequest(Client& connection, NioTag& item);

  bool run() override;
  StringBuilder& appendName(StringBuilder& text) const override {
    return text.Append("LoginRequest");
  }
  bool onItem(NioTag& item) override;
  bool answersAtNextPass() const override { return state == ProofReceived; }
  bool awaitsLoginProof() const override { return state == AwaitingProof; }

 private:
  void sendChallenge();
  // Answers the proof: the reply, the log line, and the connection's close after too many
  // failures. An attempt refused at once is answered as a failure, unjudged, and closes.
  void answer(bool refusedAtOnce);

  State state = AwaitingProof;
  bool scheduled = false;  // the answer's due time is set
  uint64_t due = 0;        // loop time at which the answer may leave
  CountedString name;      // the claimed user name, UTF-8
  uint8_t proof[AdminAccount::kHashSize] = {};
  uint8_t salt[AdminAccount::kSaltSize] = {};    // as sent in the challenge
  uint8_t nonce[AdminAccount::kNonceSize] = {};  // as sent in the challenge
};
