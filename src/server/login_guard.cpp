#include "server/login_guard.h"

#include <cstdlib>
#include <cstring>

#include "server/source_key.h"

namespace {

constexpr int32_t kShownNameBytes = 64;
constexpr uint64_t kWindowMs = 1000;     // the server-wide count is kept per second
constexpr size_t kTrustedSources = 256;  // sources that logged in, remembered at most

}  // namespace

uint32_t LoginGuard::delayFor(uint32_t attempts) const {
  if (attempts < limits.freeFailures) return 0;
  uint64_t delay = limits.delayMs;
  for (uint32_t n = attempts - limits.freeFailures; n > 0 && delay < limits.maxDelayMs; --n)
    delay *= 2;
  return static_cast<uint32_t>(delay < limits.maxDelayMs ? delay : limits.maxDelayMs);
}

bool LoginGuard::isMachineItself(const char* host) {
  return std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "::1") == 0 ||
         std::strcmp(host, "::ffff:127.0.0.1") == 0;
}

std::string LoginGuard::guardKeyOf(const char* host) {
  // The machine itself is a source of its own: other loopback addresses a local program may use
  // do not slow the administrator at the console.
  return isMachineItself(host) ? std::string(host) : SourceKeyOf(host);
}

void LoginGuard::rollWindow(uint64_t nowMs) {
  if (nowMs < windowStart + kWindowMs) return;
  // The window that ended, or none when a whole window went by without an attempt.
  uint32_t ended = nowMs < windowStart + 2 * kWindowMs ? windowAttempts : 0;
  // The spacing lasts until a window ends well below the budget, so that the rate it lets
  // through does not switch it off.
  if (pressure && static_cast<uint64_t>(ended) * 2 < limits.failuresPerSecond) pressure = false;
  windowStart = nowMs;
  windowAttempts = 0;
}

void LoginGuard::countSource(Entry& entry) {
  if (entry.interval == intervalId) return;
  entry.interval = intervalId;
  ++intervalSources;
}

bool LoginGuard::admit(const char* host, uint64_t nowMs, uint64_t* due) {
  rollWindow(nowMs);
  if (intervalStart == 0) intervalStart = nowMs;
  std::string key = guardKeyOf(host);
  uint64_t forget = static_cast<uint64_t>(limits.forgetSeconds) * 1000;
  auto forgotten = [&](const Entry& e) { return e.lastSeen + forget <= nowMs; };
  bool created, displaced;
  Entry& entry = entries.touch(key, limits.maxAddresses, forgotten, &created, &displaced);
  if (!created && forgotten(entry)) {
    entry.attempts = 0;
    entry.nextAnswer = 0;
  }
  bool exempt = trusted.find(key) != nullptr || isMachineItself(host);
  // A source that took the place of one not yet forgotten may be the same guesser under a new
  // address: it starts where the delays start (unless it has logged in before).
  if (created && displaced && !exempt) entry.attempts = limits.freeFailures;
  entry.lastSeen = nowMs;
  while (!entry.waiting.empty() && entry.waiting.front() <= nowMs)
    entry.waiting.erase(entry.waiting.begin());
  countSource(entry);
  if (pressure) pressureInInterval = true;

  // Answers of one source leave one after the other, each its delay after the one before, so
  // that many connections from one source guess no faster than one.
  uint64_t at = (entry.nextAnswer > nowMs ? entry.nextAnswer : nowMs) + delayFor(entry.attempts);
  uint64_t slot = 0;
  bool spaced = pressure && !exempt && limits.failuresPerSecond != 0;
  if (spaced) {
    uint64_t spacing = 1000 / limits.failuresPerSecond;
    slot = (nextSlot > nowMs ? nextSlot : nowMs) + (spacing != 0 ? spacing : 1);
    if (slot > at) at = slot;
  }
  if (entry.waiting.size() >= limits.queuePerSource || at > nowMs + limits.maxDelayMs) {
    ++intervalRefused;
    return false;
  }
  if (spaced) nextSlot = slot;
  entry.nextAnswer = at;
  if (at > nowMs) entry.waiting.push_back(at);
  if (entry.attempts < 0xFFFFFFFFu) ++entry.attempts;
  ++intervalAttempts;
  if (!exempt && ++windowAttempts >= limits.failuresPerSecond && limits.failuresPerSecond != 0) {
    pressure = true;
    pressureInInterval = true;
  }
  *due = at;
  return true;
}

void LoginGuard::succeeded(const char* host) {
  std::string key = guardKeyOf(host);
  if (Entry* entry = entries.find(key)) entry->attempts = 0;
  // Counted as an attempt when it came, and it did not fail.
  bool exempt = trusted.find(key) != nullptr || isMachineItself(host);
  if (!exempt && windowAttempts > 0) --windowAttempts;
  bool created;
  trusted.touch(
      key, kTrustedSources, [](bool) { return false; }, &created);
}

std::string LoginGuard::summaryLine(uint64_t nowMs) {
  rollWindow(nowMs);
  if (!pressureInInterval) {
    // Nothing to sum up: the interval moves on, so that a line says what the last seconds saw.
    if (nowMs >= intervalStart + kSummaryMs) startInterval(nowMs);
    return std::string();
  }
  if (summarised && nowMs < lastSummary + kSummaryMs) return std::string();
  uint64_t seconds = (nowMs - intervalStart + 999) / 1000;
  StringBuilder line;
  line.Append("Login failures over ").AppendUInt(limits.failuresPerSecond);
  line.Append(" per second from ").AppendUInt(intervalSources);
  line.Append(" sources: answers delayed; in the last ").AppendUInt(seconds != 0 ? seconds : 1);
  line.Append(" s ").AppendUInt(intervalAttempts).Append(" attempts answered or waiting, ");
  line.AppendUInt(intervalRefused).Append(" refused at once");
  lastSummary = nowMs;
  summarised = true;
  startInterval(nowMs);
  return line.CStr();
}

void LoginGuard::startInterval(uint64_t nowMs) {
  intervalStart = nowMs;
  ++intervalId;
  intervalAttempts = 0;
  intervalRefused = 0;
  intervalSources = 0;
  pressureInInterval = pressure;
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
