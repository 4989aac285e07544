// larch-soak: runs well-behaved clients beside hostile ones against a running larchd for a fixed
// time and reports what happened. Well-behaved clients (threads with LarchClient) ping, log in,
// read the settings and (one of them) replace them, each answer checked. Hostile connections run
// on a libuv loop of this program: random bytes, handshakes split at every offset, items declared
// huge and then trickled, connections reset mid-item, half-open connections and peers that never
// read their replies. The server's resident memory is sampled from its process id throughout.
// With --attack-seconds, it then runs each of the attacks of one host (127.2.0.2) in turn
// (stalled connections, a connection flood, a pipelined flood) and reports the ping latency of a
// polite client on another source (127.0.0.1; the server counts a /24 as one) during each, and
// with no attack for comparison.
// With --source-attack-seconds, the attacks of many hosts at once (many_sources.h), with the
// polite client's pings, an administrator's logins from 127.0.0.1, the server's memory and
// descriptors. --seconds 0 leaves the well-behaved load out.
//
//   larch-soak --port P --pid PID [--seconds S] [--clients N] [--hostile N] [--password PW]
//              [--attack-seconds S] [--source-attack-seconds S]
//
// Exit code 0 when every well-behaved request was answered, the server still answers a ping once
// the hostile connections are gone, and nothing else went wrong; 1 otherwise; 2 for bad arguments.
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/larch_client.h"
#include "many_sources.h"
#include "platform/process_info.h"
#include "platform/resource_limits.h"

namespace {

struct Options {
  uint16_t port = 0;
  int64_t pid = 0;
  int seconds = 30;
  int clients = 4;
  int hostile = 24;
  std::string password;
  int attackSeconds = 0;        // per attack; 0: no attacks
  int sourceAttackSeconds = 0;  // per attack of many sources; 0: none
};

struct Counters {
  std::atomic<uint64_t> sent{0};      // well-behaved requests made
  std::atomic<uint64_t> answered{0};  // ... and answered as expected
  std::atomic<uint64_t> errors{0};    // ... failed (with the first few texts printed)
  std::atomic<uint64_t> hostileConnections{0};
  std::atomic<uint64_t> refusedAsExpected{0};  // hostile items answered by an error item
};

Counters g_counters;
std::atomic<bool> g_stop{false};

void ReportError(const char* what, const char* text) {
  uint64_t n = ++g_counters.errors;
  if (n <= 10) std::fprintf(stderr, "larch-soak: %s: %s\n", what, text);
}

// ---- well-behaved clients ----

void WellBehaved(const Options& options, int index) {
  const CountedString host("127.0.0.1");
  const CountedString name("admin");
  const CountedString password(options.password.c_str());
  bool changer = index == 0;  // one client changes the settings; the others would only collide
  while (!g_stop.load()) {
    LarchClient client;
    const char* step = "connect";
    try {
      ++g_counters.sent;
      client.connect(host, options.port);
      ++g_counters.answered;
      for (int round = 0; round < 5 && !g_stop.load(); ++round) {
        step = "ping";
        ++g_counters.sent;
        client.ping();
        ++g_counters.answered;
        step = "login";
        ++g_counters.sent;
        CountedString refusal;
        if (!client.login(name, password, &refusal)) throw std::runtime_error(refusal.CStr());
        ++g_counters.answered;
        step = "get settings";
        ++g_counters.sent;
        LarchClient::Settings settings = client.getSettings();
        ++g_counters.answered;
        if (changer) {
          step = "set settings";
          // Alternates between the text with and without a trailing comment line.
          std::string text(settings.content.CStr(), static_cast<size_t>(settings.content.Length()));
          const std::string mark = "; soak\n";
          if (text.size() >= mark.size() &&
              text.compare(text.size() - mark.size(), mark.size(), mark) == 0)
            text.resize(text.size() - mark.size());
          else
            text += mark;
          ++g_counters.sent;
          client.setSettings(CountedString(text.c_str(), static_cast<int32_t>(text.size())),
                             settings.version);
          ++g_counters.answered;
        }
      }
    } catch (const std::exception& e) {
      ReportError(step, e.what());
    }
  }
}

// ---- hostile connections on a libuv loop ----

const unsigned char kHandshake[14] = {0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01,
                                      0x00, 0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};

enum class Kind { kRandom, kSplitHandshake, kTrickle, kHuge, kReset, kHalfOpen, kNoRead, kCount };

struct Hostile;

struct Write {
  uv_write_t request;
  std::string bytes;
};

struct Hostile {
  uv_loop_t* loop;
  uv_tcp_t tcp;
  uv_timer_t timer;
  uv_connect_t connect;
  Kind kind;
  int step = 0;
  int offset = 0;  // split handshake: where this one is cut
  std::string received;
  bool connected = false;
  bool closing = false;
  bool refused = false;  // an error item came after the server's handshake
  int handles = 0;
  std::mt19937* random;
  void (*done)(Hostile*);
};

void OnClosed(uv_handle_t* handle) {
  Hostile* h = static_cast<Hostile*>(handle->data);
  if (--h->handles == 0) h->done(h);
}

void Finish(Hostile* h, bool reset = false) {
  if (h->closing) return;
  h->closing = true;
  uv_timer_stop(&h->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&h->timer), OnClosed);
  if (reset && h->connected)
    uv_tcp_close_reset(&h->tcp, OnClosed);
  else
    uv_close(reinterpret_cast<uv_handle_t*>(&h->tcp), OnClosed);
}

void OnWritten(uv_write_t* request, int) {
  delete static_cast<Write*>(request->data);
}

void Send(Hostile* h, std::string bytes) {
  if (h->closing || !h->connected) return;
  Write* w = new Write;
  w->bytes = std::move(bytes);
  w->request.data = w;
  uv_buf_t piece = uv_buf_init(w->bytes.data(), static_cast<unsigned>(w->bytes.size()));
  if (uv_write(&w->request, reinterpret_cast<uv_stream_t*>(&h->tcp), &piece, 1, OnWritten) != 0)
    delete w;
}

std::string Bytes(const unsigned char* b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b), n);
}

std::string LongHeader(uint8_t tag, uint32_t size) {
  std::string s = {'\xff', static_cast<char>(tag)};
  for (int i = 0; i < 4; ++i) s += static_cast<char>(size >> (8 * i));
  return s;
}

void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  static char block[65536];
  (void)handle;
  *buf = uv_buf_init(block, sizeof block);
}

void OnRead(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) {
  Hostile* h = static_cast<Hostile*>(stream->data);
  if (count < 0) {
    Finish(h);
    return;
  }
  if (h->received.size() < 4096) h->received.append(buf->base, static_cast<size_t>(count));
  // An error item (13) after the server's handshake: the server refused what we sent.
  if (!h->refused && h->received.size() > 14 && static_cast<unsigned char>(h->received[14]) == 13) {
    h->refused = true;
    ++g_counters.refusedAsExpected;
  }
}

// One tick of each kind of hostile connection; h->step counts the ticks (10 ms apart) from 1.

void TickRandom(Hostile* h) {
  std::mt19937& random = *h->random;
  if (h->step > 3) return Finish(h);
  std::string junk(1 + random() % 2048, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  if (h->step == 1 && random() % 2) junk = Bytes(kHandshake, 14) + junk;
  Send(h, junk);
}

// The handshake cut at one offset, then a ping whose reply must come.
void TickSplitHandshake(Hostile* h) {
  if (h->step == 1) Send(h, Bytes(kHandshake, static_cast<size_t>(h->offset)));
  if (h->step == 2)
    Send(h, Bytes(kHandshake + h->offset, 14 - static_cast<size_t>(h->offset)) +
                std::string("\x06\x00\x09\x00", 4));
  if (h->step > 2 && h->received.size() >= 16) {
    if (h->received.compare(14, 2, std::string("\x67\x00", 2)) != 0)
      ReportError("split handshake", "wrong ping reply");
    return Finish(h);
  }
  if (h->step > 1000) {  // ten seconds
    ReportError("split handshake",
                ("no ping reply, got " + std::to_string(h->received.size()) + " bytes").c_str());
    return Finish(h);
  }
}

// An item declared near the limit, its value a byte per tick, given up halfway.
void TickTrickle(Hostile* h) {
  if (h->step == 1) Send(h, Bytes(kHandshake, 14) + LongHeader(40, 60000));
  if (h->step > 1) Send(h, std::string(1, static_cast<char>((*h->random)())));
  if (h->step > 200) return Finish(h);
}

// An item declared larger than anything allowed: refused with an error item (counted by OnRead),
// or given up after ten seconds.
void TickHuge(Hostile* h) {
  if (h->step == 1)
    Send(h, Bytes(kHandshake, 14) + LongHeader(40, (*h->random)() % 2 ? 0x7FFFFFFF : 0xFFFFFFF0));
  if (h->refused || h->step > 1000) return Finish(h);
}

// Reset (SO_LINGER 0) in the middle of an item.
void TickReset(Hostile* h) {
  if (h->step == 1) Send(h, Bytes(kHandshake, 14) + LongHeader(40, 30000) + std::string(5000, 'x'));
  if (h->step == 3) return Finish(h, true);
}

// Handshake, our side shut for writing, then silence until the end.
void TickHalfOpen(Hostile* h) {
  if (h->step == 1) {
    Send(h, Bytes(kHandshake, 14) + std::string("\x06\x00", 2));
    uv_shutdown_t* shutdown = new uv_shutdown_t;
    if (uv_shutdown(shutdown, reinterpret_cast<uv_stream_t*>(&h->tcp),
                    [](uv_shutdown_t* s, int) { delete s; }) != 0)
      delete shutdown;
  }
  if (h->step > 300) return Finish(h);
}

// Pings whose replies are never read.
void TickNoRead(Hostile* h) {
  if (h->step == 1) {
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&h->tcp));
    int size = 4096;
    uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&h->tcp), &size);
  }
  std::string pings;
  for (int i = 0; i < 512; ++i) pings += std::string("\x06\x00\x09\x00", 4);
  if (h->step == 1) pings = Bytes(kHandshake, 14) + pings;
  if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&h->tcp)) < (1u << 20))
    Send(h, pings);
  if (h->step > 150) return Finish(h);
}

void OnTick(uv_timer_t* timer) {
  Hostile* h = static_cast<Hostile*>(timer->data);
  if (h->closing) return;
  ++h->step;
  switch (h->kind) {
    case Kind::kRandom:
      return TickRandom(h);
    case Kind::kSplitHandshake:
      return TickSplitHandshake(h);
    case Kind::kTrickle:
      return TickTrickle(h);
    case Kind::kHuge:
      return TickHuge(h);
    case Kind::kReset:
      return TickReset(h);
    case Kind::kHalfOpen:
      return TickHalfOpen(h);
    case Kind::kNoRead:
      return TickNoRead(h);
    case Kind::kCount:
      break;
  }
}

void OnConnect(uv_connect_t* request, int status) {
  Hostile* h = static_cast<Hostile*>(request->data);
  if (status != 0 || h->closing) return Finish(h);
  h->connected = true;
  ++g_counters.hostileConnections;
  uv_read_start(reinterpret_cast<uv_stream_t*>(&h->tcp), OnAlloc, OnRead);
  uv_timer_start(&h->timer, OnTick, 1, 10);
}

struct HostileRunner {
  uv_loop_t loop;
  std::mt19937 random{20240611};
  uint16_t port;
  int wanted;
  int live = 0;
  int splitOffset = 1;
  uint64_t started = 0;
  bool stopping = false;

  void Start() {
    Hostile* h = new Hostile;
    h->loop = &loop;
    h->random = &random;
    h->kind = static_cast<Kind>(started++ % static_cast<uint64_t>(Kind::kCount));
    h->offset = splitOffset;
    if (h->kind == Kind::kSplitHandshake) splitOffset = splitOffset % 13 + 1;
    h->done = [](Hostile* x) {
      HostileRunner* runner = static_cast<HostileRunner*>(x->loop->data);
      --runner->live;
      delete x;
      if (!runner->stopping) runner->Start();
    };
    uv_tcp_init(&loop, &h->tcp);
    uv_timer_init(&loop, &h->timer);
    h->tcp.data = h->timer.data = h->connect.data = h;
    h->handles = 2;
    ++live;
    sockaddr_in address;
    uv_ip4_addr("127.0.0.1", port, &address);
    if (uv_tcp_connect(&h->connect, &h->tcp, reinterpret_cast<const sockaddr*>(&address),
                       OnConnect) != 0)
      Finish(h);
  }
};

void RunHostile(HostileRunner& runner, int seconds) {
  runner.loop.data = &runner;
  for (int i = 0; i < runner.wanted; ++i) runner.Start();
  uv_timer_t deadline;
  uv_timer_init(&runner.loop, &deadline);
  deadline.data = &runner;
  uv_timer_start(
      &deadline,
      [](uv_timer_t* t) {
        HostileRunner* r = static_cast<HostileRunner*>(t->data);
        r->stopping = true;
        uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
        // Whatever is still open ends now.
        uv_walk(
            &r->loop,
            [](uv_handle_t* handle, void*) {
              if (handle->type == UV_TCP && !uv_is_closing(handle))
                Finish(static_cast<Hostile*>(handle->data));
            },
            nullptr);
      },
      static_cast<uint64_t>(seconds) * 1000, 0);
  uv_run(&runner.loop, UV_RUN_DEFAULT);
}

// ---- attacks of one host, with a polite client's pings measured meanwhile ----

enum class Attack { kNone, kStalled, kConnectionFlood, kPipelinedFlood };

const char* AttackName(Attack attack) {
  switch (attack) {
    case Attack::kNone:
      return "none";
    case Attack::kStalled:
      return "stalled-connections";
    case Attack::kConnectionFlood:
      return "connection-flood";
    case Attack::kPipelinedFlood:
      return "pipelined-flood";
  }
  return "?";
}

struct Attacker;

struct AttackRunner {
  uv_loop_t loop;
  uv_async_t stop;
  uint16_t port = 0;
  Attack attack = Attack::kNone;
  int wanted = 0;  // connections kept trying at once
  bool stopping = false;
  uint64_t opened = 0;   // connections the server accepted (its handshake came)
  uint64_t closed = 0;   // ... and closed by the server
  uint64_t refused = 0;  // closed before the handshake came
  uint64_t pingReplies = 0;
  uint64_t started = 0;
  void Start();
};

struct Attacker {
  AttackRunner* runner;
  uv_tcp_t tcp;
  uv_connect_t connect;
  uv_timer_t timer;
  int handles = 2;
  bool connected = false;
  bool handshaken = false;  // the server's 14 bytes came
  bool closing = false;
  uint64_t index = 0;
  uint64_t received = 0;
};

void AttackerClosed(uv_handle_t* handle) {
  Attacker* a = static_cast<Attacker*>(handle->data);
  if (--a->handles != 0) return;
  AttackRunner* runner = a->runner;
  delete a;
  if (!runner->stopping) runner->Start();
}

void AttackerFinish(Attacker* a) {
  if (a->closing) return;
  a->closing = true;
  uv_timer_stop(&a->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&a->timer), AttackerClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&a->tcp), AttackerClosed);
}

void AttackerSend(Attacker* a, const std::string& bytes) {
  if (a->closing || !a->connected) return;
  Write* w = new Write;
  w->bytes = bytes;
  w->request.data = w;
  uv_buf_t piece = uv_buf_init(w->bytes.data(), static_cast<unsigned>(w->bytes.size()));
  if (uv_write(&w->request, reinterpret_cast<uv_stream_t*>(&a->tcp), &piece, 1, OnWritten) != 0)
    delete w;
}

const std::string& PingBurst() {
  static const std::string burst = [] {
    std::string pings;
    for (int i = 0; i < 16384; ++i) pings += std::string("\x06\x00\x09\x00", 4);
    return pings;
  }();
  return burst;
}

void AttackerTick(uv_timer_t* timer) {
  Attacker* a = static_cast<Attacker*>(timer->data);
  if (a->closing || !a->connected) return;
  if (a->runner->attack == Attack::kPipelinedFlood &&
      uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&a->tcp)) < (1u << 20))
    AttackerSend(a, PingBurst());
}

void AttackerRead(uv_stream_t* stream, ssize_t count, const uv_buf_t*) {
  Attacker* a = static_cast<Attacker*>(stream->data);
  AttackRunner* runner = a->runner;
  if (count < 0) {
    if (a->handshaken)
      ++runner->closed;
    else
      ++runner->refused;
    AttackerFinish(a);
    return;
  }
  uint64_t before = a->received;
  a->received += static_cast<uint64_t>(count);
  if (!a->handshaken && a->received >= 14) {
    a->handshaken = true;
    ++runner->opened;
    switch (runner->attack) {
      case Attack::kStalled:
        // by turns: no handshake, an item begun and never ended, a login never proved
        if (a->index % 3 == 1)
          AttackerSend(a, Bytes(kHandshake, 14) + LongHeader(9, 60000) + std::string(100, 'x'));
        else if (a->index % 3 == 2)
          AttackerSend(a, Bytes(kHandshake, 14) + std::string("\x40\x05"
                                                              "admin",
                                                              7));
        break;
      case Attack::kConnectionFlood:  // held with its handshake done, as many as it may
        AttackerSend(a, Bytes(kHandshake, 14));
        break;
      case Attack::kPipelinedFlood:
        AttackerSend(a, Bytes(kHandshake, 14) + PingBurst());
        uv_timer_start(&a->timer, AttackerTick, 1, 1);
        break;
      case Attack::kNone:
        break;
    }
  }
  if (a->handshaken && runner->attack == Attack::kPipelinedFlood)
    runner->pingReplies += (a->received - std::max<uint64_t>(before, 14)) / 2;
}

void AttackRunner::Start() {
  Attacker* a = new Attacker;
  a->runner = this;
  a->index = started++;
  uv_tcp_init(&loop, &a->tcp);
  uv_timer_init(&loop, &a->timer);
  a->tcp.data = a->timer.data = a->connect.data = a;
  sockaddr_in source, target;
  uv_ip4_addr("127.2.0.2", 0, &source);  // not in 127.0.0.0/24, the polite client's source
  uv_ip4_addr("127.0.0.1", port, &target);
  uv_tcp_bind(&a->tcp, reinterpret_cast<const sockaddr*>(&source), 0);
  int code = uv_tcp_connect(
      &a->connect, &a->tcp, reinterpret_cast<const sockaddr*>(&target),
      [](uv_connect_t* request, int status) {
        Attacker* x = static_cast<Attacker*>(request->data);
        if (status != 0 || x->closing) {
          if (!x->closing) ++x->runner->refused;
          // a host that cannot connect at all tries again a little later
          uv_timer_start(
              &x->timer, [](uv_timer_t* t) { AttackerFinish(static_cast<Attacker*>(t->data)); }, 10,
              0);
          return;
        }
        x->connected = true;
        uv_read_start(reinterpret_cast<uv_stream_t*>(&x->tcp), OnAlloc, AttackerRead);
      });
  if (code != 0) AttackerFinish(a);
}

struct AttackResult {
  Attack attack = Attack::kNone;
  std::vector<double> pingMs;  // the polite client's
  uint64_t politeFailures = 0;
  uint64_t opened = 0, closed = 0, refused = 0, pingReplies = 0;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// One polite client on 127.0.0.1 pings every 10 ms (a new connection when one fails) while the
// attack runs from 127.2.0.2.
AttackResult RunAttack(const Options& options, Attack attack) {
  AttackResult result;
  result.attack = attack;
  AttackRunner runner;
  uv_loop_init(&runner.loop);
  runner.port = options.port;
  runner.attack = attack;
  runner.wanted = attack == Attack::kPipelinedFlood ? 2 : attack == Attack::kNone ? 0 : 600;
  uv_async_init(&runner.loop, &runner.stop, [](uv_async_t* handle) {
    AttackRunner* r = static_cast<AttackRunner*>(handle->data);
    r->stopping = true;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    uv_walk(
        handle->loop,
        [](uv_handle_t* h, void*) {
          if (h->type == UV_TCP && !uv_is_closing(h))
            AttackerFinish(static_cast<Attacker*>(h->data));
        },
        nullptr);
  });
  runner.stop.data = &runner;
  for (int i = 0; i < runner.wanted; ++i) runner.Start();
  std::thread attacker([&runner] { uv_run(&runner.loop, UV_RUN_DEFAULT); });

  std::this_thread::sleep_for(std::chrono::seconds(1));  // the attack under way
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.attackSeconds);
  std::unique_ptr<LarchClient> polite;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (polite == nullptr) {
        polite = std::make_unique<LarchClient>();
        polite->connect(CountedString("127.0.0.1"), options.port);
      }
      auto before = std::chrono::steady_clock::now();
      polite->ping();
      result.pingMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count());
    } catch (const std::exception& e) {
      ++result.politeFailures;
      if (result.politeFailures <= 3)
        std::fprintf(stderr, "larch-soak: polite client during %s: %s\n", AttackName(attack),
                     e.what());
      polite.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uv_async_send(&runner.stop);
  attacker.join();
  uv_loop_close(&runner.loop);
  result.opened = runner.opened;
  result.closed = runner.closed;
  result.refused = runner.refused;
  result.pingReplies = runner.pingReplies;
  return result;
}

struct Memory {
  uint64_t start = 0, peak = 0, end = 0;
};

uint64_t Resident(int64_t pid) {
  uint64_t current = 0, peak = 0;
  if (!platform::ResidentMemory(pid, &current, &peak)) return 0;
  return current;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port")
      o->port = static_cast<uint16_t>(std::atoi(value));
    else if (key == "--pid")
      o->pid = std::atoll(value);
    else if (key == "--seconds")
      o->seconds = std::atoi(value);
    else if (key == "--clients")
      o->clients = std::atoi(value);
    else if (key == "--hostile")
      o->hostile = std::atoi(value);
    else if (key == "--password")
      o->password = value;
    else if (key == "--attack-seconds")
      o->attackSeconds = std::atoi(value);
    else if (key == "--source-attack-seconds")
      o->sourceAttackSeconds = std::atoi(value);
    else
      return false;
  }
  return argc % 2 == 1 && o->port != 0 && o->pid > 0 && o->seconds >= 0 && o->clients > 0 &&
         o->hostile >= 0 && o->attackSeconds >= 0 && o->sourceAttackSeconds >= 0;
}

// The well-behaved clients and the hostile connections, together for the given time.
void RunLoad(const Options& options) {
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i)
    clients.emplace_back(WellBehaved, std::cref(options), i);
  HostileRunner runner;
  uv_loop_init(&runner.loop);
  runner.port = options.port;
  runner.wanted = options.hostile;
  RunHostile(runner, options.seconds);
  uv_loop_close(&runner.loop);
  g_stop.store(true);
  for (std::thread& t : clients) t.join();
}

bool PingAfterwards(const Options& options) {
  try {
    LarchClient client;
    client.connect(CountedString("127.0.0.1"), options.port);
    client.ping();
    return true;
  } catch (const std::exception& e) {
    ReportError("ping afterwards", e.what());
    return false;
  }
}

// The attacks of one host, each with the polite client's latency.
std::vector<AttackResult> RunAttacks(const Options& options) {
  std::vector<AttackResult> attacks;
  if (options.attackSeconds <= 0) return attacks;
  for (Attack attack :
       {Attack::kNone, Attack::kStalled, Attack::kConnectionFlood, Attack::kPipelinedFlood}) {
    attacks.push_back(RunAttack(options, attack));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what the attack left, gone
  }
  return attacks;
}

// Prints the report; true when everything was answered and no attack hurt the polite client.
bool Report(const Memory& memory, bool pingAfter, const std::vector<AttackResult>& attacks,
            bool loadRan) {
  const uint64_t sent = g_counters.sent.load(), answered = g_counters.answered.load();
  std::printf("well-behaved requests: %llu sent, %llu answered, %llu errors\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(g_counters.errors.load()));
  std::printf("hostile connections: %llu, refused with an error item: %llu\n",
              static_cast<unsigned long long>(g_counters.hostileConnections.load()),
              static_cast<unsigned long long>(g_counters.refusedAsExpected.load()));
  std::printf("server ping afterwards: %s\n", pingAfter ? "answered" : "NOT answered");
  std::printf("server RSS: start %llu KiB, peak %llu KiB, end %llu KiB\n",
              static_cast<unsigned long long>(memory.start / 1024),
              static_cast<unsigned long long>(memory.peak / 1024),
              static_cast<unsigned long long>(memory.end / 1024));
  bool attacksOk = true;
  for (const AttackResult& a : attacks) {
    std::printf(
        "attack=%s polite_pings=%zu polite_failures=%llu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
        "attacker_opened=%llu attacker_closed=%llu attacker_refused=%llu "
        "attacker_ping_replies=%llu\n",
        AttackName(a.attack), a.pingMs.size(), static_cast<unsigned long long>(a.politeFailures),
        Percentile(a.pingMs, 0.5), Percentile(a.pingMs, 0.99), Percentile(a.pingMs, 1.0),
        static_cast<unsigned long long>(a.opened), static_cast<unsigned long long>(a.closed),
        static_cast<unsigned long long>(a.refused), static_cast<unsigned long long>(a.pingReplies));
    if (a.politeFailures != 0 || a.pingMs.empty()) attacksOk = false;
  }
  return pingAfter && attacksOk && g_counters.errors.load() == 0 && answered == sent &&
         (sent > 0 || !loadRan);
}

}  // namespace

int main(int argc, char** argv) {
  // Hostile clients write to connections the server has already closed: that must fail the
  // write, not end the soak without its report.
  platform::IgnoreBrokenPipes();
  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: larch-soak --port P --pid PID [--seconds S] [--clients N] [--hostile N] "
                 "[--password PW] [--attack-seconds S] [--source-attack-seconds S]\n");
    return 2;
  }
  Memory memory;
  memory.start = memory.peak = Resident(options.pid);
  if (memory.start == 0) {
    std::fprintf(stderr, "larch-soak: no process %lld\n", static_cast<long long>(options.pid));
    return 2;
  }
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      uint64_t now = Resident(options.pid);
      if (now > memory.peak) memory.peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  if (options.seconds > 0) RunLoad(options);
  // The server must still answer once everything hostile has gone, and give its memory back.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bool pingAfter = PingAfterwards(options);
  std::vector<AttackResult> attacks = RunAttacks(options);
  std::vector<SourceAttackResult> sourceAttacks;
  if (options.sourceAttackSeconds > 0) {
    SourceAttackOptions sources;
    sources.port = options.port;
    sources.pid = options.pid;
    sources.seconds = options.sourceAttackSeconds;
    sources.password = options.password;
    sourceAttacks = RunSourceAttacks(sources);
    pingAfter = pingAfter && PingAfterwards(options);
  }

  sampling.store(false);
  sampler.join();
  memory.end = Resident(options.pid);
  bool fine = Report(memory, pingAfter, attacks, options.seconds > 0);
  fine = ReportSourceAttacks(sourceAttacks) && fine;
  return fine ? 0 : 1;
}
