#include "server/server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/console_printer.h"
#include "base/ini_reader.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/resource_limits.h"
#include "server/client.h"
#include "server/request.h"
#include "server/settings_exchange.h"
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

void Server::init(const char* programPath) {
  std::memset(&eventLoop, 0, sizeof eventLoop);
  std::memset(&listener, 0, sizeof listener);
  std::memset(&console, 0, sizeof console);
  std::memset(&requestCheck, 0, sizeof requestCheck);
  std::memset(&stopAsync, 0, sizeof stopAsync);
  std::memset(&sigTerm, 0, sizeof sigTerm);
  std::memset(&sigInt, 0, sizeof sigInt);

  base = baseOfProgramPath(programPath);
  StringBuilder settings;
  settings.Append(base).Append(".ini");
  settingsFile = settings.ToString();
  StringBuilder users;
  users.Append(base).Append(".sec");
  adminAccount.load(users.ToString());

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

// ---- settings ----

void Server::loadSettings() {
  if (!platform::PathExists(settingsFile.CStr())) return;  // the current values stay
  IniReader reader;
  reader.Open(settingsFile.CStr());
  int section = -1;
  for (;;) {
    IniReader::Token token = reader.NextToken();
    if (token == IniReader::End || token == IniReader::BadSection) return;
    if (token == IniReader::Section)
      section = sectionIndex(reader.GetSection());
    else if (token == IniReader::KeyValue)
      applySetting(section, reader.GetKey(), reader.GetValue());
  }
}

int Server::sectionIndex(const CountedString& name) {
  return std::strcmp(name.CStr(), "common") == 0 ? 0 : -1;
}

void Server::applySetting(int section, const CountedString& key, const CountedString& value) {
  if (section != 0) return;
  if (std::strcmp(key.CStr(), "client_port") == 0) {
    // 0 (also what a non-number gives), the overflow result and anything that is no TCP port
    // are ignored: the previous port stays.
    unsigned long number = std::strtoul(value.CStr(), nullptr, 10);
    if (number != 0 && number <= 0xFFFF) listenPort = static_cast<uint16_t>(number);
  } else if (std::strcmp(key.CStr(), "ip_mask") == 0) {
    masks.add(value.CStr(), true);
  } else if (std::strcmp(key.CStr(), "ban_mask") == 0) {
    masks.add(value.CStr(), false);
  }
}

void Server::reloadSettings() {
  IpMaskList previous = masks;
  masks.clear();
  try {
    loadSettings();
  } catch (...) {
    masks = previous;  // a failed reload must not leave the server open to every address
    throw;
  }
}

// ---- account and settings exchange ----

bool Server::checkLogin(const CountedString& name, const uint8_t proof[AdminAccount::kHashSize],
                        const uint8_t salt[AdminAccount::kSaltSize],
                        const uint8_t nonce[AdminAccount::kNonceSize]) const {
  return adminAccount.checkLogin(name, proof, salt, nonce);
}

void Server::getSettings(CountedString& text, uint32_t& version) {
  readSettingsFile(settingsFile, text, version);
}

void Server::setSettings(const CountedString& text, uint32_t& version, const ChangeOrigin& origin) {
  replaceSettingsFile(settingsFile, text, version, origin);
  reloadSettings();
}

// ---- run and stop ----

void Server::run() {
  // A peer that resets its connection while a reply is being written must cost an error on that
  // write, not the process.
  platform::IgnoreBrokenPipes();
  loadSettings();
  setupStopHandles();
  listen();
  if (mode == 0) openConsole();
  StringBuilder started;
  started.Append("Server started on ").AppendUInt(listenPort).Append(" port");
  SystemWriteLog(Info, started.CStr());
  if (uv_run(&eventLoop, UV_RUN_DEFAULT) != 0)
    SystemWriteLog(Warn, "Server forced stopped");
  else
    SystemWriteLog(Info, "Server stopped");
}

void Server::setupStopHandles() {
  uvCheck(uv_signal_init(&eventLoop, &sigTerm), "Init stop signal", false);
  sigTerm.data = this;
  uvCheck(uv_signal_start(&sigTerm, onStopSignal, SIGTERM), "Init stop signal", false);
  uv_unref(AsHandle(&sigTerm));
  uvCheck(uv_signal_init(&eventLoop, &sigInt), "Init stop signal", false);
  sigInt.data = this;
  uvCheck(uv_signal_start(&sigInt, onStopSignal, SIGINT), "Init stop signal", false);
  uv_unref(AsHandle(&sigInt));

  uvCheck(uv_async_init(&eventLoop, &stopAsync, onStopAsync), "Init stop signal", false);
  stopAsync.data = this;
  uv_unref(AsHandle(&stopAsync));
  {
    std::lock_guard<std::mutex> guard(stopLock);
    asyncReady = true;
  }
  // A stop() that came before the handle existed is carried out as soon as the loop runs.
  if (stopAsked.load()) uv_async_send(&stopAsync);

  uvCheck(uv_check_init(&eventLoop, &requestCheck), "Init request check", false);
  requestCheck.data = this;
  uv_unref(AsHandle(&requestCheck));
}

void Server::listen() {
  uvCheck(uv_tcp_init(&eventLoop, &listener), "Bind socket", false);
  listener.data = this;
  state |= Listening;
  sockaddr_in address;
  uvCheck(uv_ip4_addr("0.0.0.0", listenPort, &address), "Bind socket", false);
  uvCheck(uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0), "Bind socket",
          false);
  uvCheck(uv_listen(AsStream(&listener), kListenBacklog, onConnection), "Bind socket", false);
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
  stopAsked.store(true);
  std::lock_guard<std::mutex> guard(stopLock);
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
  std::vector<Client*> open;  // closing changes the list
  for (ListItem* item = clientList.first(); item != nullptr; item = item->next)
    open.push_back(static_cast<Client*>(item));
  for (Client* client : open) client->close();
}

void Server::finish() {
  if (!(state & LoopReady)) return;
  {
    std::lock_guard<std::mutex> guard(stopLock);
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
  if (handle->type == UV_TCP && handle != AsHandle(&server->listener))
    static_cast<Client*>(handle->data)->close();  // back through removeClient
  else
    uv_close(handle, nullptr);
}

void Server::onStopSignal(uv_signal_t* handle, int) {
  try {
    static_cast<Server*>(handle->data)->closeAll();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::onStopAsync(uv_async_t* handle) {
  try {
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
      if (!server->outOfDescriptors) uvCheck(status, "New client connection", true);
      server->outOfDescriptors = true;
    } else if (status != 0) {
      uvCheck(status, "New client connection", true);
    } else {
      server->acceptClient();
    }
  } catch (const std::exception& e) {
    LogCallbackFailure(e);
  }
}

void Server::refuseConnection() {
  std::unique_ptr<uv_tcp_t> refused(new uv_tcp_t);
  if (uv_tcp_init(&eventLoop, refused.get()) != 0) return;
  uv_accept(AsStream(&listener), AsStream(refused.get()));
  uv_close(AsHandle(refused.release()), onRefusedClose);
}

void Server::acceptClient() {
  // A connection that took one of the last descriptors is refused, so that the log and the
  // settings files can still be opened; the shortage is logged once, not once per connection.
  if (!platform::DescriptorsAvailable(kSpareDescriptors)) {
    refuseConnection();  // gives its descriptor back at once
    if (!outOfDescriptors) {
      outOfDescriptors = true;
      StringBuilder text;
      text.Append("Out of file descriptors with ");
      text.AppendFormat("%llu", static_cast<unsigned long long>(clientTotal));
      text.Append(" connections: new connections are refused until some close");
      SystemWriteLog(Warn, text.CStr());
    }
    return;
  }
  outOfDescriptors = false;
  Client* client = nullptr;
  try {
    client = createClient();
  } catch (const std::exception& e) {
    LogCallbackFailure(e);  // refused below, so that the listener goes on accepting
  }
  if (client == nullptr) {  // refused: accepted into a temporary handle and closed at once
    refuseConnection();
    return;
  }
  if (attach(client)) {
    clientList.append(client);
    ++clientTotal;
  }
}

bool Server::attach(Client* client) {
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
    code = uv_accept(AsStream(&listener), AsStream(&client->tcp));
    if (code != 0) {
      uvCheck(code, "Accept client socket", true);
    } else {
      client->addressText();  // the peer's name, kept for every later line
      sockaddr_storage peer;
      int length = sizeof peer;
      if (uv_tcp_getpeername(&client->tcp, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
          peer.ss_family == AF_INET &&
          !isAddressAllowed(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr)) {
        StringBuilder text;
        text.Append("Client [").Append(client->addressText());
        text.Append("] refused: address not allowed by the settings");
        SystemWriteLog(Warn, text.CStr());
      } else {
        uvCheck(uv_tcp_keepalive(&client->tcp, 1, kKeepAliveDelay),
                "Enabling client socket keep-alive", true);
        // Replies leave as soon as they are written instead of waiting for the peer's
        // acknowledgement of earlier ones; the bytes are the same.
        (void)uv_tcp_nodelay(&client->tcp, 1);
        client->sendHandshake();
        code = uv_read_start(AsStream(&client->tcp), Client::onAlloc, Client::onRead);
        if (code == 0) return true;
        uvCheck(code, "Start read client socket", true);
      }
    }
  } catch (const std::exception& e) {
    client->logFailure(e);
  }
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
  text.AppendFormat("%llu", static_cast<unsigned long long>(clientTotal - adjustment));
  SystemWriteLog(Info, text.CStr());
}

// ---- requests ----

void Server::queueRequest(Request* request) {
  requestQueue.append(request);
  if (requestCheck.loop != nullptr && !uv_is_active(AsHandle(&requestCheck)))
    uv_check_start(&requestCheck, onRequestCheck);
}

void Server::unqueueRequest(Request* request) {
  requestQueue.unlink(request);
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
    } catch (const std::exception& e) {
      // A failing request ends with its connection: left queued it would fail at every pass.
      SystemWriteLog(Err, ExceptionReport(e).CStr());
      if (!client->closing()) client->sendError(e.what());
      client->close();  // drops the request
    }
  }
  if (requestQueue.empty() && uv_is_active(AsHandle(&requestCheck))) uv_check_stop(&requestCheck);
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
