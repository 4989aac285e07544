#include "server/login_guard.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kShownNameBytes = 64;

}  // namespace

uint32_t LoginGuard::delayFor(uint32_t attempts) const {
  if (attempts < limits.freeFailures) return 0;
  uint64_t delay = limits.delayMs;
  for (uint32_t n = attempts - limits.freeFailures; n > 0 && delay < limits.maxDelayMs; --n)
    delay *= 2;
  return static_cast<uint32_t>(delay < limits.maxDelayMs ? delay : limits.maxDelayMs);
}

uint64_t LoginGuard::answerDue(const char* host, uint64_t nowMs) {
  uint64_t forget = static_cast<uint64_t>(limits.forgetSeconds) * 1000;
  auto forgotten = [&](const Entry& e) { return e.lastSeen + forget <= nowMs; };
  bool created;
  Entry& entry = entries.touch(host, limits.maxAddresses, forgotten, &created);
  if (!created && forgotten(entry)) {
    entry.attempts = 0;
    entry.nextAnswer = 0;
  }
  entry.lastSeen = nowMs;
  // Answers of one address leave one after the other, each its delay after the one before, so
  // that many connections from one address guess no faster than one.
  uint64_t due = (entry.nextAnswer > nowMs ? entry.nextAnswer : nowMs) + delayFor(entry.attempts);
  if (entry.attempts < 0xFFFFFFFFu) ++entry.attempts;
  entry.nextAnswer = due;
  return due;
}

void LoginGuard::succeeded(const char* host) {
  if (Entry* entry = entries.find(host)) entry->attempts = 0;
}

LoginGuard::Verdict LoginGuard::judge(const AdminAccount& account, PlainAdmin plainAdmin,
                                      const Origin& origin, const CountedString& name,
                                      const uint8_t proof[AdminAccount::kHashSize],
                                      const uint8_t salt[AdminAccount::kSaltSize],
                                      const uint8_t nonce[AdminAccount::kNonceSize]) {
  bool loopback = isLoopback(origin.host);
  if (!AdminAccess::allows(plainAdmin, origin.overTls, loopback)) return kPlainNotAllowed;
  if (!account.checkLogin(name, proof, salt, nonce)) return kRefused;
  if (account.name.Empty() && !loopback) return kRemoteWithoutAccount;
  return kAccepted;
}

bool LoginGuard::isLoopback(const char* host) {
  unsigned char bytes[16];
  if (uv_inet_pton(AF_INET, host, bytes) == 0) return bytes[0] == 127;
  if (uv_inet_pton(AF_INET6, host, bytes) != 0) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

void LoginGuard::init(uv_loop_t* loop, void (*wake)(void* data), void* data) {
  if (timerReady) return;
  if (uv_timer_init(loop, &timer) != 0) return;
  timer.data = this;
  uv_unref(reinterpret_cast<uv_handle_t*>(&timer));  // waiting answers do not keep a stop waiting
  wakeCall = wake;
  wakeData = data;
  timerReady = true;
}

void LoginGuard::wakeAt(uint64_t dueMs) {
  if (!timerReady || uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer))) return;
  bool active = uv_is_active(reinterpret_cast<uv_handle_t*>(&timer)) != 0;
  if (active && timerDue <= dueMs) return;
  uint64_t now = uv_now(timer.loop);
  timerDue = dueMs;
  uv_timer_start(&timer, onTimer, dueMs > now ? dueMs - now : 0, 0);
}

void LoginGuard::onTimer(uv_timer_t* timer) {
  LoginGuard* guard = static_cast<LoginGuard*>(timer->data);
  if (guard->wakeCall != nullptr) guard->wakeCall(guard->wakeData);
}

void LoginGuard::appendUser(StringBuilder& text, const CountedString& name) {
  text.Append("user \"");
  int32_t shown = name.Length() < kShownNameBytes ? name.Length() : kShownNameBytes;
  for (int32_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(name.CStr()[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\')
      text.AppendFormat("\\x%02X", c);
    else
      text.Append(static_cast<char>(c));
  }
  if (shown < name.Length()) text.Append("...");
  text.Append('"');
}

std::string LoginGuard::hostOf(const char* address) {
  const char* colon = std::strrchr(address, ':');
  return colon ? std::string(address, static_cast<size_t>(colon - address)) : std::string(address);
}

void LoginGuard::appendFrom(StringBuilder& text, const char* address) {
  const char* colon = std::strrchr(address, ':');
  text.Append(" from ");
  if (colon == nullptr) {
    text.Append(address).Append(" port 0");
    return;
  }
  text.Append(address, static_cast<int32_t>(colon - address)).Append(" port ").Append(colon + 1);
}
