// Server: everything one run of the network service owns: the settings, the libuv loop with all
// of its handles, the attached clients and the queue of requests being processed. It is built,
// run, finished and destroyed on one thread, which alone touches it; only stop() may be called
// from another thread. Clients and queued requests are owned by the server.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <vector>

#include "base/buffer.h"
#include "base/counted_string.h"
#include "base/string_builder.h"
#include "diag/exception.h"
#include "platform/stop_signals.h"
#include "server/admin_account.h"
#include "server/connection_limits.h"
#include "server/ip_mask_list.h"
#include "server/item_list.h"
#include "server/login_guard.h"
#include "server/receive_blocks.h"
#include "server/refusal_log.h"
#include "server/server_settings.h"
#include "server/server_stats.h"
#include "server/settings_exchange.h"
#include "server/settings_history.h"
#include "server/tls_context.h"
#include "server/unsent_budget.h"

class Client;
class Request;

// The listener could not be bound or could not listen: the libuv failure text with the port, and
// the port and the system's reason apart, for the console.
class ListenError : public Exception {
 public:
  ListenError(const char* text, uint16_t listenPort, const char* why)
      : Exception(text), port(listenPort), reason(why) {}
  // A port its settings keep from being served (the TLS port's certificate): the cause is the
  // files, not the code, so no call stack.
  struct FromSettings {};
  ListenError(const char* text, uint16_t listenPort, const char* why, FromSettings)
      : Exception(text, WithoutStack()), port(listenPort), reason(why) {}
  uint16_t port;
  CountedString reason;
};

class Server {
 public:
  enum Flags : uint32_t { LoopReady = 1, Listening = 2, ConsoleInput = 4, TlsListening = 8 };

  static constexpr uint16_t kDefaultPort = ServerSettings::kDefaultPort;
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
  // One check pass over the request queue.
  virtual void runRequests();
  // The object for a new connection; null refuses it.
  virtual Client* createClient() = 0;
  // One console input line.
  virtual void consoleCommand(const CountedString& text);
  // Appends the command lines of the console help.
  virtual void appendConsoleHelp(StringBuilder& text);
  // The listener is bound and the loop is about to run (a supervisor may be told it is ready).
  virtual void started() {}
  // A stop (signal or stop()) has begun; called once per stop request on the loop's thread.
  virtual void stopping() {}

  // Reads the settings file (when there is one) and applies what it gives, on top of the defaults;
  // a Warn line for each line of "common" that is ignored or invalid, and for reading that stops
  // before the end. A file that cannot be read raises, and the current settings stay.
  void loadSettings();
  // Puts the settings in use, all of them at once.
  void applySettings(ServerSettings next);
  const ServerSettings& settings() const noexcept { return current; }
  // The settings file of this program: where "--config" placed it, else its path minus ".exe",
  // then ".ini".
  static CountedString defaultSettingsPath();
  // The account file a server started now would use ("--account FILE", else larchd.sec beside the
  // program).
  static CountedString defaultAccountPath();
  bool isAddressAllowed(uint32_t address) const { return current.masks.isAddressAllowed(address); }

  // The administrator account and the settings exchange (login, set login, get/set settings).
  bool checkLogin(const CountedString& name, const uint8_t proof[AdminAccount::kHashSize],
                  const uint8_t salt[AdminAccount::kSaltSize],
                  const uint8_t nonce[AdminAccount::kNonceSize]) const;
  void getSettings(CountedString& text, uint32_t& version);
  // Replaces the settings file when it still has version (in: the client's, out: the new one) and
  // the digest of each expected text, records the change and reloads the settings. With keepPeer,
  // refused when the new masks would not serve that address (the connection that sends it).
  void setSettings(const CountedString& text, uint32_t& version, const ChangeOrigin& origin,
                   std::span<const SettingsDigest> expected = {},
                   const sockaddr_storage* keepPeer = nullptr);
  // Reads the settings file again and puts what it gives in use whole; on a failure the current
  // settings stay whole. Logs what changed (why: the reason in the log line).
  void reloadSettings(const char* why = "after a settings change");
  // Reloads on request (SIGHUP): the account file is read again (see AdminAccount::reload); a
  // settings file whose reading finds errors is not applied, the current settings stay and the
  // errors are logged.
  void reload();
  AdminAccount& account() noexcept { return adminAccount; }
  // Failed logins per peer address and the delays they earn.
  LoginGuard& loginGuard() noexcept { return guard; }
  // The rate-limited lines of what peers are refused.
  RefusalLog& refusals() noexcept { return refusalLog; }
  const AdminAccount& account() const noexcept { return adminAccount; }

  // Sets up the handles, listens and runs the loop until a stop; raises ListenError when binding
  // fails.
  void run();
  // Called on the loop's thread once the listener is bound and listening, before the loop runs
  // (the service reports itself running there).
  void setListeningHook(std::function<void()> hook) { listeningHook = std::move(hook); }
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

  // The connection limits and deadlines, and what they count.
  ConnectionLimits& limits() noexcept { return connectionLimits; }
  // A connection starts closing: it no longer counts against the limits nor waits for a pass.
  void connectionClosing(Client& client);
  // A connection that stopped at the items-per-pass bound, handled again at the next pass.
  void waitForPass(Client& client);
  void stopWaiting(Client& client);
  // One pass over the connections waiting to handle more items.
  void serveWaiting();
  size_t waitingCount() const noexcept { return waitingClients.size(); }
  // Closes every connection past one of its deadlines, with a Warn line naming it.
  void checkDeadlines();

  // The memory behind every client's received bytes (the block each read fills, and the blocks
  // queued in the readers).
  ReceiveBlocks& receiving() noexcept { return received; }

  // The replies waiting for their peers on all connections, and their budget.
  UnsentBudget& unsentReplies() noexcept { return unsentBudget; }

  // The counters of this run (status request).
  ServerStats& stats() noexcept { return counters; }
  const ServerStats& stats() const noexcept { return counters; }
  // Milliseconds since the server was constructed.
  uint64_t uptimeMs() const noexcept;
  // Connections that have logged in and not yet closed.
  uint64_t loggedInCount() const noexcept;

  const CountedString& settingsPath() const noexcept { return settingsFile; }
  // The settings history directory when start-up chose one; empty for the default.
  const CountedString& historyDirectory() const noexcept { return historyDir; }
  const CountedString& programBase() const noexcept { return base; }  // program path minus ".exe"
  uint16_t port() const noexcept { return current.clientPort; }
  uint16_t boundPort() const noexcept { return listeningPort; }        // 0 before run() listens
  uint16_t boundTlsPort() const noexcept { return tlsListeningPort; }  // 0: no TLS port
  // The TLS port's certificate and context (server_tls.cpp); set up by run() when TLS is on.
  const TlsContext& tls() const noexcept { return tlsContext; }
  uv_loop_t* loop() noexcept { return &eventLoop; }
  uint64_t clientCount() const noexcept { return clientTotal; }
  const ItemList& clients() const noexcept { return clientList; }
  const ItemList& requests() const noexcept { return requestQueue; }
  const IpMaskList& ipMasks() const noexcept { return current.masks; }
  uint32_t flags() const noexcept { return state; }
  int32_t serviceMode() const noexcept { return mode; }

 protected:
  // A server whose files lie beside programPath instead of the running program (tests).
  Server(int32_t serviceMode, const char* programPath);

  // The settings-file derivation from a program path: ".exe" at the end is removed.
  static CountedString baseOfProgramPath(const char* path);

 private:
  static void onStopSignal(uv_signal_t* handle, int signal);
  static void onReloadSignal(uv_signal_t* handle, int signal);
  static void onStopAsync(uv_async_t* handle);
  static void onConnection(uv_stream_t* listener, int status);
  static void onRequestCheck(uv_check_t* handle);
  static void onLogFlush(uv_prepare_t* handle);
  static void onConsoleAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onConsoleRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf);
  static void onUnattachedClose(uv_handle_t* handle);
  static void onRefusedClose(uv_handle_t* handle);
  static void onFinishWalk(uv_handle_t* handle, void* server);
  static void onLoginWake(void* server);
  static void onDeadlineTimer(uv_timer_t* handle);
  static void onWaitingIdle(uv_idle_t* handle);

  void init(const char* programPath);
  void zeroHandles();
  // Reads the settings file's bytes; false when there is no file.
  bool readSettingsFile(CountedString& text) const;
  // Logs the settings findings of the file, one Warn line each.
  void logFindings(const SettingsFindings& findings) const;
  void logSettingsChanges(const std::vector<CountedString>& before, const char* why);
  void setupStopHandles();
  // Raises the descriptor limit, starts the deadline timer and prepares the pass handle.
  void setupLimits();
  // (Re)starts the deadline timer at the interval the settings ask for.
  void startDeadlineTimer();
  // False (and the connection refused, with a rate-limited Warn line) when the peer's source or
  // the server is at one of its caps, or the last descriptors are kept for loopback peers;
  // otherwise it is counted.
  bool admitByLimits(Client& client, const sockaddr_storage& peer);
  void listen();
  // Binds the handle to the port on every IPv4 address and listens, with the options accepted
  // connections inherit; 0 or the libuv error.
  int32_t bindListener(uv_tcp_t& handle, uint16_t number, uv_connection_cb onNew);
  int32_t enableKeepAlive(uv_tcp_t& handle);  // 0 or the libuv error
  // TLS beside the plain port (server_tls.cpp): when tls_port is set, sets up the certificate
  // (made when missing) and listens there; raises ListenError naming the port and what is wrong.
  void listenTls();
  // The TLS certificate and key paths of the settings: a relative one from the settings folder.
  CountedString settingsRelativePath(const CountedString& path) const;
  void openConsole();
  // A connection waits on from (the plain or the TLS listener).
  void acceptClient(uv_stream_t* from);
  // Whether wanted more descriptors could be opened besides the connections.
  bool descriptorsToSpare(uint32_t wanted);
  // One Warn line when descriptors run short (until they no longer do).
  void logDescriptorShortage();
  // Accepts the pending connection into a temporary handle and closes it.
  void refuseConnection(uv_stream_t* from);
  bool attach(Client* client, uv_stream_t* from);
  void closeHandle(uv_handle_t* handle);

  int32_t mode;                // 0 console, 1 service
  CountedString base;          // program path without ".exe"
  CountedString settingsFile;  // base + ".ini", or where start-up put it
  CountedString historyDir;    // the settings history; empty: "log/.history" beside settingsFile
  AdminAccount adminAccount;   // users file: base + ".sec"
  ServerSettings current;      // the settings in use
  LoginGuard guard;            // its limits: current.login
  RefusalLog refusalLog;       // its limits: current.refusalLog
  uv_loop_t eventLoop;
  uv_tcp_t listener;
  union {
    uv_tty_t console;       // standard input as libuv's TTY handle
    uv_pipe_t consolePipe;  // a pipe where the TTY handle takes only a console (Windows)
  };
  uv_check_t requestCheck;
  uv_prepare_t logFlush;  // writes the log lines of a pass before the loop waits for I/O
  uv_async_t stopAsync;
  uv_signal_t stopSignals[std::size(platform::kStopSignals)];
  uv_signal_t reloadSignal;  // reloads the settings, where the system has such a signal
  uint16_t listeningPort = 0;
  uv_tcp_t tlsListener;           // the TLS port, when tls_port is set
  uint16_t tlsListeningPort = 0;  // 0: no TLS port
  TlsContext tlsContext;          // its certificate; set up by listenTls()
  std::function<void()> listeningHook;
  uv_timer_t deadlineTimer;  // looks at every connection's deadlines
  uv_idle_t waitingIdle;     // active while connections wait for a pass: the loop does not block
  ConnectionLimits connectionLimits;    // its settings: current.limits
  UnsentBudget unsentBudget;            // its settings: current.unsent
  std::vector<Client*> waitingClients;  // stopped at the items-per-pass bound, in order
  ItemList requestQueue;                // owned Requests, first in first out
  ItemList clientList;                  // owned Clients, in the order they were attached
  uint64_t clientTotal = 0;
  uint32_t state = 0;             // Flags
  ReceiveBlocks received;         // the clients' receive blocks
  ServerStats counters;           // what the status request shows
  uint64_t startTimeNs = 0;       // uv_hrtime() at construction
  bool outOfDescriptors = false;  // the shortage has been logged; cleared once it is over
  bool loopbackOnly = false;      // too few descriptors left for peers other than loopback
  uint64_t fileLimit = 0;         // descriptor limit last read; 0 until read or after a shortage
  uint64_t fileLimitConnections = 0;   // connections when it was read
  uint64_t fileLimitReadAt = 0;        // loop time (ms) when it was read
  std::mutex stopLock;                 // guards asyncReady against stop() from other threads
  bool asyncReady = false;             // stopAsync may be sent
  std::atomic<bool> stopAsked{false};  // a stop arrived (also before run())
};
