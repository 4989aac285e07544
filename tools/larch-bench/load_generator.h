// LoadGenerator drives one benchmark run against a server on 127.0.0.1: it owns every client
// socket of the run and its own epoll instance, all on the calling thread, and stops by itself
// at the request count or the time limit, whichever comes first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "latency_recorder.h"

enum class BenchMode { Pipeline, Churn, Idle, Mix };

struct BenchOptions {
  BenchMode mode = BenchMode::Pipeline;
  uint16_t port = 4997;
  int connections = 1;        // C: connections (pipeline, idle, mix) or concurrent clients (churn)
  int depth = 1;              // P: requests in flight per connection (pipeline)
  uint64_t requests = 10000;  // N: requests (pipeline), connections (churn), iterations (mix)
  double timeLimit = 60;      // seconds; the run ends here whatever remains
  double hold = 10;           // idle: seconds to hold the connections once all are up
  bool raw = false;           // plain request/reply bytes instead of the Larch protocol
  std::string rawRequest;     // raw: bytes of one request
  std::string rawReply;       // raw: bytes of its reply
  std::string user = "admin";
  std::string password;
  bool quiet = false;  // no diagnostics on stderr
};

struct BenchResult {
  uint64_t issued = 0;        // requests (or churn connections, mix iterations) started
  uint64_t completed = 0;     // ... answered correctly
  uint64_t failures = 0;      // ... that failed (wrong reply, error item, connection lost)
  uint64_t connFailures = 0;  // connections that could not be opened or were lost
  uint64_t established = 0;   // connections that completed their opening exchange
  double elapsed = 0;         // seconds from the first connect to the last reply
  double held = 0;            // idle: seconds the connections were held
  LatencyRecorder latency;
};

class LoadGenerator {
 public:
  explicit LoadGenerator(const BenchOptions& benchOptions);
  ~LoadGenerator();
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Runs to completion; |onReady| is called once in idle mode when every connection is up.
  BenchResult Run(void (*onReady)(const BenchResult&));

  // Asks a running Run to finish early (async-signal-safe).
  static void RequestStop();

 private:
  struct Conn;
  void startConnection(Conn& c);
  void closeConnection(Conn& c);
  void failConnection(Conn& c, const char* why);
  void onEvent(Conn& c, uint32_t events);
  void onConnected(Conn& c);
  bool readInput(Conn& c);
  void parseInput(Conn& c);
  bool parseHandshake(Conn& c);
  bool parseRawReplies(Conn& c);
  bool parseItems(Conn& c);
  bool onItem(Conn& c, int tag, const uint8_t* value, uint32_t size);
  void onReply(Conn& c);
  void issueRequests(Conn& c);
  void queueMixLogin(Conn& c);
  void flush(Conn& c);
  void updateInterest(Conn& c);
  bool finished() const;
  void warn(const Conn& c, const std::string& text);

  BenchOptions options;
  BenchResult result;
  int epoll = -1;
  std::vector<std::unique_ptr<Conn>> conns;
  int active = 0;        // connections open (connecting or up)
  int connecting = 0;    // connects in progress, bounded so a burst does not overflow backlogs
  uint64_t started = 0;  // connections started (churn, idle)
  int64_t now = 0;       // monotonic ns, refreshed per event
  int warnings = 0;
};
