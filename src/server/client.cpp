#include "server/client.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/string_builder.h"
#include "base/tagged_reader.h"
#include "base/tagged_writer.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/resource_limits.h"
#include "server/allocation_faults.h"
#include "server/get_settings_request.h"
#include "server/login_request.h"
#include "server/ping_request.h"
#include "server/request.h"
#include "server/server.h"
#include "server/set_login_request.h"
#include "server/set_settings_request.h"
#include "server/status_request.h"
#include "server/tls_channel.h"
#include "server/uv_check.h"

namespace {

// One asynchronous write: owns the bytes until libuv reports the write done.
struct PendingWrite {
  uv_write_t request;
  Client* client;  // not owned; write callbacks run before the handle's close callback
  MemoryBuffer bytes;
  uint64_t cost = 0;  // what the write counts in the client's unsent bytes
};

// Replies made while one read's items are handled are held back and go out together when the
// handling ends (or the connection closes), in the order they were made.
class HeldReplies {
 public:
  explicit HeldReplies(bool& flag) : held(flag), outer(flag) { held = true; }
  ~HeldReplies() { held = outer; }
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

 private:
  bool& held;
  bool outer;
};

// What a pending write holds besides its bytes: its record and the block allocations.
constexpr uint64_t kWriteOverhead = sizeof(PendingWrite) + 64;

using CreateRequest = Request* (*)(Client& client, NioTag& item);

struct RequestKind {
  uint8_t tag;
  bool loginRequired;
  CreateRequest create;
  ServerStats::RequestKind counter;
};

Request* CreatePing(Client& client, NioTag&) {
  return new PingRequest(client);
}

Request* CreateGetSettings(Client& client, NioTag&) {
  return new GetSettingsRequest(client);
}

Request* CreateSetSettings(Client& client, NioTag& item) {
  return new SetSettingsRequest(client, item);
}

Request* CreateLogin(Client& client, NioTag& item) {
  return new LoginRequest(client, item);
}

Request* CreateSetLogin(Client& client, NioTag&) {
  return new SetLoginRequest(client);
}

Request* CreateStatus(Client& client, NioTag&) {
  return new StatusRequest(client);
}

// The requests a connection may make.
constexpr RequestKind kRequestKinds[] = {
    {PingRequest::kTag, false, CreatePing, ServerStats::RequestPing},
    {GetSettingsRequest::kTag, true, CreateGetSettings, ServerStats::RequestGetSettings},
    {SetSettingsRequest::kTag, true, CreateSetSettings, ServerStats::RequestSetSettings},
    {LoginRequest::kTag, false, CreateLogin, ServerStats::RequestLogin},
    {SetLoginRequest::kTag, true, CreateSetLogin, ServerStats::RequestSetLogin},
    {StatusRequest::kTag, true, CreateStatus, ServerStats::RequestStatus},
};

static_assert(
    [] {
      for (const RequestKind& kind : kRequestKinds)
        if (kind.create == nullptr) return false;
      return true;
    }(),
    "every request kind in the table is served");

const RequestKind* FindRequestKind(uint8_t tag) {
  for (const RequestKind& kind : kRequestKinds)
    if (kind.tag == tag) return &kind;
  return nullptr;
}

const uint8_t kStreamHeader[6] = {'t', 'i', 'o', 0, 1, 0};

}  // namespace

Client::Client() noexcept {
  std::memset(&tcp, 0, sizeof tcp);
  tcp.data = this;
}

Client::~Client() {
  dropRequest();
}

void Client::sendHandshake() {
  MemoryBuffer bytes;
  {
    TaggedBufferWriter writer(bytes);
    writer.WriteBytes(kStreamHeaderTag, kStreamHeader, sizeof kStreamHeader);
    writer.WriteInt32(kProtocolVersionTag, kProtocolVersion);
  }
  send(bytes);
}

void Client::send(MemoryBuffer& buffer) {
  AllocationPoint(AllocationSite::kReply);
  MemoryBuffer bytes(std::move(buffer));
  buffer.Clear();
  if (bytes.Size() > 0xFFFFFFFFu) throw Exception("MemoryBuffer is too big");
  if (outgoing.Size() == 0) {
    outgoing = std::move(bytes);  // the reply's own block, not copied
  } else {
    if (outgoing.Size() + bytes.Size() > 0xFFFFFFFFu) flushReplies();
    outgoing.Append(bytes.Data(), bytes.Size());
  }
  if (!holdReplies) flushReplies();
}

void Client::flushReplies() {
  if (isClosing) outgoing.Clear();  // closed for its unread replies: nothing more goes out
  if (tls != nullptr) {
    flushTls();
    return;
  }
  if (outgoing.Size() == 0) return;
  MemoryBuffer bytes(std::move(outgoing));
  outgoing.Clear();
  transmit(bytes);
}

void Client::transmit(MemoryBuffer& bytes) {
  uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(&tcp);
  uint64_t done = 0;
  // Nothing queued before: the bytes go straight to the socket, and only what it does not take
  // now waits in a write of its own.
  if (tcp.write_queue_size == 0 && uv_is_writable(stream)) {
    uv_buf_t piece = uv_buf_init(bytes.Data(), static_cast<unsigned int>(bytes.Size()));
    int written = uv_try_write(stream, &piece, 1);
    if (written >= 0) {
      done = static_cast<uint64_t>(written);
      if (done == bytes.Size()) return;
    } else if (written != UV_EAGAIN) {
      reportSendFailure(written);
      return;
    }
  }
  std::unique_ptr<PendingWrite> write(new PendingWrite);
  write->client = this;
  write->bytes = std::move(bytes);
  write->request.data = write.get();
  uv_buf_t piece = uv_buf_init(write->bytes.Data() + done,
                               static_cast<unsigned int>(write->bytes.Size() - done));
  int code = uv_write(&write->request, stream, &piece, 1, onWriteDone);
  if (code != 0) {
    reportSendFailure(code);
    return;  // the record is freed here
  }
  write->cost = write->bytes.Size() + kWriteOverhead;
  if (unsentWrites == 0) {  // a backlog begins: the send timeout counts from here
    sendProgressAt = uv_now(owner->loop());
    queuedSeen = tcp.write_queue_size;
  }
  unsentBytes += write->cost;
  ++unsentWrites;
  if (unsentBytes > peakHeld) peakHeld = unsentBytes;
  owner->unsentReplies().add(budgetCounted, write->cost);
  write.release();  // onWriteDone frees it
  // A peer that does not read its replies must not make the server hold them without limit. One
  // reply, however large, may always wait alone.
  if (unsentBytes > kMaxUnsentBytes && unsentWrites > 1 && !isClosing) {
    StringBuilder text;
    text.Append("Client [").Append(addressText()).Append("]: more than ");
    text.AppendFormat("%llu", static_cast<unsigned long long>(kMaxUnsentBytes));
    text.Append(" bytes of replies not taken by the peer, closing the connection");
    SystemWriteLog(Warn, text.CStr());
    // The request sending this reply may be running right now: it is left to whoever runs it
    // (or to the client's end), only the connection starts closing.
    closeHandle();
  }
  // The server-wide budget: looked at only when the total is past it.
  if (owner->unsentReplies().over())
    owner->unsentReplies().enforce(owner->clients(), owner->stats());
}

void Client::reportSendFailure(int code) {
  // A send fails when the peer has reset or left: a line the peer causes, bounded like a
  // disconnect's.
  uint64_t suppressed = 0;
  if (owner != nullptr && !owner->refusals().allow(addressText(), PeerLine::Disconnect,
                                                   uv_now(owner->loop()), &suppressed))
    return;
  StringBuilder context;
  context.Append("Send to client [").Append(addressText()).Append(']');
  StringBuilder text;
  text.Append(uvErrorText(code, context.CStr()));
  RefusalLog::appendSuppressed(text, suppressed);
  SystemWriteLog(Warn, text.CStr());
}

void Client::sendError(const char* text) {
  MemoryBuffer bytes;
  {
    TaggedBufferWriter writer(bytes);
    writer.WriteString(kErrorTag, CountedString(text));
  }
  send(bytes);
}

void Client::logFailure(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    logRefusal(outOfMemoryText().CStr());
    return;
  }
  // What the peer did wrong is one line, rate-limited per address; a call stack is only for the
  // server's own faults.
  if (dynamic_cast<const PeerException*>(&e) != nullptr ||
      dynamic_cast<const TaggedReaderException*>(&e) != nullptr) {
    logRefusal(e.what());
    return;
  }
  StringBuilder text;
  text.Append("Client [").Append(addressText()).Append("]: ").Append(ExceptionReport(e));
  SystemWriteLog(Warn, text.CStr());
}

void Client::logRefusal(const char* reason) {
  if (owner == nullptr) {
    StringBuilder text;
    text.Append("Client [").Append(addressText()).Append("]: ").Append(reason);
    SystemWriteLog(Warn, text.CStr());
    return;
  }
  owner->refusals().refuse(addressText(), reason, uv_now(owner->loop()));
}

void Client::abortWithError(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    failureCause = ServerStats::RefusedError;
    endForMemory();  // no error item: it would need memory
    return;
  }
  logFailure(e);
  if (owner != nullptr && !isClosing) owner->stats().refuse(failureCause);
  failureCause = ServerStats::RefusedError;
  if (owner != nullptr) {
    try {
      sendError(e.what());
    } catch (const std::exception&) {
      // the connection is closed below whether or not the error item could be sent
    }
  }
  close();
}

void Client::abort(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    endForMemory();
    return;
  }
  logFailure(e);
  if (owner != nullptr && !isClosing) owner->stats().refuse(ServerStats::RefusedAborted);
  close();
}

void Client::close() {
  dropRequest();
  flushReplies();  // what was answered before the close still goes out, then the handle closes
  if (tls != nullptr && !isClosing) {
    tls->shutdown();  // close_notify after the last reply
    flushTls();
  }
  closeHandle();
}

void Client::closeHandle() {
  if (owner == nullptr || isClosing) return;
  isClosing = true;
  owner->connectionClosing(*this);  // no longer counted by the connection limits
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp)))
    uv_close(reinterpret_cast<uv_handle_t*>(&tcp), onClose);
}

void Client::onClose(uv_handle_t* handle) {
  Client* client = static_cast<Client*>(handle->data);
  bool heldMuch = client->peakHeld > kReleaseMemoryAfter;
  if (client->owner != nullptr)
    client->owner->removeClient(client);
  else
    delete client;
  // What a connection held in many small blocks would otherwise stay with the process.
  if (heldMuch) platform::ReleaseFreeMemory();
}

void Client::attachRequest(Request* request) {
  std::unique_ptr<Request> owned(request);
  if (currentRequest != nullptr) {
    StringBuilder text;
    text.Append("The previous request ");
    currentRequest->appendName(text).Append(" is not yet completed");
    throw PeerException(text.CStr());
  }
  currentRequest = owned.release();
  if (owner != nullptr && currentRequest->runsAtCheckPass()) owner->queueRequest(currentRequest);
}

void Client::dropRequest() {
  Request* request = currentRequest;
  if (request == nullptr) return;
  currentRequest = nullptr;
  if (owner != nullptr) owner->unqueueRequest(request);
  if (request == inUse) {
    inUseDropped = true;  // its operation is still on the stack: InUse destroys it afterwards
    return;
  }
  delete request;
}

Client::InUse::InUse(Client& owner, Request* request) noexcept : client(owner) {
  owner.inUse = request;
  owner.inUseDropped = false;
}

Client::InUse::~InUse() {
  Request* request = client.inUse;
  bool dropped = client.inUseDropped;
  client.inUse = nullptr;
  client.inUseDropped = false;
  if (dropped) delete request;
}

bool Client::runRequest(Request& request) {
  // Only the connection's current request is queued, and no operation of a request runs inside
  // another's: the deferred destruction below relies on both.
  LARCH_ASSERT(&request == currentRequest);
  LARCH_ASSERT(inUse == nullptr);
  bool keep;
  {
    InUse use(*this, &request);
    keep = request.run();
    if (use.dropped()) return false;  // ended with its connection; destroyed by use
  }
  if (!keep) {
    if (owner != nullptr) owner->unqueueRequest(&request);
    delete &request;  // clears the current request
  }
  return keep;
}

void Client::setServedSettings(const SettingsDigest& digest) {
  if (servedDigest == nullptr) servedDigest = std::make_unique<SettingsDigest>();
  *servedDigest = digest;
}

const char* Client::addressText() {
  if (!address.Empty()) return address.CStr();
  sockaddr_storage peer;
  int length = sizeof peer;
  bool known = owner != nullptr &&
               uv_tcp_getpeername(&tcp, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  return keepAddress(known ? &peer : nullptr);
}

const char* Client::keepAddress(const sockaddr_storage* peer) {
  char text[INET6_ADDRSTRLEN + 16] = "???";
  if (peer != nullptr && peer->ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(peer);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    // "%u.%u.%u.%u:%u", without printf: this runs for every connection
    char* out = text;
    char* end = text + sizeof text;
    for (int i = 0; i < 4; ++i) {
      out = std::to_chars(out, end, b[i]).ptr;
      *out++ = i < 3 ? '.' : ':';
    }
    out = std::to_chars(out, end, ntohs(in->sin_port)).ptr;
    *out = '\0';
  } else if (peer != nullptr && peer->ss_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
    char name[INET6_ADDRSTRLEN] = "";
    uv_ip6_name(in6, name, sizeof name);
    std::snprintf(text, sizeof text, "%s:%u", name, static_cast<unsigned>(ntohs(in6->sin6_port)));
  }
  address = text;
  return address.CStr();
}

void Client::dispatch(NioTag& item) {
  const RequestKind* kind = FindRequestKind(item.tag);
  if (kind == nullptr) throw PeerException("Unknown request");
  if (kind->loginRequired && !isLoggedIn) {
    failureCause = ServerStats::RefusedLoginRequired;
    throw PeerException("Login required");
  }
  loginStartedAt = kind->tag == LoginRequest::kTag ? uv_now(owner->loop()) : 0;
  AllocationPoint(AllocationSite::kRequest);
  attachRequest(kind->create(*this, item));
  if (owner != nullptr) owner->stats().served(kind->counter);
}

void Client::checkStreamHeader(NioTag& item) {
  if (item.tag != kStreamHeaderTag) ThrowInvalidTag(kStreamHeaderTag, item.tag);
  if (item.size != sizeof kStreamHeader) throw TaggedReaderException("Invalid tag stream format");
  uint8_t value[sizeof kStreamHeader];
  item.ReadValue(value, sizeof value);
  if (std::memcmp(value, kStreamHeader, sizeof value) != 0)
    throw TaggedReaderException("Invalid tag stream format");
}

void Client::checkProtocolVersion(NioTag& item) {
  if (item.tag != kProtocolVersionTag) ThrowInvalidTag(kProtocolVersionTag, item.tag);
  uint8_t value[4];
  item.ReadValue(value, sizeof value);  // the wrong-size text unless exactly 4 bytes
  int32_t version = static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 |
                                         static_cast<uint32_t>(value[3]) << 24);
  if (version != kProtocolVersion) throw PeerException("Неверная версия протокола взаимодействия");
}

void Client::processItem(NioTag& item) {
  try {
    switch (state) {
      case ExpectStreamHeader:  // the client's stream header item
        checkStreamHeader(item);
        state = ExpectProtocolVersion;
        break;
      case ExpectProtocolVersion:  // then its protocol version
        checkProtocolVersion(item);
        state = Requests;
        if (sourceCounted) owner->limits().handshakeDone(peerSource);
        break;
      case Requests:  // a new request, or an item for the current one
        if (currentRequest == nullptr) {
          dispatch(item);
        } else {
          LARCH_ASSERT(inUse == nullptr);
          InUse use(*this, currentRequest);
          if (!currentRequest->onItem(item)) dropRequest();  // nothing when it is gone already
        }
        break;
    }
  } catch (const std::exception& e) {
    abortWithError(e);
  }
}

void Client::onAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  Client* client = static_cast<Client*>(handle->data);
  buf->base = nullptr;
  buf->len = 0;
  // Nothing is closed here: libuv calls onRead right after with what this leaves in buf, and
  // closing stops the reading that call still needs. An empty buffer makes it UV_ENOBUFS there.
  try {
    buf->base = client->owner->receiving().block();
    buf->len = ReceiveBlocks::kBlockSize;
  } catch (...) {
    buf->base = nullptr;
    buf->len = 0;
  }
}

void Client::onRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  Client* client = static_cast<Client*>(stream->data);
  try {
    if (count > 0)
      client->received(count, buf);
    else if (count == UV_ENOBUFS)  // onAlloc had no block for the read
      client->endForMemory();
    else if (count < 0)
      client->disconnected(count);
  } catch (const std::exception& e) {
    try {
      client->abort(e);
    } catch (...) {
      client->close();
    }
  }
}

void Client::received(ssize_t count, const uv_buf_t* buf) {
  if (tls != nullptr) {
    receivedTls(count, buf);
    return;
  }
  owner->receiving().queue(reader, buf->base, static_cast<uint32_t>(count));
  if (reader.Total() > peakHeld) peakHeld = reader.Total();
  lastReceivedAt = uv_now(owner->loop());
  if (!holdPreLogin()) return;
  serveItems();
}

bool Client::holdPreLogin() {
  ConnectionLimits::Hold hold = countPreLogin();
  if (hold == ConnectionLimits::Held) return true;
  failureCause = ServerStats::RefusedMemory;
  abortWithError(PeerException(hold == ConnectionLimits::ShareUsedUp
                                   ? "Memory for connections not logged in from this source "
                                     "is used up"
                                   : "Memory for connections not logged in is used up"));
  return false;
}

ConnectionLimits::Hold Client::countPreLogin() {
  // On the TLS port what TLS holds of the peer's input counts too.
  uint64_t wanted = 0;
  if (!isLoggedIn && !isClosing) wanted = reader.Total() + (tls != nullptr ? tls->held() : 0);
  return owner->limits().holdPreLogin(peerSource, preLoginBytes, wanted);
}

void Client::setLoggedIn(bool value) noexcept {
  isLoggedIn = value;
  if (value && countedNotLoggedIn && owner != nullptr) {
    countedNotLoggedIn = false;
    owner->limits().loggedIn(peerSource);
  }
}

bool Client::serveItems() {
  if (owner == nullptr || isClosing) return true;
  // A bounded number of items per pass of the loop, so that one connection's pipelined requests
  // cannot hold the others up; the rest wait, with reading stopped, for the next pass. The bound
  // is never applied where the current request would take the items up to the next check pass.
  const uint32_t budget = owner->limits().settings.itemsPerPass;
  uint32_t handled = 0;
  bool more = false;
  HeldReplies held(holdReplies);
  // Every item complete in the queue is handled now; once the connection is closing the rest is
  // dropped, so that one bad read cannot turn into a flood of failures.
  while (owner != nullptr && !isClosing) {
    if (budget != 0 && handled >= budget &&
        (currentRequest == nullptr || !currentRequest->answersAtNextPass())) {
      more = true;
      break;
    }
    NioTag* item;
    try {
      item = reader.NextTag();
      // An item too large for this connection is refused as soon as its header is read, before
      // its value is buffered (or, complete in one read, before it is processed).
      if (item != nullptr)
        checkItemSize(item->size);
      else if (reader.CurrentState() == NioTaggedReader::kExpectValue)
        checkItemSize(reader.Item().size);
    } catch (const std::exception& e) {  // too large, or a size no item may have
      abortWithError(e);
      break;
    }
    if (item == nullptr) break;
    ++handled;
    processItem(*item);
  }
  flushReplies();
  // A connection that has read everything it received keeps no block while it waits: idle
  // connections cost their own bookkeeping only.
  reader.ReleaseRead();
  if (owner == nullptr || isClosing) return true;
  if (more) {
    itemStartedAt = 0;  // the items wait for the server, not for the peer
    pauseReading();
  } else {
    resumeReading();
    bool partial = reader.Total() > 0 || reader.CurrentState() != NioTaggedReader::kExpectHeader ||
                   (tls != nullptr && tls->partialRecord());
    // Before login an item must be complete within its deadline from its first byte; once
    // logged in (a large settings text on a slow link) only from the last bytes received.
    if (!partial)
      itemStartedAt = 0;
    else if (itemStartedAt == 0 || handled > 0 || isLoggedIn)
      itemStartedAt = uv_now(owner->loop());
  }
  countPreLogin();  // less is held now: never refused
  return !more;
}

void Client::pauseReading() {
  if (readingPaused) return;
  readingPaused = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp));
  owner->waitForPass(*this);
}

void Client::resumeReading() {
  if (!readingPaused) return;
  readingPaused = false;
  owner->stopWaiting(*this);
  int code = uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp), onAlloc, onRead);
  if (code != 0) {
    uvCheck(code, "Start read client socket", true);
    close();
  }
}

const char* Client::overdue(uint64_t now, const LimitSettings& limits,
                            uint32_t* seconds) const noexcept {
  if (isClosing) return nullptr;
  auto passed = [now](uint64_t since, uint32_t limit) {
    return limit != 0 && since != 0 && now - since >= static_cast<uint64_t>(limit) * 1000;
  };
  if (state != Requests && passed(connectedAt, limits.handshakeTimeout)) {
    *seconds = limits.handshakeTimeout;
    return "handshake not completed";
  }
  if (currentRequest != nullptr && currentRequest->awaitsLoginProof() &&
      passed(loginStartedAt, limits.loginTimeout)) {
    *seconds = limits.loginTimeout;
    return "login proof not received";
  }
  if (passed(itemStartedAt, limits.itemTimeout)) {
    *seconds = limits.itemTimeout;
    return "item not completed";
  }
  if (passed(lastReceivedAt, limits.idleTimeout)) {
    *seconds = limits.idleTimeout;
    return "nothing received";
  }
  return nullptr;
}

uint32_t Client::itemSizeLimit() const noexcept {
  return isLoggedIn ? kMaxItemSize : kMaxItemSizeBeforeLogin;
}

void Client::checkItemSize(uint32_t declared) const {
  uint32_t limit = itemSizeLimit();
  if (declared <= limit) return;
  StringBuilder text;
  text.Append("Item too large: ")
      .AppendUInt(declared)
      .Append(" bytes, at most ")
      .AppendUInt(limit)
      .Append(isLoggedIn ? " allowed" : " allowed before login");
  throw TaggedReaderException(text.CStr());
}

void Client::disconnected(ssize_t code) {
  // A disconnect is the peer's doing: its lines are bounded per source and server-wide, so that a
  // flood of connections that open and reset cannot fill the log.
  uint64_t suppressed = 0;
  if (owner->refusals().allow(addressText(), PeerLine::Disconnect, uv_now(owner->loop()),
                              &suppressed)) {
    if (code != UV_EOF) uvCheck(static_cast<int32_t>(code), "Client input", true);
    StringBuilder text;
    text.Append("Клиент ").Append(addressText()).Append(" отключился");
    RefusalLog::appendSuppressed(text, suppressed);
    SystemWriteLog(Info, text.CStr());
    owner->logConnectionCount(1);
  }
  close();
}

void Client::onWriteDone(uv_write_t* request, int status) {
  std::unique_ptr<PendingWrite> write(static_cast<PendingWrite*>(request->data));
  Client* client = write->client;
  try {
    // Every write counted when it was started is uncounted here, once.
    LARCH_ASSERT(client->unsentWrites > 0 && client->unsentBytes >= write->cost);
    client->unsentBytes -= write->cost;
    --client->unsentWrites;
    if (client->owner != nullptr) {
      client->owner->unsentReplies().remove(client->budgetCounted, write->cost);
      client->sendProgressAt = uv_now(client->owner->loop());
    }
    // Writes cancelled by our own close are not failures worth a line each.
    if (status < 0 && !(status == UV_ECANCELED && client->isClosing))
      client->reportSendFailure(status);
  } catch (const std::exception& e) {
    try {
      client->abort(e);
    } catch (...) {
      client->close();
    }
  }
}
