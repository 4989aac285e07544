// Server: everything one run of the network service owns: the settings, the libuv loop with all
// of its handles, the attached clients and the queue of requests being processed. It is built,
// run, finished and destroyed on one thread, which alone touches it; only stop() may be called
// from another thread. Clients and queued requests are owned by the server.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/buffer.h"
#include "base/counted_string.h"
#include "base/string_builder.h"
#include "server/admin_account.h"
#include "server/ip_mask_list.h"
#include "server/item_list.h"
#include "server/receive_blocks.h"
#include "server/settings_history.h"

class Client;
class Request;

class Server {
 public:
  enum Flags : uint32_t { LoopReady = 1, Listening = 2, ConsoleInput = 4 };

  static constexpr uint16_t kDefaultPort = 4997;
  static constexpr int kListenBacklog = 128;
  static constexpr unsigned kKeepAliveDelay = 30;  // seconds
  // Descriptors kept free for the log and settings files: a connection that would leave fewer is
  // refused.
  static constexpr uint32_t kSpareDescriptors = 2;
  static constexpr uint32_t kReceiveBlockSize = ReceiveBlocks::kBlockSize;  // bytes per read

  // serviceMode 0: console mode (console commands are read); 1: under the service manager.
  explicit Server(int32_t serviceMode);
  // Closes whatever run() left open (finish() when it was not called), then destroys the
  // clients and requests still held.
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A client whose connection has closed: uncounted, unlinked and destroyed.
  virtual void removeClient(Client* client);
  // 0 for the settings section "common", -1 for any other.
  virtual int sectionIndex(const CountedString& name);
  // One key line of the settings file.
  virtual void applySetting(int sectionIndex, const CountedString& key, const CountedString& value);
  // One check pass over the request queue.
  virtual void runRequests();
  // The object for a new connection; null refuses it.
  virtual Client* createClient() = 0;
  // One console input line.
  virtual void consoleCommand(const CountedString& text);
  // Appends the command lines of the console help.
  virtual void appendConsoleHelp(StringBuilder& text);

  // Reads the settings file (when there is one) on top of the current settings.
  void loadSettings();
  bool isAddressAllowed(uint32_t address) const { return masks.isAddressAllowed(address); }

  // The administrator account and the settings exchange (login, set login, get/set settings).
  bool checkLogin(const CountedString& name, const uint8_t proof[AdminAccount::kHashSize],
                  const uint8_t salt[AdminAccount::kSaltSize],
                  const uint8_t nonce[AdminAccount::kNonceSize]) const;
  void getSettings(CountedString& text, uint32_t& version);
  // Replaces the settings file when it still has version (in: the client's, out: the new one),
  // records the change and reloads the settings.
  void setSettings(const CountedString& text, uint32_t& version, const ChangeOrigin& origin);
  // Reads the settings file again; the address masks are rebuilt from it, not added to.
  void reloadSettings();
  AdminAccount& account() noexcept { return adminAccount; }
  const AdminAccount& account() const noexcept { return adminAccount; }

  // Sets up the handles, listens and runs the loop until a stop; raises when binding fails.
  void run();
  // Any thread: makes the loop thread close everything. A stop before run() is kept for it.
  void stop();
  // Stops console input, closes the listener and every client.
  void closeAll();
  // After run(): closes every remaining handle and the loop.
  void finish();

  void printConsoleHelp();
  // Prints to the console while console commands are read; otherwise nothing.
  void print(const char* text);
  // "Общее количество подключений " + (clients - adjustment), at Info.
  void logConnectionCount(int64_t adjustment);

  // The request queue (Client::attachRequest / dropRequest).
  void queueRequest(Request* request);
  void unqueueRequest(Request* request);

  // The memory behind every client's received bytes (the block each read fills, and the blocks
  // queued in the readers).
  ReceiveBlocks& receiving() noexcept { return received; }

  const CountedString& settingsPath() const noexcept { return settingsFile; }
  const CountedString& programBase() const noexcept { return base; }  // program path minus ".exe"
  uint16_t port() const noexcept { return listenPort; }
  uv_loop_t* loop() noexcept { return &eventLoop; }
  uint64_t clientCount() const noexcept { return clientTotal; }
  const ItemList& clients() const noexcept { return clientList; }
  const ItemList& requests() const noexcept { return requestQueue; }
  const IpMaskList& ipMasks() const noexcept { return masks; }
  uint32_t flags() const noexcept { return state; }
  int32_t serviceMode() const noexcept { return mode; }

 protected:
  // A server whose files lie beside programPath instead of the running program (tests).
  Server(int32_t serviceMode, const char* programPath);

  // The settings-file derivation from a program path: ".exe" at the end is removed.
  static CountedString baseOfProgramPath(const char* path);

 private:
  static void onStopSignal(uv_signal_t* handle, int signal);
  static void onStopAsync(uv_async_t* handle);
  static void onConnection(uv_stream_t* listener, int status);
  static void onRequestCheck(uv_check_t* handle);
  static void onConsoleAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onConsoleRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf);
  static void onUnattachedClose(uv_handle_t* handle);
  static void onRefusedClose(uv_handle_t* handle);
  static void onFinishWalk(uv_handle_t* handle, void* server);

  void init(const char* programPath);
  void setupStopHandles();
  void listen();
  void openConsole();
  void acceptClient();
  // Accepts the pending connection into a temporary handle and closes it.
  void refuseConnection();
  bool attach(Client* client);
  void closeHandle(uv_handle_t* handle);

  int32_t mode;                // 0 console, 1 service
  CountedString base;          // program path without ".exe"
  CountedString settingsFile;  // base + ".ini"
  AdminAccount adminAccount;   // users file: base + ".sec"
  IpMaskList masks;            // from "ip_mask" and "ban_mask"
  uint16_t listenPort = kDefaultPort;
  uv_loop_t eventLoop;
  uv_tcp_t listener;
  union {
    uv_tty_t console;       // standard input as libuv's TTY handle
    uv_pipe_t consolePipe;  // a pipe where the TTY handle takes only a console (Windows)
  };
  uv_check_t requestCheck;
  uv_async_t stopAsync;
  uv_signal_t sigTerm;
  uv_signal_t sigInt;
  ItemList requestQueue;  // owned Requests, first in first out
  ItemList clientList;    // owned Clients, in the order they were attached
  uint64_t clientTotal = 0;
  uint32_t state = 0;                  // Flags
  ReceiveBlocks received;              // the clients' receive blocks
  bool outOfDescriptors = false;       // the shortage has been logged; cleared once it is over
  std::mutex stopLock;                 // guards asyncReady against stop() from other threads
  bool asyncReady = false;             // stopAsync may be sent
  std::atomic<bool> stopAsked{false};  // a stop arrived (also before run())
};
