#include "server/server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/console_printer.h"
#include "base/file.h"
#include "base/ini_reader.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/resource_limits.h"
#include "platform/system_error.h"
#include "platform/tcp_socket.h"
#include "server/client.h"
#include "server/request.h"
#include "server/server_files.h"
#include "server/settings_exchange.h"
#include "server/settings_lockout.h"
#include "server/uv_check.h"

namespace {

void CloseHandle(uv_handle_t* handle) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

template <typename Handle>
uv_handle_t* AsHandle(Handle* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

template <typename Handle>
uv_stream_t* AsStream(Handle* handle) {
  return reinterpret_cast<uv_stream_t*>(handle);
}

// Changed lines named in the line a reload logs; the rest are counted (a replacement of a whole
// large file must not write a log line of megabytes).
constexpr size_t kListedChanges = 100;

std::string_view View(const CountedString& text) {
  return std::string_view(text.CStr(), static_cast<size_t>(text.Length()));
}

void LogCallbackFailure(const std::exception& e) noexcept {
  try {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
  } catch (...) {
    // nothing more can be done; libuv must not see the exception
  }
}

}  // namespace

Server::Server(int32_t serviceMode) : mode(serviceMode) {
  char path[platform::kMaxPath];
  if (!platform::GetProgramPath(path, sizeof path)) throw LastError("GetModuleFileNameW");
  init(path);
}

Server::Server(int32_t serviceMode, const char* programPath) : mode(serviceMode) {
  init(programPath);
}

void Server::zeroHandles() {
  std::memset(&eventLoop, 0, sizeof eventLoop);
  std::memset(&listener, 0, sizeof listener);
  std::memset(&tlsListener, 0, sizeof tlsListener);
  std::memset(&console, 0, sizeof console);
  std::memset(&requestCheck, 0, sizeof requestCheck);
  std::memset(&logFlush, 0, sizeof logFlush);
  std::memset(&stopAsync, 0, sizeof stopAsync);
  std::memset(stopSignals, 0, sizeof stopSignals);
  std::memset(&reloadSignal, 0, sizeof reloadSignal);
  std::memset(&deadlineTimer, 0, sizeof deadlineTimer);
  std::memset(&waitingIdle, 0, sizeof waitingIdle);
}

void Server::init(const char* programPath) {
  startTimeNs = uv_hrtime();
  zeroHandles();

  base = baseOfProgramPath(programPath);
  ServerFiles files = ServerFiles::current();
  if (files.settings.Empty()) {
    StringBuilder settings;
    settings.Append(base).Append(".ini");
    settingsFile = settings.ToString();
  } else {
    settingsFile = files.settings;
  }
  historyDir = files.history;
  if (files.account.Empty()) {
    StringBuilder users;
    users.Append(base).Append(".sec");
    adminAccount.load(users.ToString());
  } else {
    adminAccount.load(files.account);
  }

  // Last, so that a failure above leaves no loop behind.
  uvCheck(uv_loop_init(&eventLoop), "Init event loop", false);
  eventLoop.data = this;
  state |= LoopReady;
}

Server::~Server() {
  try {
    finish();  // nothing left to do after a normal run; closes what a failed run() left open
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
  while (!clientList.empty()) {
    Client* client = static_cast<Client*>(clientList.first());
    clientList.unlink(client);
    delete client;
  }
  while (!requestQueue.empty()) {
    ListItem* request = requestQueue.first();
    requestQueue.unlink(request);
    delete request;
  }
}

CountedString Server::baseOfProgramPath(const char* path) {
  size_t length = std::strlen(path);
  if (length >= 4 && std::memcmp(path + length - 4, ".exe", 4) == 0) length -= 4;
  return CountedString(path, static_cast<int32_t>(length));
}

uint64_t Server::uptimeMs() const noexcept {
  return (uv_hrtime() - startTimeNs) / 1000000u;
}

uint64_t Server::loggedInCount() const noexcept {
  uint64_t count = 0;
  for (ListItem* item = clientList.first(); item != nullptr; item = item->next) {
    const Client* client = static_cast<const Client*>(item);
    if (client->loggedIn() && !client->closing()) ++count;
  }
  return count;
}

// ---- settings ----

CountedString Server::defaultSettingsPath() {
  CountedString placed = ServerFiles::current().settings;  // "--config FILE"
  if (!placed.Empty()) return placed;
  char path[platform::kMaxPath];
  if (!platform::GetProgramPath(path, sizeof path)) throw LastError("GetModuleFileNameW");
  StringBuilder settings;
  settings.Append(baseOfProgramPath(path)).Append(".ini");
  return settings.ToString();
}

CountedString Server::defaultAccountPath() {
  CountedString placed = ServerFiles::current().account;  // "--account FILE"
  if (!placed.Empty()) return placed;
  char path[platform::kMaxPath];
  if (!platform::GetProgramPath(path, sizeof path)) throw LastError("GetModuleFileNameW");
  StringBuilder account;
  account.Append(baseOfProgramPath(path)).Append(".sec");
  return account.ToString();
}

bool Server::readSettingsFile(CountedString& text) const {
  if (!platform::PathExists(settingsFile.CStr())) return false;
  text = File::ReadAll(settingsFile.CStr());
  return true;
}

void Server::logFindings(const SettingsFindings& findings) const {
  for (const SettingsFinding& finding : findings) {
    StringBuilder line;
    line.Append("Settings file \"").Append(settingsFile).Append("\" ").Append(finding.describe());
    SystemWriteLog(Warn, line.CStr());
  }
}

void Server::loadSettings() {
  CountedString text;  // no file: the defaults
  readSettingsFile(text);
  SettingsFindings findings;
  ServerSettings next = ServerSettings::parse(text, &findings);
  logFindings(findings);
  applySettings(std::move(next));
}

void Server::applySettings(ServerSettings next) {
  current = std::move(next);
  guard.setLimits(current.login);
  refusalLog.setLimits(current.refusalLog);
  connectionLimits.settings = current.limits;
  unsentBudget.setLimits(current.unsent);
  unsentBudget.enforce(clientList, counters);  // a smaller budget applies at once
  startDeadlineTimer();                        // the deadlines may have changed
}

void Server::reloadSettings(const char* why) {
  std::vector<CountedString> before = current.commonLines;
  loadSettings();  // raises before anything changes when the file cannot be read
  logSettingsChanges(before, why);
}

void Server::reload() {
  adminAccount.reload();  // "larchd --set-login" writes the account while the server runs
  CountedString text;
  bool found = false;
  try {
    found = readSettingsFile(text);
  } catch (const std::exception& e) {
    StringBuilder line;
    line.Append("Settings not reloaded, the current settings stay: ").Append(e.what());
    SystemWriteLog(Warn, line.CStr());
    return;
  }
  if (!found) {
    StringBuilder line;
    line.Append("Settings not reloaded: no settings file \"").Append(settingsFile);
    line.Append("\"; the current settings stay");
    SystemWriteLog(Warn, line.CStr());
    return;
  }
  SettingsFindings findings;
  ServerSettings next = ServerSettings::parse(text, &findings);
  logFindings(findings);
  if (ServerSettings::hasErrors(findings)) {
    SystemWriteLog(Warn, "Settings not reloaded: the file has errors; the current settings stay");
    return;
  }
  std::vector<CountedString> before = current.commonLines;
  applySettings(std::move(next));
  logSettingsChanges(before, "on SIGHUP");
}

void Server::logSettingsChanges(const std::vector<CountedString>& before, const char* why) {
  // The lines of "common" that went and came, each as often as it differs; in one pass over each
  // side, so that a long file costs linear time.
  std::unordered_map<std::string_view, size_t> unmatchedBefore, unmatchedAfter;
  for (const CountedString& line : before) ++unmatchedBefore[View(line)];
  for (const CountedString& line : current.commonLines) ++unmatchedAfter[View(line)];
  StringBuilder text;
  text.Append("Settings reloaded ").Append(why);
  size_t changes = 0;
  // A line of the old text is kept when the new one has it too (its first occurrences match).
  for (const CountedString& line : before) {
    size_t& left = unmatchedAfter[View(line)];
    if (left > 0) {
      --left;
      continue;
    }
    if (++changes <= kListedChanges) text.Append("; removed \"").Append(line).Append('"');
  }
  for (const CountedString& line : current.commonLines) {
    size_t& left = unmatchedBefore[View(line)];
    if (left > 0) {
      --left;
      continue;
    }
    if (++changes <= kListedChanges) text.Append("; added \"").Append(line).Append('"');
  }
  if (changes == 0) text.Append(": nothing changed");
  if (changes > kListedChanges)
    text.Append("; and ").AppendUInt(changes - kListedChanges).Append(" more changed lines");
  if (listeningPort != 0 && current.clientPort != listeningPort) {
    text.Append("; the port ").AppendUInt(current.clientPort);
    text.Append(" takes effect at the next start, until then the server listens on ");
    text.AppendUInt(listeningPort);
  }
  if (listeningPort != 0 && current.tls.port != tlsListeningPort)
    text.Append("; the TLS port takes effect at the next start");
  SystemWriteLog(Info, text.CStr());
}

// ---- account and settings exchange ----

bool Server::checkLogin(const CountedString& name, const uint8_t proof[AdminAccount::kHashSize],
                        const uint8_t salt[AdminAccount::kSaltSize],
                        const uint8_t nonce[AdminAccount::kNonceSize]) const {
  return adminAccount.checkLogin(name, proof, salt, nonce);
}

void Server::getSettings(CountedString& text, uint32_t& version) {
  ::readSettingsFile(settingsFile, text, version);
}

void Server::setSettings(const CountedString& text, uint32_t& version, const ChangeOrigin& origin,
                         std::span<const SettingsDigest> expected,
                         const sockaddr_storage* keepPeer) {
  // A text whose "common" part cannot be read to its end, or whose address patterns do not parse,
  // would serve other addresses than it says: refused, the old file stays.
  SettingsFindings findings;
  ServerSettings next = ServerSettings::parse(text, &findings);
  for (const SettingsFinding& finding : findings) {
    if (!finding.error) continue;
    StringBuilder message;
    message.Append("Settings refused, ").Append(finding.describe());
    throw Exception(message.CStr());
  }
  if (keepPeer != nullptr) refuseSelfLockout(text, *keepPeer);
  replaceSettingsFile(settingsFile, text, version, origin, historyDir, expected, current.history);
  // The file now holds the text read above: its settings are put in use without reading it again.
  logFindings(findings);
  std::vector<CountedString> before = current.commonLines;
  applySettings(std::move(next));
  logSettingsChanges(before, "after a settings change");
}

// ---- run and stop ----

void Server::run() {
  // A peer that resets its connection while a reply is being written must cost an error on that
  // write, not the process.
  platform::IgnoreBrokenPipes();
  // What a change interrupted by a crash left behind, before the settings are read.
  recoverInterruptedChanges(settingsFile, adminAccount.path, historyDir);
  loadSettings();
  setupStopHandles();
  guard.init(&eventLoop, onLoginWake, this);
  setupLimits();
  listen();
  listenTls();
  if (mode == 0) openConsole();
  if (listeningHook) listeningHook();
  StringBuilder line;
  line.Append("Server started on ").AppendUInt(current.clientPort).Append(" port");
  SystemWriteLog(Info, line.CStr());
  if (adminAccount.name.Empty())
    SystemWriteLog(Warn,
                   "No administrator account is set: until one is, the empty password is accepted "
                   "only from this computer. Set one with \"larch-client set-login NAME\" (or "
                   "\"larchd --set-login NAME\")");
  if (const char* warning = AdminAccess::startWarning(current.plainAdmin, tlsListeningPort != 0))
    SystemWriteLog(Warn, warning);
  started();
  int remaining;
  {
    // The lines logged in one pass of the loop leave in one write when the pass ends.
    LogLineHold hold;
    remaining = uv_run(&eventLoop, UV_RUN_DEFAULT);
  }
  if (remaining != 0)
    SystemWriteLog(Warn, "Server forced stopped");
  else
    SystemWriteLog(Info, "Server stopped");
}

void Server::setupStopHandles() {
  for (size_t i = 0; i < std::size(platform::kStopSignals); ++i) {
    uvCheck(uv_signal_init(&eventLoop, &stopSignals[i]), "Init stop signal", false);
    stopSignals[i].data = this;
    uvCheck(uv_signal_start(&stopSignals[i], onStopSignal, platform::kStopSignals[i]),
            "Init stop signal", false);
    uv_unref(AsHandle(&stopSignals[i]));
  }
  if (platform::kReloadSignal != 0) {
    uvCheck(uv_signal_init(&eventLoop, &reloadSignal), "Init reload signal", false);
    reloadSignal.data = this;
    uvCheck(uv_signal_start(&reloadSignal, onReloadSignal, platform::kReloadSignal),
            "Init reload signal", false);
    uv_unref(AsHandle(&reloadSignal));
  }

  uvCheck(uv_async_init(&eventLoop, &stopAsync, onStopAsync), "Init stop signal", false);
  stopAsync.data = this;
  uv_unref(AsHandle(&stopAsync));
  {
    std::lock_guard<std::mutex> lock(stopLock);
    asyncReady = true;
  }
  // A stop() that came before the handle existed is carried out as soon as the loop runs.
  if (stopAsked.load()) uv_async_send(&stopAsync);

  uvCheck(uv_check_init(&eventLoop, &requestCheck), "Init request check", false);
  requestCheck.data = this;
  uv_unref(AsHandle(&requestCheck));

  uvCheck(uv_prepare_init(&eventLoop, &logFlush), "Init log flush", false);
  logFlush.data = this;
  uvCheck(uv_prepare_start(&logFlush, onLogFlush), "Init log flush", false);
  uv_unref(AsHandle(&logFlush));
}

void Server::setupLimits() {
  // As many connections as the system lets the process have; one address may then hold at most
  // half of them, so that another host is still served.
  uint64_t soft = 0, hard = 0;
  if (platform::GetFileLimit(0, &soft, &hard)) {
    if (hard > soft && platform::SetFileLimit(0, hard)) soft = hard;
    connectionLimits.setDescriptorLimit(soft);
    const LimitSettings& set = connectionLimits.settings;
    uint32_t perSource = connectionLimits.connectionCap();
    uint32_t notLoggedIn = connectionLimits.serverPreLoginCap();
    bool sourceBound =
        set.maxConnectionsPerAddress == 0 || perSource < set.maxConnectionsPerAddress;
    bool serverBound = set.maxPreLoginConnections == 0 || notLoggedIn < set.maxPreLoginConnections;
    if (sourceBound || serverBound) {
      StringBuilder text;
      text.Append("At most ").AppendUInt(perSource).Append(" connections per source and ");
      text.AppendUInt(notLoggedIn).Append(" not logged in: the process may open ");
      text.AppendFormat("%llu", static_cast<unsigned long long>(soft));
      text.Append(" descriptors");
      SystemWriteLog(Warn, text.CStr());
    }
  }
  uvCheck(uv_timer_init(&eventLoop, &deadlineTimer), "Init deadline timer", false);
  deadlineTimer.data = this;
  uv_unref(AsHandle(&deadlineTimer));
  startDeadlineTimer();
  uvCheck(uv_idle_init(&eventLoop, &waitingIdle), "Init pass handle", false);
  waitingIdle.data = this;
  uv_unref(AsHandle(&waitingIdle));
}

void Server::startDeadlineTimer() {
  if (deadlineTimer.loop == nullptr || uv_is_closing(AsHandle(&deadlineTimer))) return;
  uint64_t interval = connectionLimits.checkInterval();
  uint64_t sendInterval = unsentBudget.checkInterval();
  if (interval == 0 || (sendInterval != 0 && sendInterval < interval)) interval = sendInterval;
  if (interval == 0) {
    uv_timer_stop(&deadlineTimer);
  } else if (!uv_is_active(AsHandle(&deadlineTimer)) ||
             uv_timer_get_repeat(&deadlineTimer) != interval) {
    uv_timer_start(&deadlineTimer, onDeadlineTimer, interval, interval);
  }
}

void Server::onDeadlineTimer(uv_timer_t* handle) {
  try {
    static_cast<Server*>(handle->data)->checkDeadlines();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::checkDeadlines() {
  uint64_t now = uv_now(&eventLoop);
  // The summaries of a flood that has ended come with this tick, not with the next flood.
  for (const std::string& line : {refusalLog.summaryLine(now), guard.summaryLine(now)})
    if (!line.empty()) SystemWriteLog(Warn, line.c_str());
  // Closing a client leaves it in the list until its close callback.
  for (ListItem* item = clientList.first(); item != nullptr; item = item->next) {
    Client* client = static_cast<Client*>(item);
    uint32_t seconds = 0;
    const char* what = client->overdue(now, connectionLimits.settings, &seconds);
    if (what == nullptr) {
      unsentBudget.closeIfStalled(*client, now, counters);
      continue;
    }
    StringBuilder reason;
    reason.Append(what).Append(" within ").AppendUInt(seconds).Append(" s, connection closed");
    client->logRefusal(reason.CStr());  // rate-limited per address like every refusal line
    counters.refuse(ServerStats::RefusedDeadline);
    client->close();
  }
}

void Server::waitForPass(Client& client) {
  waitingClients.push_back(&client);
  if (waitingIdle.loop != nullptr && !uv_is_active(AsHandle(&waitingIdle)) &&
      !uv_is_closing(AsHandle(&waitingIdle)))
    uv_idle_start(&waitingIdle, onWaitingIdle);
}

void Server::stopWaiting(Client& client) {
  for (size_t i = 0; i < waitingClients.size(); ++i) {
    if (waitingClients[i] != &client) continue;
    waitingClients.erase(waitingClients.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (waitingClients.empty() && waitingIdle.loop != nullptr && uv_is_active(AsHandle(&waitingIdle)))
    uv_idle_stop(&waitingIdle);
}

void Server::serveWaiting() {
  // A client that closes meanwhile leaves the list but is destroyed only by its close callback,
  // after this pass.
  std::vector<Client*> pass(waitingClients);
  for (Client* client : pass) {
    if (client->closing()) continue;
    try {
      client->serveItems();
    } catch (const std::exception& e) {
      try {
        client->abort(e);
      } catch (...) {
        client->close();
      }
    }
  }
}

void Server::onWaitingIdle(uv_idle_t* handle) {
  try {
    static_cast<Server*>(handle->data)->serveWaiting();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::connectionClosing(Client& client) {
  connectionLimits.releasePreLogin(client.peerSource, client.preLoginBytes);
  if (client.sourceCounted) {
    connectionLimits.release(client.peerSource, client.state != Client::Requests,
                             client.countedNotLoggedIn);
    client.sourceCounted = client.countedNotLoggedIn = false;
  }
  unsentBudget.release(client.budgetCounted);
  if (client.readingPaused) {
    client.readingPaused = false;
    stopWaiting(client);
  }
}

bool Server::admitByLimits(Client& client, const sockaddr_storage& peer) {
  SourceAddress source = connectionLimits.sourceOf(reinterpret_cast<const sockaddr*>(&peer));
  if (!source.known) return true;          // no IP peer: nothing to count it by
  if (loopbackOnly && !source.loopback) {  // the last descriptors are kept for this computer
    counters.refuse(ServerStats::RefusedDescriptors);
    logDescriptorShortage();
    return false;
  }
  ConnectionLimits::Admission admission = connectionLimits.admit(source);
  if (admission == ConnectionLimits::Admitted) {
    client.peerSource = source;
    client.sourceCounted = client.countedNotLoggedIn = true;
    return true;
  }
  uint64_t suppressed = 0;
  if (connectionLimits.logRefusal(source, admission, uv_now(&eventLoop), &suppressed)) {
    StringBuilder text;
    text.Append("Client [").Append(client.addressText()).Append("] refused: ");
    connectionLimits.describeRefusal(admission, source, text);
    if (suppressed != 0) {
      text.Append("; ");
      text.AppendFormat("%llu", static_cast<unsigned long long>(suppressed));
      text.Append(" more refused since the last such line");
    }
    SystemWriteLog(Warn, text.CStr());
  }
  counters.refuse(ServerStats::RefusedLimit);
  return false;
}

namespace {
// libuv names a socket by a descriptor on Linux and by a handle on Windows.
template <class Socket>
platform::SocketHandle AsSocketHandle(Socket socket) {
  if constexpr (std::is_pointer_v<Socket>)
    return reinterpret_cast<platform::SocketHandle>(socket);
  else
    return static_cast<platform::SocketHandle>(socket);
}
}  // namespace

// Keep-alive on the listener through the platform rather than uv_tcp_keepalive: libuv's Windows
// side sets the idle time with a socket option that older Windows versions (and Wine) refuse.
int32_t Server::enableKeepAlive(uv_tcp_t& handle) {
  uv_os_fd_t socket;
  int code = uv_fileno(AsHandle(&handle), &socket);
  if (code != 0) return code;
  if (platform::SetKeepAlive(AsSocketHandle(socket), kKeepAliveDelay)) return 0;
  return uv_translate_sys_error(static_cast<int>(platform::LastErrorCode()));
}

int32_t Server::bindListener(uv_tcp_t& handle, uint16_t number, uv_connection_cb onNew) {
  sockaddr_in address;
  int code = uv_ip4_addr("0.0.0.0", number, &address);
  if (code == 0) code = uv_tcp_bind(&handle, reinterpret_cast<const sockaddr*>(&address), 0);
  if (code == 0) {
    // Accepted connections inherit these options from the listening socket, so every client
    // socket has them without calls of its own: keep-alive after 30 idle seconds, so that dead
    // peers are found, and no Nagle delay, so that a reply written while an earlier one is still
    // unacknowledged leaves at once (the bytes are the same).
    uvCheck(enableKeepAlive(handle), "Enabling client socket keep-alive", true);
    (void)uv_tcp_nodelay(&handle, 1);
    code = uv_listen(AsStream(&handle), kListenBacklog, onNew);
  }
  return code;
}

void Server::listen() {
  uvCheck(uv_tcp_init(&eventLoop, &listener), "Bind socket", false);
  listener.data = this;
  state |= Listening;
  int code = bindListener(listener, current.clientPort, onConnection);
  if (code != 0) {
    // The libuv failure text, and the port it was about.
    StringBuilder text;
    text.Append(uvErrorText(code, "Bind socket")).Append(" (port ").AppendUInt(current.clientPort);
    text.Append(')');
    throw ListenError(text.CStr(), current.clientPort, uv_strerror(code));
  }
  listeningPort = current.clientPort;
}

void Server::openConsole() {
  int code = uv_tty_init(&eventLoop, &console, 0, 1);
  if (code != 0 && uv_guess_handle(0) == UV_NAMED_PIPE) {
    // Windows: libuv's TTY handle takes only a console; a pipe is read through a pipe handle.
    code = uv_pipe_init(&eventLoop, &consolePipe, 0);
    if (code == 0) {
      code = uv_pipe_open(&consolePipe, 0);
      if (code != 0) CloseHandle(AsHandle(&consolePipe));
    }
  }
  if (code != 0) {  // standard input is no terminal or pipe: no console commands
    uvCheck(code, "Init console input", true);
    return;
  }
  console.data = this;
  code = uv_read_start(AsStream(&console), onConsoleAlloc, onConsoleRead);
  if (code != 0) {
    uvCheck(code, "Init console input", true);
    CloseHandle(AsHandle(&console));
    return;
  }
  state |= ConsoleInput;
  printConsoleHelp();
}

void Server::stop() {
  try {
    FlushSystemLog();  // what the loop has logged so far, in case the stop is the last of it
  } catch (...) {
    // the lines are lost; the stop is not
  }
  stopAsked.store(true);
  std::lock_guard<std::mutex> lock(stopLock);
  if (asyncReady) uv_async_send(&stopAsync);
}

void Server::closeAll() {
  if (state & ConsoleInput) {
    state &= ~ConsoleInput;
    uv_read_stop(AsStream(&console));
    CloseHandle(AsHandle(&console));
  }
  if (state & Listening) {
    state &= ~Listening;
    CloseHandle(AsHandle(&listener));
  }
  if (state & TlsListening) {
    state &= ~TlsListening;
    CloseHandle(AsHandle(&tlsListener));
  }
  std::vector<Client*> open;  // closing changes the list
  for (ListItem* item = clientList.first(); item != nullptr; item = item->next)
    open.push_back(static_cast<Client*>(item));
  for (Client* client : open) client->close();
}

void Server::finish() {
  if (!(state & LoopReady)) return;
  {
    std::lock_guard<std::mutex> lock(stopLock);
    asyncReady = false;  // from now on stop() leaves the handle alone
  }
  closeAll();
  uv_run(&eventLoop, UV_RUN_ONCE);
  uv_walk(&eventLoop, onFinishWalk, this);
  state &= ~LoopReady;
  while (uv_loop_close(&eventLoop) == UV_EBUSY) uv_run(&eventLoop, UV_RUN_ONCE);
}

void Server::onFinishWalk(uv_handle_t* handle, void* data) {
  Server* server = static_cast<Server*>(data);
  if (uv_is_closing(handle)) return;
  if (handle->type == UV_TCP && handle != AsHandle(&server->listener) &&
      handle != AsHandle(&server->tlsListener))
    static_cast<Client*>(handle->data)->close();  // back through removeClient
  else
    uv_close(handle, nullptr);
}

void Server::onLoginWake(void* data) {
  try {
    static_cast<Server*>(data)->runRequests();  // answers whose delay has passed
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::onStopSignal(uv_signal_t* handle, int) {
  try {
    static_cast<Server*>(handle->data)->stopping();
    static_cast<Server*>(handle->data)->closeAll();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::onReloadSignal(uv_signal_t* handle, int) {
  try {
    static_cast<Server*>(handle->data)->reload();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::onStopAsync(uv_async_t* handle) {
  try {
    static_cast<Server*>(handle->data)->stopping();
    static_cast<Server*>(handle->data)->closeAll();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

// ---- connections ----

void Server::onConnection(uv_stream_t* stream, int status) {
  Server* server = static_cast<Server*>(stream->data);
  try {
    if (status == UV_EMFILE || status == UV_ENFILE) {
      // Out of descriptors: libuv reports every attempt while the shortage lasts; one line will do.
      server->fileLimit = 0;  // read again at the next connection
      if (!server->outOfDescriptors) uvCheck(status, "New client connection", true);
      server->outOfDescriptors = true;
    } else if (status != 0) {
      uvCheck(status, "New client connection", true);
    } else {
      server->acceptClient(stream);
    }
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::refuseConnection(uv_stream_t* from) {
  std::unique_ptr<uv_tcp_t> refused(new uv_tcp_t);
  if (uv_tcp_init(&eventLoop, refused.get()) != 0) return;
  uv_accept(from, AsStream(refused.get()));
  uv_close(AsHandle(refused.release()), onRefusedClose);
}

void Server::acceptClient(uv_stream_t* from) {
  // A connection that took one of the last descriptors is refused, so that the log and the
  // settings files can still be opened; the shortage is logged once, not once per connection.
  if (!descriptorsToSpare(kSpareDescriptors)) {
    refuseConnection(from);  // gives its descriptor back at once
    counters.refuse(ServerStats::RefusedDescriptors);
    logDescriptorShortage();
    return;
  }
  // Fewer than the loopback reserve left: only this computer's own peers are admitted (the
  // address is known once the connection is accepted).
  loopbackOnly = !descriptorsToSpare(kSpareDescriptors + current.limits.loopbackReserve);
  if (!loopbackOnly) outOfDescriptors = false;
  Client* client = nullptr;
  try {
    client = createClient();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);  // refused below, so that the listener goes on accepting
  }
  if (client == nullptr) {  // refused: accepted into a temporary handle and closed at once
    refuseConnection(from);
    return;
  }
  bool attached = attach(client, from);
  loopbackOnly = false;
  if (attached) {
    clientList.append(client);
    ++clientTotal;
    ++counters.totalConnections;
  }
}

void Server::logDescriptorShortage() {
  if (outOfDescriptors) return;
  outOfDescriptors = true;
  StringBuilder text;
  text.Append("Out of file descriptors with ");
  text.AppendFormat("%llu", static_cast<unsigned long long>(clientTotal));
  text.Append(" connections: new connections are refused until some close");
  if (loopbackOnly) text.Append(" (those from this computer are still served)");
  SystemWriteLog(Warn, text.CStr());
}

bool Server::descriptorsToSpare(uint32_t wanted) {
  // The limit may be lowered from outside. It is read again whenever the connections climb above
  // their number at the last reading (the only way to run out), after a shortage, and once a
  // second; a steady churn of connections does not pay a system call for each. Far below the
  // limit the count of connections settles the question without probing the descriptor table.
  uint64_t now = uv_now(&eventLoop);
  if (fileLimit == 0 || clientTotal > fileLimitConnections || now - fileLimitReadAt >= 1000) {
    uint64_t soft = 0, hard = 0;
    fileLimit = platform::GetFileLimit(0, &soft, &hard) ? soft : 0;
    fileLimitConnections = clientTotal;
    fileLimitReadAt = now;
  }
  return (fileLimit > 0 &&
          ConnectionLimits::descriptorsSurelyFree(fileLimit, clientTotal, wanted)) ||
         platform::DescriptorsAvailable(wanted);
}

bool Server::attach(Client* client, uv_stream_t* from) {
  if (client->owner != nullptr) return false;
  int code = uv_tcp_init(&eventLoop, &client->tcp);
  if (code != 0) {
    uvCheck(code, "Accept client socket", true);
    delete client;
    return false;
  }
  client->owner = this;
  client->tcp.data = client;
  try {
    code = uv_accept(from, AsStream(&client->tcp));
    if (code != 0) {
      uvCheck(code, "Accept client socket", true);
    } else {
      // One look at the peer serves the address check and the text of every later line.
      sockaddr_storage peer = {};
      int length = sizeof peer;
      bool known =
          uv_tcp_getpeername(&client->tcp, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
      client->keepAddress(known ? &peer : nullptr);
      if (known && !masksServePeer(current.masks, peer)) {
        uint64_t suppressed = 0;
        if (refusalLog.allow(client->addressText(), PeerLine::Refusal, uv_now(&eventLoop),
                             &suppressed)) {
          StringBuilder text;
          text.Append("Client [").Append(client->addressText());
          text.Append("] refused: address not allowed by the settings");
          RefusalLog::appendSuppressed(text, suppressed);
          SystemWriteLog(Warn, text.CStr());
        }
        counters.refuse(ServerStats::RefusedAddress);
      } else if (admitByLimits(*client, peer)) {
        // Keep-alive and no-delay come with the socket from the listener (see listen()).
        if (from == AsStream(&tlsListener)) client->useTls(tlsContext.handle());
        client->sendHandshake();  // on the TLS port held until the TLS handshake is done
        code = uv_read_start(AsStream(&client->tcp), Client::onAlloc, Client::onRead);
        if (code == 0) {
          client->connectedAt = client->lastReceivedAt = uv_now(&eventLoop);
          if (client->connectedAt == 0) client->connectedAt = client->lastReceivedAt = 1;
          return true;
        }
        uvCheck(code, "Start read client socket", true);
      }
    }
  } catch (const std::exception& e) {
    client->logFailure(e);
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
      counters.refuse(ServerStats::RefusedOutOfMemory);
  }
  connectionClosing(*client);
  client->isClosing = true;
  uv_close(AsHandle(&client->tcp), onUnattachedClose);
  return false;
}

void Server::onUnattachedClose(uv_handle_t* handle) {
  delete static_cast<Client*>(handle->data);
}

void Server::onRefusedClose(uv_handle_t* handle) {
  delete reinterpret_cast<uv_tcp_t*>(handle);
}

void Server::removeClient(Client* client) {
  if (client == nullptr) return;
  if (clientTotal > 0) --clientTotal;
  clientList.unlink(client);
  delete client;
}

void Server::logConnectionCount(int64_t adjustment) {
  StringBuilder text;
  text.Append("Общее количество подключений ");
  text.AppendUInt(clientTotal - adjustment);
  SystemWriteLog(Info, text.CStr());
}

// ---- requests ----

void Server::queueRequest(Request* request) {
  LARCH_ASSERT(!request->queued());  // linked twice, the queue would lose its other requests
  requestQueue.append(request);
  request->setQueued(true);
  if (requestCheck.loop != nullptr && !uv_is_active(AsHandle(&requestCheck)))
    uv_check_start(&requestCheck, onRequestCheck);
}

void Server::unqueueRequest(Request* request) {
  if (!request->queued()) return;  // one that only waits for its items was never queued
  requestQueue.unlink(request);
  request->setQueued(false);
}

void Server::runRequests() {
  ListItem* item = requestQueue.first();
  while (item != nullptr) {
    Request* request = static_cast<Request*>(item);
    item = item->next;  // a request only ever ends itself
    // Its connection outlives the pass: a client is destroyed only by its close callback.
    Client* client = request->owner();
    try {
      client->runRequest(*request);  // unqueues and destroys it when it has ended
    } catch (const std::bad_alloc&) {
      client->endForMemory();  // that connection only; drops the request
    } catch (const std::exception& e) {
      // A failing request ends with its connection: left queued it would fail at every pass.
      SystemWriteLog(Err, ExceptionReport(e).CStr());
      if (!client->closing()) {
        counters.refuse(ServerStats::RefusedError);
        client->sendError(e.what());
      }
      client->close();  // drops the request
    }
  }
  if (requestQueue.empty() && uv_is_active(AsHandle(&requestCheck))) uv_check_stop(&requestCheck);
}

void Server::onLogFlush(uv_prepare_t*) {
  try {
    FlushSystemLog();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::onRequestCheck(uv_check_t* handle) {
  try {
    static_cast<Server*>(handle->data)->runRequests();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

// ---- console ----

void Server::onConsoleAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = static_cast<char*>(std::malloc(suggested));
  buf->len = buf->base != nullptr ? suggested : 0;
}

void Server::onConsoleRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  std::unique_ptr<char, decltype(&std::free)> bytes(buf->base, &std::free);
  try {
    Server* server = static_cast<Server*>(stream->data);
    if (count <= 0 || server == nullptr) return;
    ssize_t length = count;
    while (length > 0 && (buf->base[length - 1] == '\r' || buf->base[length - 1] == '\n')) --length;
    server->consoleCommand(CountedString(buf->base, static_cast<int32_t>(length)));
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::consoleCommand(const CountedString& text) {
  if (text.Length() != 1) return;
  char c = text.CStr()[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (c == 'Q')
    stop();
  else if (c == '?')
    printConsoleHelp();
}

void Server::appendConsoleHelp(StringBuilder& text) {
  text.Append("\n\t? - справка");
}

void Server::printConsoleHelp() {
  StringBuilder text;
  text.Append("Команды:\n\tq - выход");
  appendConsoleHelp(text);
  text.Append("\n");
  print(text.CStr());
}

void Server::print(const char* text) {
  if (state & ConsoleInput) printConsole(text);
}
