/*
 * Runs one login as a challenge and response. The constructor sends a salt and a nonce, onItem
 * stores the proof and moves the state on, and run asks the server's login guard for a due time,
 * then answers once the loop time has reached it. The reply, the connection's login flag, the log
 * line and the failure count are all settled in answer, after which the request ends. The salt and
 * nonce must stay as they were sent until then, because the proof is judged against them.
 */
#include "server/login_request.h"

#include <cstring>
#include <string>

#include "base/memory_buffer.h"
#include "base/string_builder.h"
#include "base/tagged_writer.h"
#include "diag/assert_failed.h"
#include "diag/system_log.h"
#include "server/client.h"
#include "server/login_guard.h"
#include "server/refusal_log.h"
#include "server/server.h"

namespace {

const uint8_t kSessionConstant[16] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

}  // namespace

LoginRequest::LoginRequest(Client& connection, NioTag& item) : Request(connection) {
  // Done before the name is read, so a repeated login that fails or is abandoned does not leave
  // the earlier one in force.
  connection.setLoggedIn(false);
  item.ReadString(name);
  Server& server = *connection.server();
  const AdminAccount& account = server.account();
  // Where plain_admin allows no login, the challenge does not show the account's salt either.
  std::string host = LoginGuard::hostOf(connection.addressText());
  bool allowed = AdminAccess::allows(server.settings().plainAdmin, connection.overTls(),
                                     LoginGuard::isLoopback(host.c_str()));
  // In the other cases a random salt of the same length takes the same place, so the layout of the
  // challenge does not change.
  if (!account.name.Empty() && allowed)
    std::memcpy(salt, account.salt, sizeof salt);
  else
    randomHex16(salt);
  randomHex16(nonce);
  sendChallenge();
}

void LoginRequest::sendChallenge() {
  MemoryBuffer reply;
  {
    // The block destroys the writer before the buffer is sent, so it cannot touch the reply
    // afterwards.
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
      // From here on answersAtNextPass is true and run gets past its first test.
      state = ProofReceived;
      break;
    default:
      break;
  }
  return true;
}

bool LoginRequest::run() {
  if (state != ProofReceived) return state == AwaitingProof;
  Server& server = *client->server();
  LoginGuard& guard = server.loginGuard();
  uint64_t now = uv_now(server.loop());
  // The guard's admit is asked once per request; later passes only compare the loop time with the
  // stored due time.
  if (!scheduled) {
    scheduled = true;
    bool admitted = guard.admit(LoginGuard::hostOf(client->addressText()).c_str(), now, &due);
    std::string summary = guard.summaryLine(now);
    if (!summary.empty()) SystemWriteLog(Warn, summary.c_str());
    if (!admitted) {
      answer(true);
      return false;
    }
  }
  // With due at 5000 and now at 4200 the request stays queued; a pass at 5000 or later answers it.
  if (now < due) {  // held back: the guard's timer brings the next check pass
    guard.wakeAt(due);
    return true;
  }
  answer(false);
  return false;
}

void LoginRequest::answer(bool refusedAtOnce) {
  LARCH_ASSERT(state == ProofReceived);  // one answer, to a proof received
  Server& server = *client->server();
  const char* address = client->addressText();
  std::string host = LoginGuard::hostOf(address);
  const LoginGuard::Origin origin{host.c_str(), client->overTls()};
  LoginGuard::Verdict verdict =
      refusedAtOnce ? LoginGuard::kRefused
                    : LoginGuard::judge(server.account(), server.settings().plainAdmin, origin,
                                        name, proof, salt, nonce);
  bool success = verdict == LoginGuard::kAccepted;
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

  StringBuilder line;
  line.Append(success ? "Login succeeded for " : "Login failed for ");
  LoginGuard::appendUser(line, name);
  LoginGuard::appendFrom(line, address);
  if (success) {
    client->setUserName(name);
    server.loginGuard().succeeded(host.c_str());
    SystemWriteLog(Info, line.CStr());
    return;
  }
  if (verdict == LoginGuard::kRemoteWithoutAccount)
    line.Append("; no account is set, the empty password is accepted only from this computer");
  if (verdict == LoginGuard::kPlainNotAllowed)
    line.Append("; ").Append(AdminAccess::refusalReason(server.settings().plainAdmin));
  // Counted before the log limit is asked, so a failure whose line is suppressed still counts.
  ++server.stats().failedLogins;
  uint32_t failures = client->countFailedLogin();
  uint32_t allowed = server.loginGuard().currentLimits().maxFailures;
  // With a limit of 3, a count of 2 leaves the connection open and 3 closes it; with a limit of 0
  // only an attempt refused at once closes it.
  bool closing = refusedAtOnce || (allowed != 0 && failures >= allowed);
  if (refusedAtOnce)
    line.Append("; too many logins waiting from this source, connection closed");
  else if (closing)
    line.Append("; connection closed after ").AppendUInt(failures).Append(" failures");
  // Failed logins are lines a peer causes: limited per source and server-wide like refusals.
  uint64_t suppressed = 0;
  if (server.refusals().allow(address, PeerLine::FailedLogin, uv_now(server.loop()), &suppressed)) {
    RefusalLog::appendSuppressed(line, suppressed);
    SystemWriteLog(Warn, line.CStr());
  }
  if (closing) client->close();  // the failure reply still goes out first
}
