#include "server/login_request.h"

#include <cstring>

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "server/client.h"
#include "server/server.h"

namespace {

const uint8_t kSessionConstant[16] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

}  // namespace

LoginRequest::LoginRequest(Client& client, NioTag& item) : Request(client) {
  client.setLoggedIn(false);
  item.ReadString(name);
  const AdminAccount& account = client.server()->account();
  if (!account.name.Empty())
    std::memcpy(salt, account.salt, sizeof salt);
  else
    randomHex16(salt);
  randomHex16(nonce);
  sendChallenge();
}

void LoginRequest::sendChallenge() {
  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteInt32(131, 21);
    writer.WriteBytes(22, salt, sizeof salt);
    writer.WriteBytes(24, nonce, sizeof nonce);
    writer.WriteBytes(83, kSessionConstant, sizeof kSessionConstant);
    writer.WriteInt32(131, 15);
    writer.WriteBytes(133, "r", 1);
    writer.WriteBytes(9, nullptr, 0);
  }
  client->send(reply);
}

bool LoginRequest::onItem(NioTag& item) {
  switch (item.tag) {
    case kNameTag:  // the name again; it replaces the claimed one
      item.ReadString(name);
      break;
    case kIntegerTag: {  // must be 4 bytes; nothing else depends on it
      uint8_t value[4];
      item.ReadValue(value, sizeof value);
      break;
    }
    case kProofTag:
      item.ReadValue(proof, sizeof proof);
      state = ProofReceived;
      break;
    default:
      break;
  }
  return true;
}

bool LoginRequest::run() {
  if (state != ProofReceived) return state == AwaitingProof;
  bool success = client->server()->checkLogin(name, proof, salt, nonce);
  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    if (success)
      writer.WriteBytes(kSuccessTag, nullptr, 0);
    else
      writer.WriteAnsiString(kFailureTag, "Неверное имя пользователя или неправильный пароль");
  }
  state = Answered;
  client->send(reply);
  client->setLoggedIn(success);
  if (!success) ++client->server()->stats().failedLogins;
  return false;
}
