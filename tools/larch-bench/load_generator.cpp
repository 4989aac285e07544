/*
 * Opens many loopback TCP connections from one thread, over a single epoll set, and times requests
 * against replies in four modes. Run starts connections in refill and waits in poll, which
 * refreshes the shared clock now and hands events to onEvent. From there readInput collects bytes,
 * the parsers turn them into replies, and issueRequests and flush send what comes next. Several of
 * these steps can close the connection they work on, so callers check fd or the returned bool
 * before going on. The counters started, active and connecting tell finished when the run is over.
 */
#include "load_generator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>

namespace {

// A sig_atomic_t, so a signal handler may set it. It is shared by all generators in the process,
// and nothing here sets it back to 0.
volatile std::sig_atomic_t g_stop = 0;

// The opening items each side sends first: stream header "tio",0,1,0 and protocol version 10.
constexpr uint8_t kHandshake[14] = {0xC9, 0x06, 't',  'i',  'o',  0x00, 0x01,
                                    0x00, 0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};
// A ping is item 6 followed by a second item (the empty item 9) in the same write.
constexpr uint8_t kPing[4] = {0x06, 0x00, 0x09, 0x00};
constexpr int kTagPong = 103, kTagError = 13;
constexpr int kTagLogin = 64, kTagProof = 21, kTagSalt = 22, kTagNonce = 24, kTagEnd = 9;
constexpr int kTagLoginOk = 10, kTagLoginFailed = 11, kTagGetSettings = 39;
constexpr int kMaxConnecting = 64;  // connects in progress at once
constexpr int kMaxWarnings = 5;     // diagnostics printed per run

// The monotonic clock is not moved by changes to the wall clock, which would otherwise distort
// latencies. 2 s and 5 ns give 2'000'000'005.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads errno, so call it straight after the failed call.
std::runtime_error SystemError(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Up to 240 bytes the header is tag and size. Above that it is 0xFF, the tag and the size in four
// bytes, lowest first: 300 bytes give FF, tag, 2C 01 00 00. parseItems reads the same two forms.
void AppendItem(std::string& out, int tag, const void* data, size_t size) {
  if (size <= 240) {
    out.push_back(static_cast<char>(tag));
    out.push_back(static_cast<char>(size));
  } else {
    uint32_t n = static_cast<uint32_t>(size);
    char header[6] = {static_cast<char>(0xFF),    static_cast<char>(tag),
                      static_cast<char>(n),       static_cast<char>(n >> 8),
                      static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    out.append(header, 6);
  }
  out.append(static_cast<const char*>(data), size);
}

// Wire text: ASCII goes as is; anything else as the UTF-8 marker 07 0B followed by UTF-8.
std::string EncodeText(const std::string& text) {
  for (unsigned char ch : text)
    if (ch >= 0x80) return std::string("\x07\x0B", 2) + text;
  return text;
}

// Wire text back to UTF-8 for messages (Windows-1251 letters; other high bytes become '?').
std::string DecodeText(const uint8_t* p, uint32_t n) {
  if (n >= 2 && p[0] == 0x07 && p[1] == 0x0B) return std::string(p + 2, p + n);
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    // Bytes C0 to FF map in one run onto U+0410 to U+044F; A8 and B8 lie outside that run and are
    // mapped singly.
    unsigned cp = p[i];
    if (cp >= 0xC0)
      cp = 0x410 + (cp - 0xC0);
    else if (cp == 0xA8)
      cp = 0x401;
    else if (cp == 0xB8)
      cp = 0x451;
    else if (cp >= 0x80)
      cp = '?';
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      // Two UTF-8 bytes are enough, since no code point here exceeds U+0451. Byte C0 becomes
      // U+0410 and is written as D0 90.
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

void Sha256(const std::string& data, uint8_t digest[32]) {
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) || size != 32)
    throw std::runtime_error("SHA-256 failed");
}

// The login proof: SHA-256(SHA-256(name ":" salt ":" password) ":" nonce).
void LoginProof(const std::string& name, const uint8_t salt[16], const std::string& password,
                const uint8_t nonce[16], uint8_t proof[32]) {
  uint8_t account[32];
  // Salt, nonce and the inner digest go in as raw bytes, not hex. Building the strings from
  // pointer ranges keeps zero bytes that a C string would cut off.
  Sha256(name + ':' + std::string(salt, salt + 16) + ':' + password, account);
  Sha256(std::string(account, account + 32) + ':' + std::string(nonce, nonce + 16), proof);
}

}  // namespace

// A slot that is reused: startConnection overwrites everything but the slot number and the
// generation. Both buffers carry a position, so consuming a few bytes does not shift the rest.
struct LoadGenerator::Conn {
  // Moves from left to right; raw mode goes from Connecting straight to Running.
  enum class Phase { Closed, Connecting, Handshake, Running };
  // One mix iteration walks through these in order and returns to Idle, where the next login may
  // start on the same connection.
  enum class MixStep { Idle, Challenge, LoginAnswer, Settings };

  size_t slot = 0;
  uint32_t generation = 0;  // bumped per connection, so stale events for a reused slot are ignored
  int fd = -1;
  Phase phase = Phase::Closed;
  bool wantWrite = false;  // EPOLLOUT is in the registered interest
  std::string in;          // received bytes not yet parsed, from inPos
  size_t inPos = 0;
  std::string out;  // bytes not yet sent, from outPos
  size_t outPos = 0;
  std::deque<int64_t> sentAt;  // start time of each request in flight, oldest first
  int64_t started = 0;         // churn: connect time; mix: start of the iteration
  bool exchanged = false;      // churn, idle: its one request has been answered
  MixStep mix = MixStep::Idle;
  uint8_t salt[16] = {}, nonce[16] = {};
  bool haveSalt = false, haveNonce = false;
  int settingsItem = 0;  // mix: items of the settings reply seen so far
};

LoadGenerator::LoadGenerator(const BenchOptions& benchOptions) : options(benchOptions) {
  if (options.connections < 1) throw std::runtime_error("need at least one connection");
  if (options.depth < 1) throw std::runtime_error("need at least one request in flight");
  // An empty reply would match without consuming anything, so parseRawReplies could not make
  // progress.
  if (options.raw && (options.rawRequest.empty() || options.rawReply.empty()))
    throw std::runtime_error("raw mode needs request and reply bytes");
  if (options.raw && options.mode == BenchMode::Mix)
    throw std::runtime_error("mix mode speaks the Larch protocol only");
  epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) throw SystemError("epoll_create1");
  conns.resize(options.connections);
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i] = std::make_unique<Conn>();
    conns[i]->slot = i;
  }
}

// Closes the sockets directly, which also covers a Run left by an exception.
LoadGenerator::~LoadGenerator() {
  for (auto& c : conns)
    if (c->fd >= 0) ::close(c->fd);
  if (epoll >= 0) ::close(epoll);
}

// Just sets the flag. Run sees it after the current poll, whose wait is capped at 100 ms.
void LoadGenerator::RequestStop() {
  g_stop = 1;
}

void LoadGenerator::warn(const Conn& c, const std::string& text) {
  if (options.quiet || ++warnings > kMaxWarnings) return;
  std::fprintf(stderr, "larch-bench: connection %zu: %s\n", c.slot, text.c_str());
}

void LoadGenerator::startConnection(Conn& c) {
  ++started;
  if (options.mode == BenchMode::Churn) ++result.issued;  // a churn request is a connection
  const size_t slot = c.slot;
  // Saved before the assignment below resets the object. The raised generation lets poll tell this
  // connection's events from those of the slot's previous one.
  const uint32_t generation = c.generation + 1;
  c = Conn();
  c.slot = slot;
  c.generation = generation;
  c.started = now;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) throw SystemError("socket");
  int one = 1;
  // small requests must leave at once, not wait for the previous reply's ACK
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Counters and phase are set before connect, so that a failure at once can go through
  // failConnection and closeConnection, which take both counts back.
  ++active;
  ++connecting;
  c.phase = Conn::Phase::Connecting;
  int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS is the normal answer on a non-blocking socket; epoll reports the outcome later as
  // writable.
  if (rc < 0 && errno != EINPROGRESS) {
    std::string why = std::string("connect: ") + std::strerror(errno);
    failConnection(c, why.c_str());
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  // Slot in the high half, generation in the low half: slot 3, generation 2 gives
  // 0x0000000300000002.
  ev.data.u64 = (static_cast<uint64_t>(c.slot) << 32) | c.generation;
  c.wantWrite = true;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev) < 0) throw SystemError("epoll_ctl");
  // Comes after the registration, because onConnected ends in flush, which may modify the epoll
  // entry and needs it to exist.
  if (rc == 0) onConnected(c);
}

// Harmless on a closed slot, so Run can call it for all of them at the end. Counts no failure;
// that is failConnection's part.
void LoadGenerator::closeConnection(Conn& c) {
  if (c.fd < 0) return;
  if (c.phase == Conn::Phase::Connecting) --connecting;
  ::close(c.fd);  // also removes it from the epoll set
  c.fd = -1;
  c.phase = Conn::Phase::Closed;
  --active;
}

// Charges the requests lost with the connection. In pipeline mode that is everything in flight, so
// three unanswered pings add three failures; churn and mix lose at most one. Idle mode counts the
// lost connection alone.
void LoadGenerator::failConnection(Conn& c, const char* why) {
  warn(c, why);
  ++result.connFailures;
  switch (options.mode) {
    case BenchMode::Pipeline:
      result.failures += c.sentAt.size();
      break;
    case BenchMode::Churn:
      if (!c.exchanged) ++result.failures;
      break;
    case BenchMode::Mix:
      if (c.mix != Conn::MixStep::Idle) ++result.failures;
      break;
    case BenchMode::Idle:
      break;
  }
  c.sentAt.clear();
  closeConnection(c);
}

void LoadGenerator::onConnected(Conn& c) {
  // Lowered here, and the phase changes before anything below can close the connection; otherwise
  // closeConnection would lower the count a second time.
  --connecting;
  if (options.raw) {
    c.phase = Conn::Phase::Running;
    ++result.established;
    issueRequests(c);
  } else {
    c.phase = Conn::Phase::Handshake;
    c.out.append(reinterpret_cast<const char*>(kHandshake), sizeof kHandshake);
  }
  flush(c);
}

// Only fills c.out or closes the connection; the callers send with flush. Calling it again is
// harmless, since each mode first checks what is already in flight.
void LoadGenerator::issueRequests(Conn& c) {
  const std::string& request =
      options.raw ? options.rawRequest : std::string(reinterpret_cast<const char*>(kPing), 4);
  switch (options.mode) {
    case BenchMode::Pipeline:
      // Tops up to depth without passing the total shared by all connections. With depth 4, one in
      // flight and 98 of 100 issued, it adds two and stops at three.
      while (c.sentAt.size() < static_cast<size_t>(options.depth) &&
             result.issued < options.requests && !g_stop) {
        c.out += request;
        c.sentAt.push_back(now);
        ++result.issued;
      }
      // Closing brings active down, which is how finished learns that a pipeline run has ended.
      if (c.sentAt.empty()) closeConnection(c);  // nothing left to ask
      break;
    case BenchMode::Churn:
    case BenchMode::Idle:
      if (!c.exchanged && c.sentAt.empty()) {
        c.out += request;
        // Churn counts from the start of the connect, so its latency includes connection setup and
        // handshake.
        c.sentAt.push_back(options.mode == BenchMode::Churn ? c.started : now);
        if (options.mode == BenchMode::Idle) ++result.issued;
      }
      break;
    case BenchMode::Mix:
      if (c.mix != Conn::MixStep::Idle) break;
      if (result.issued < options.requests && !g_stop) {
        queueMixLogin(c);
      } else {
        closeConnection(c);
      }
      break;
  }
}

// Starts the clock for a whole iteration, which stops at the last settings item. Salt and nonce
// are marked missing so that an old challenge cannot be answered twice.
void LoadGenerator::queueMixLogin(Conn& c) {
  ++result.issued;
  c.started = now;
  c.mix = Conn::MixStep::Challenge;
  c.haveSalt = c.haveNonce = false;
  std::string name = EncodeText(options.user);
  AppendItem(c.out, kTagLogin, name.data(), name.size());
}

// Sends until the buffer is empty or the socket is full. Unsent bytes stay behind outPos, and
// updateInterest asks for the event that resumes the work. The fd check matters because
// issueRequests may just have closed the connection.
void LoadGenerator::flush(Conn& c) {
  if (c.fd < 0) return;
  while (c.outPos < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      std::string why = std::string("send: ") + std::strerror(errno);
      failConnection(c, why.c_str());
      return;
    }
    c.outPos += static_cast<size_t>(n);
  }
  if (c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
  }
  updateInterest(c);
}

void LoadGenerator::updateInterest(Conn& c) {
  // Write interest is kept only while needed: epoll is level-triggered here, and an idle socket is
  // nearly always writable, so the loop would spin. Skipping unchanged states saves a system call.
  bool want = c.phase == Conn::Phase::Connecting || c.outPos < c.out.size();
  if (want == c.wantWrite) return;
  epoll_event ev{};
  ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.u64 = (static_cast<uint64_t>(c.slot) << 32) | c.generation;
  if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev) < 0) throw SystemError("epoll_ctl");
  c.wantWrite = want;
}

void LoadGenerator::onEvent(Conn& c, uint32_t events) {
  if (c.phase == Conn::Phase::Connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect wakes epoll too; SO_ERROR tells success from failure.
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      std::string why = std::string("connect: ") + std::strerror(err);
      failConnection(c, why.c_str());
      return;
    }
    onConnected(c);
    if (c.fd < 0) return;
  }
  // Errors and hang-ups are read as well, so recv can give the reason and replies that arrived
  // earlier are still counted.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    if (!readInput(c)) return;
  }
  if ((events & EPOLLOUT) && c.fd >= 0) flush(c);
}

// Reads what is there, handles every complete reply, then sends what the replies released.
// Returns false when the connection is gone.
bool LoadGenerator::readInput(Conn& c) {
  char buffer[65536];
  bool eof = false;
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c.in.append(buffer, static_cast<size_t>(n));
      // A short read most likely emptied the socket. If more is there, epoll reports it again, so
      // a further recv is spared.
      if (static_cast<size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    std::string why = std::string("recv: ") + std::strerror(errno);
    parseInput(c);  // what arrived before the error still counts
    // parseInput may already have failed the connection; it must not be counted twice.
    if (c.fd >= 0) failConnection(c, why.c_str());
    return false;
  }
  parseInput(c);
  if (c.fd < 0) return false;
  if (eof) {
    failConnection(c, "closed by the server");
    return false;
  }
  if (c.phase == Conn::Phase::Running) {
    // The connection has served its one request. refill later opens the next one in a free slot.
    if (options.mode == BenchMode::Churn && c.exchanged) {
      closeConnection(c);
      return false;
    }
    issueRequests(c);
    if (c.fd < 0) return false;
  }
  flush(c);
  return c.fd >= 0;
}

void LoadGenerator::parseInput(Conn& c) {
  bool ok = true;
  if (c.phase == Conn::Phase::Handshake) ok = parseHandshake(c);
  // Not an else: replies can arrive in the same read as the end of the handshake.
  if (ok && c.phase == Conn::Phase::Running) {
    ok = options.raw ? parseRawReplies(c) : parseItems(c);
  }
  if (c.fd < 0) return;
  if (c.inPos == c.in.size()) {
    c.in.clear();
    c.inPos = 0;
  } else if (c.inPos > 65536) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
}

bool LoadGenerator::parseHandshake(Conn& c) {
  size_t have = c.in.size() - c.inPos;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data()) + c.inPos;
  // Compares just what has arrived, so a wrong first byte fails at once while a correct beginning
  // waits for the rest.
  size_t check = have < sizeof kHandshake ? have : sizeof kHandshake;
  if (std::memcmp(p, kHandshake, check) != 0) {
    // A server may answer with an error item instead. Its text is shown only if it is complete.
    if (have >= 2 && p[0] == kTagError && have >= 2u + p[1]) {
      failConnection(c, ("error item: " + DecodeText(p + 2, p[1])).c_str());
    } else {
      failConnection(c, "the server's handshake is wrong");
    }
    return false;
  }
  if (have < sizeof kHandshake) return true;  // wait for the rest
  c.inPos += sizeof kHandshake;
  c.phase = Conn::Phase::Running;
  ++result.established;
  issueRequests(c);
  return c.fd >= 0;
}

bool LoadGenerator::parseRawReplies(Conn& c) {
  const std::string& reply = options.rawReply;
  // An incomplete reply at the end stays in the buffer for the next read.
  while (c.in.size() - c.inPos >= reply.size()) {
    if (c.in.compare(c.inPos, reply.size(), reply) != 0) {
      failConnection(c, "unexpected reply bytes");
      return false;
    }
    c.inPos += reply.size();
    onReply(c);
  }
  return true;
}

bool LoadGenerator::parseItems(Conn& c) {
  for (;;) {
    size_t have = c.in.size() - c.inPos;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data()) + c.inPos;
    if (have < 2) return true;
    int tag;
    uint64_t size;
    size_t header;
    if (p[0] == 0xFF) {
      if (have < 6) return true;
      tag = p[1];
      // The top byte is widened before the shift; as an int, 0x80 << 24 would overflow.
      size = p[2] | (p[3] << 8) | (p[4] << 16) | (static_cast<uint64_t>(p[5]) << 24);
      header = 6;
      if (size > 0x7FFFFFFF) {
        failConnection(c, "item size out of range");
        return false;
      }
    } else {
      tag = p[0];
      size = p[1];
      header = 2;
    }
    // Nothing of an incomplete item is consumed, so the next read parses it again from its header.
    if (have < header + size) return true;
    // Moving on first is fine: onItem leaves c.in alone, so the pointer to the value stays valid.
    c.inPos += header + size;
    if (!onItem(c, tag, p + header, static_cast<uint32_t>(size))) return false;
  }
}

// Returns false only after failConnection, so the parser must then stop. An error item ends the
// connection in every mode.
bool LoadGenerator::onItem(Conn& c, int tag, const uint8_t* value, uint32_t size) {
  if (tag == kTagError) {
    failConnection(c, ("error item: " + DecodeText(value, size)).c_str());
    return false;
  }
  if (options.mode != BenchMode::Mix) {
    // Requiring a request in flight guarantees that onReply finds a start time to remove.
    if (tag != kTagPong || size != 0 || c.sentAt.empty()) {
      failConnection(c, ("unexpected item " + std::to_string(tag)).c_str());
      return false;
    }
    onReply(c);
    return true;
  }
  switch (c.mix) {
    case Conn::MixStep::Challenge:
      // 131 (int 21), 22 salt, 24 nonce, 83 (16 bytes), 131 (int 15), 133 "r", then the empty 9
      if (tag == kTagSalt && size == 16) {
        std::memcpy(c.salt, value, 16);
        c.haveSalt = true;
      } else if (tag == kTagNonce && size == 16) {
        std::memcpy(c.nonce, value, 16);
        c.haveNonce = true;
      } else if (tag == kTagEnd) {
        if (!c.haveSalt || !c.haveNonce) {
          failConnection(c, "challenge without salt or nonce");
          return false;
        }
        uint8_t proof[32];
        // Hashes the name as configured, without the marker that EncodeText may have put before it
        // on the wire.
        LoginProof(options.user, c.salt, options.password, c.nonce, proof);
        AppendItem(c.out, kTagProof, proof, sizeof proof);
        c.mix = Conn::MixStep::LoginAnswer;
      } else if (tag != 131 && tag != 83 && tag != 133) {
        // A salt or nonce that is not 16 bytes long also ends up here.
        failConnection(c, ("unexpected item in the challenge: " + std::to_string(tag)).c_str());
        return false;
      }
      return true;
    case Conn::MixStep::LoginAnswer:
      if (tag == kTagLoginOk) {
        c.out.append("\x27\x00", 2);  // get settings: the empty item 39
        static_assert(kTagGetSettings == 0x27);
        c.mix = Conn::MixStep::Settings;
        c.settingsItem = 0;
        return true;
      }
      // The temporary strings live until the call returns, so their c_str pointers stay valid
      // inside it.
      failConnection(c, tag == kTagLoginFailed
                            ? ("login refused: " + DecodeText(value, size)).c_str()
                            : ("unexpected login answer " + std::to_string(tag)).c_str());
      return false;
    case Conn::MixStep::Settings: {
      // the settings reply: item 1 (file bytes), item 2 (version, 4 bytes), item 4 (key list)
      static constexpr int kExpect[3] = {1, 2, 4};
      // The three items must come in this order. The index cannot leave the array, because the
      // third item sets the step to Idle and the next login answer resets it.
      if (tag != kExpect[c.settingsItem] || (tag == 2 && size != 4)) {
        failConnection(c,
                       ("unexpected item in the settings reply: " + std::to_string(tag)).c_str());
        return false;
      }
      if (++c.settingsItem == 3) {
        c.mix = Conn::MixStep::Idle;
        ++result.completed;
        result.latency.Add(now - c.started);
        result.elapsed = static_cast<double>(now) / 1e9;  // end time for now; Run subtracts
      }
      return true;
    }
    case Conn::MixStep::Idle:
      // Between iterations nothing is expected, so any item falls through to the failure below.
      break;
  }
  failConnection(c, ("unexpected item " + std::to_string(tag)).c_str());
  return false;
}

void LoadGenerator::onReply(Conn& c) {
  // Replies carry no identifier and are matched by order, so the oldest start time belongs to this
  // one.
  result.latency.Add(now - c.sentAt.front());
  c.sentAt.pop_front();
  ++result.completed;
  result.elapsed = static_cast<double>(now) / 1e9;  // end time for now; Run subtracts
  if (options.mode == BenchMode::Churn || options.mode == BenchMode::Idle) c.exchanged = true;
}

bool LoadGenerator::finished() const {
  switch (options.mode) {
    case BenchMode::Churn:
      // Churn needs all its connections started and closed again, whether they succeeded or
      // failed.
      return started >= options.requests && active == 0;
    case BenchMode::Idle:
      // Idle is done once each connection still open has had its answer; failed ones do not hold
      // it up.
      if (started < conns.size() || connecting > 0) return false;
      for (auto& c : conns)
        if (c->fd >= 0 && !c->exchanged) return false;
      return true;
    default:
      return started >= conns.size() && active == 0;
  }
}

// Meant for one call per object, since started and result are not reset here.
BenchResult LoadGenerator::Run(void (*onReady)(const BenchResult&)) {
  const bool churn = options.mode == BenchMode::Churn;
  const uint64_t connectTotal = churn ? options.requests : conns.size();
  result.latency.Reserve(churn                             ? options.requests
                         : options.mode == BenchMode::Idle ? conns.size()
                                                           : options.requests);
  now = MonotonicNs();
  const int64_t start = now;
  const int64_t deadline = start + static_cast<int64_t>(options.timeLimit * 1e9);
  std::vector<size_t> freeSlots;  // churn: slots whose connection has ended
  size_t nextSlot = 0;
  std::vector<epoll_event> events(256);

  auto refill = [&] {
    while (started < connectTotal && connecting < kMaxConnecting && !g_stop) {
      if (churn) {
        // Below this limit at least one slot is free, so the search that follows, which wraps
        // around once it reaches the end, always finds it.
        if (active >= static_cast<int>(conns.size())) break;
        // a slot is free when its connection has closed
        while (nextSlot < conns.size() && conns[nextSlot]->fd >= 0) ++nextSlot;
        if (nextSlot == conns.size()) {
          nextSlot = 0;
          continue;
        }
        startConnection(*conns[nextSlot]);
      } else {
        // The number started so far doubles as the slot index, so each slot is used once.
        startConnection(*conns[started]);
      }
    }
  };
  auto poll = [&](int64_t until) {
    int64_t wait = (until - now) / 1'000'000;
    // Milliseconds, held between 0 and 100: 250 ms left waits 100, 0.4 ms left waits 0. The cap
    // keeps the loop responsive to a stop.
    int timeout = wait < 0 ? 0 : wait > 100 ? 100 : static_cast<int>(wait);
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) throw SystemError("epoll_wait");
    for (int i = 0; i < n; ++i) {
      // Read anew for each event, so time spent on earlier events of the batch counts towards this
      // one's latency.
      now = MonotonicNs();
      Conn& c = *conns[events[i].data.u64 >> 32];
      if (c.fd < 0 || c.generation != static_cast<uint32_t>(events[i].data.u64)) continue;
      onEvent(c, events[i].events);
    }
    // Also advances the clock when no event came; without it the deadline would never be reached.
    now = MonotonicNs();
  };

  refill();
  bool timedOut = false;
  while (!finished()) {
    if (g_stop || now >= deadline) {
      // Set for a stop as well as for the time limit, and both skip the idle hold below.
      timedOut = true;
      break;
    }
    poll(deadline);
    refill();
  }
  // Until here it held the time of the last reply: a start at 100 s and a last reply at 112.5 s
  // give 12.5. Without replies it stays 0.
  result.elapsed = result.elapsed > 0 ? result.elapsed - static_cast<double>(start) / 1e9 : 0;

  if (options.mode == BenchMode::Idle && !timedOut) {
    // For idle mode this is the time until all connections were ready, and onReady runs while they
    // are still open.
    result.elapsed = static_cast<double>(now - start) / 1e9;
    if (onReady) onReady(result);
    const int64_t holdStart = now;
    const int64_t holdEnd = now + static_cast<int64_t>(options.hold * 1e9);
    while (!g_stop && now < holdEnd) poll(holdEnd);  // notices connections the server drops
    result.held = static_cast<double>(now - holdStart) / 1e9;
  }
  for (auto& c : conns) closeConnection(*c);
  // Sorting must come before any percentile or maximum is asked of the returned result.
  result.latency.Finish();
  return result;
}
