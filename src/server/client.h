// Client: one accepted TCP connection. It owns its libuv TCP handle (embedded), its incremental
// tag reader with every received buffer, and its pending writes; it verifies the opening
// handshake, cuts the byte stream into items, turns request items into Requests (at most one
// current, which the server's queue holds) and sends the replies. The server owns the Client and
// destroys it only from the handle's close callback, never inside one of its own callbacks.
#pragma once

#include <uv.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "base/counted_string.h"
#include "base/list_item.h"
#include "base/memory_buffer.h"
#include "base/nio_tagged_reader.h"
#include "server/connection_limits.h"
#include "server/server_stats.h"
#include "server/settings_exchange.h"

class Request;
class Server;
class TlsChannel;
struct ssl_ctx_st;

class Client : public ListItem {
 public:
  enum ProtocolState : int32_t { ExpectStreamHeader = 0, ExpectProtocolVersion = 1, Requests = 2 };

  // Tags of the connection layer.
  static constexpr uint8_t kStreamHeaderTag = 201;
  static constexpr uint8_t kProtocolVersionTag = 7;
  static constexpr uint8_t kErrorTag = 13;
  static constexpr int32_t kProtocolVersion = 10;

  // Largest item a connection may send: before login no legitimate item comes near 64 KiB; after
  // it the largest is a settings text. A larger declared size is refused before it is buffered.
  static constexpr uint32_t kMaxItemSizeBeforeLogin = 64 * 1024;
  static constexpr uint32_t kMaxItemSize = 64 * 1024 * 1024;
  // Replies the peer has not taken yet (their bytes plus each write's own record) above which the
  // connection is closed.
  static constexpr uint64_t kMaxUnsentBytes = 64 * 1024 * 1024;
  // A connection that held more than this (received or unsent) gives the heap's free pages back
  // to the system when it ends.
  static constexpr uint64_t kReleaseMemoryAfter = 1024 * 1024;

  Client() noexcept;
  // Drops the current request, releases the address and the reader with every queued buffer.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the request a request item names and attaches it; "Unknown request" otherwise.
  virtual void dispatch(NioTag& item);

  // Writes the stream header and protocol version items (14 bytes) and sends them.
  void sendHandshake();
  // Takes the buffer's bytes (the buffer is left empty) and sends them. While one read's items are
  // handled, replies are held and go out in one write when the handling ends; otherwise at once.
  // A write that fails is logged at Warn; only a buffer above 0xFFFFFFFF bytes raises.
  void send(MemoryBuffer& buffer);
  // Sends the error item 13 with the text as wire text.
  void sendError(const char* text);
  // One line for a refusal of what the peer sent: "Client [" + address + "]: " + reason at Warn,
  // rate-limited per peer address (the server's RefusalLog).
  void logRefusal(const char* reason);
  // Logs the failure at Warn (a refusal of the peer's protocol error as logRefusal does, any other
  // failure with the call stack), sends the error item and closes.
  void abortWithError(const std::exception& e);
  // Logs the failure at Warn and closes, sending nothing.
  void abort(const std::exception& e);
  // Drops the current request and starts closing the handle (at most once).
  void close();
  // An allocation on the connection's path failed: one Warn line (rate-limited like every refusal
  // line), the held replies and the request dropped, the handle closing; nothing is sent, since
  // sending would need memory. Whichever callback of the connection caught std::bad_alloc calls
  // this (abort and abortWithError do); the client itself goes in its close callback.
  void endForMemory() noexcept;
  // Closed for its backlog of replies (the server's budget, the send timeout): one Warn line with
  // the reason, rate-limited like every refusal line; nothing more is sent. The current request is
  // left to whoever runs it, so this may be called from another connection's callback.
  void closeForBacklog(const char* reason) noexcept;

  // Makes the request current and queues it at the server; raises when one is already current.
  void attachRequest(Request* request);
  // Unqueues and destroys the current request, if any. A request dropped while one of its own
  // operations runs (its run or onItem closed the connection) is destroyed when that returns.
  void dropRequest();
  // One check pass of the current request: true keeps it queued; otherwise it has ended and is
  // unqueued and destroyed (also when its run closed the connection).
  bool runRequest(Request& request);

  // The peer address "a.b.c.d:port" (or "???"), computed once and kept.
  const char* addressText();

  Server* server() const noexcept { return owner; }
  Request* current() const noexcept { return currentRequest; }
  void clearCurrent() noexcept { currentRequest = nullptr; }
  bool loggedIn() const noexcept { return isLoggedIn; }
  // A first login also ends the connection's count against the server's cap of connections not
  // logged in.
  void setLoggedIn(bool value) noexcept;
  ProtocolState protocolState() const noexcept { return state; }
  // Failed logins on this connection, counting the one just made.
  uint32_t countFailedLogin() noexcept { return ++failedLogins; }
  // The user name of the connection's last successful login.
  const CountedString& userName() const noexcept { return loginName; }
  void setUserName(const CountedString& name) { loginName = name; }
  // The digest of the settings text this connection was last served (a get-settings answer, or
  // its own accepted replacement); null before. A replacement must be prepared against it.
  const SettingsDigest* servedSettings() const noexcept { return servedDigest.get(); }
  void setServedSettings(const SettingsDigest& digest);
  bool closing() const noexcept { return isClosing; }
  // Whether the connection came to the TLS port (its bytes travel inside TLS).
  bool overTls() const noexcept { return tls != nullptr; }
  // The TLS state of a connection on the TLS port; null on the plain port.
  const TlsChannel* tlsChannel() const noexcept { return tls.get(); }
  uv_tcp_t* handle() noexcept { return &tcp; }

  // The peer's source as counted by the server's connection limits.
  const SourceAddress& source() const noexcept { return peerSource; }
  bool countedBySource() const noexcept { return sourceCounted; }
  // Bytes received and not consumed that count against the pre-login budget.
  uint64_t& preLoginCounted() noexcept { return preLoginBytes; }
  // Whether a deadline has passed at time now (loop time, ms); the text that names it otherwise
  // null. *seconds is then the deadline.
  const char* overdue(uint64_t now, const LimitSettings& limits, uint32_t* seconds) const noexcept;
  // Handles the complete items received (at most the server's items per pass): false when it
  // stopped at that bound and has more to do.
  bool serveItems();

  // The bytes of replies waiting that count against the server's unsent budget (0 once closing),
  // and the writes not done yet.
  uint64_t unsentCounted() const noexcept { return budgetCounted; }
  uint64_t unsentWriteCount() const noexcept { return unsentWrites; }
  // Whether replies have waited and none of their bytes has left for seconds at time now (loop
  // time, ms); 0 seconds: never. Notes the progress it sees.
  bool sendStalled(uint64_t now, uint32_t seconds) noexcept;

 private:
  friend class Server;      // accepts the connection into tcp and starts reading
  friend class ClientFeed;  // fuzzing: attaches to a given socket and feeds received bytes

  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf);
  static void onWriteDone(uv_write_t* request, int status);
  static void onClose(uv_handle_t* handle);

  // Keeps the address text of the peer (null: unknown, "???") and returns it.
  const char* keepAddress(const sockaddr_storage* peer);
  void received(ssize_t count, const uv_buf_t* buf);
  // TLS (client_tls.cpp). Makes this a connection of the TLS port, before anything is sent.
  void useTls(ssl_ctx_st* context);
  // What a read brought on the TLS port: the handshake, then the decrypted bytes as received().
  void receivedTls(ssize_t count, const uv_buf_t* buf);
  // Encrypts the held replies once the handshake is done, and sends what TLS has to send.
  void flushTls();
  // Sends the bytes: straight to the socket when nothing is queued before them, the rest (or
  // all) with one asynchronous write.
  void transmit(MemoryBuffer& bytes);
  // Counts what the connection holds (on the TLS port with what TLS holds) against the pre-login
  // budget and its source's share.
  ConnectionLimits::Hold countPreLogin();
  // countPreLogin, and when over the budget or the share the connection ends with an error item:
  // false then.
  bool holdPreLogin();
  // Stops reading until the server's next pass handles the items waiting; and reads again.
  void pauseReading();
  void resumeReading();
  void disconnected(ssize_t code);
  void processItem(NioTag& item);
  void checkStreamHeader(NioTag& item);
  void checkProtocolVersion(NioTag& item);
  void logFailure(const std::exception& e);
  // Writes the held replies (see transmit).
  // "out of memory with N bytes received and M bytes of replies waiting, connection closed"
  CountedString outOfMemoryText();
  void flushReplies();
  void reportSendFailure(int code);
  // Starts closing the handle (at most once), leaving the current request alone.
  void closeHandle();
  uint32_t itemSizeLimit() const noexcept;
  // Raises TaggedReaderException when an item of this size is not allowed on this connection.
  void checkItemSize(uint32_t declared) const;

  // Marks the request whose operation runs, so that a drop meanwhile defers its destruction.
  class InUse {
   public:
    InUse(Client& client, Request* request) noexcept;
    ~InUse();  // destroys the request if it was dropped meanwhile
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    bool dropped() const noexcept { return client.inUseDropped; }

   private:
    Client& client;
  };

  Server* owner = nullptr;      // not owned; null until the listener accepts into this client
  uv_tcp_t tcp;                 // the connection; tcp.data points back at this client
  NioQueueTaggedReader reader;  // owns every received buffer not yet read past
  CountedString address;        // peer address text; empty until first asked for
  ProtocolState state = ExpectStreamHeader;
  Request* currentRequest = nullptr;  // owned by the server's queue while current
  Request* inUse = nullptr;           // the request whose run or onItem is running
  bool inUseDropped = false;          // it was dropped meanwhile: destroyed when that returns
  bool isLoggedIn = false;            // set by a successful login
  // The refusal cause the next abortWithError counts (then Error again).
  ServerStats::Refusal failureCause = ServerStats::RefusedError;
  uint32_t failedLogins = 0;  // failed logins so far
  CountedString loginName;    // the name of the last successful login
  // Kept apart: only connections that read the settings pay for it.
  std::unique_ptr<SettingsDigest> servedDigest;
  bool isClosing = false;     // close() has started closing the handle
  bool holdReplies = false;   // a read's items are being handled
  MemoryBuffer outgoing;      // replies held back, in order; empty between reads
  uint64_t unsentBytes = 0;   // cost of the writes not completed yet
  uint64_t unsentWrites = 0;  // writes not completed yet
  uint64_t peakHeld = 0;      // most bytes received or unsent at one time
  // Connection limits and deadlines (times are the loop's, in milliseconds; 0: not running).
  SourceAddress peerSource;         // the peer's source as admitted
  bool sourceCounted = false;       // counted by the server's connection limits
  bool countedNotLoggedIn = false;  // counted among the connections not logged in
  bool readingPaused = false;       // reading stopped until the items waiting are handled
  uint64_t connectedAt = 0;         // accepted
  uint64_t lastReceivedAt = 0;      // bytes last received
  uint64_t itemStartedAt = 0;       // an item has begun to arrive and is not complete
  uint64_t loginStartedAt = 0;      // the current request, a login, was created
  uint64_t preLoginBytes = 0;       // counted against the pre-login budget
  std::unique_ptr<TlsChannel> tls;  // the TLS state on the TLS port; null on the plain port
  // Replies not taken, for the server's unsent budget and the send timeout.
  uint64_t budgetCounted = 0;   // bytes counted against the budget
  uint64_t sendProgressAt = 0;  // loop time (ms) the backlog began or last moved
  size_t queuedSeen = 0;        // bytes in libuv's write queue at the last look
};
