// larch-bench: load generator for the Larch server (and, with raw request/reply bytes, for any
// request/reply server) on 127.0.0.1. One thread, one epoll loop; every run is bounded by a
// request count and a time limit. Prints one key=value line and one line for people.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "load_generator.h"

namespace {

// Goes to standard output for --help and to standard error after a bad command line. The defaults
// in it repeat those of BenchOptions by hand (port 4997, 10000 requests, 60 s, 10 s hold), so a
// default changed there must be changed here too.
const char kUsage[] =
    "usage: larch-bench [options]\n"
    "  --mode M          pipeline (default), churn, idle or mix\n"
    "  --port N          server port on 127.0.0.1 (default 4997)\n"
    "  -c N              connections (pipeline, idle, mix) or concurrent clients (churn); 1\n"
    "  -p N              pings in flight per connection (pipeline, at most 1048576); 1\n"
    "  -n N              pings (pipeline), connections (churn), iterations (mix); 10000\n"
    "  --time S          time limit of the run in seconds; 60\n"
    "  --hold S          idle: seconds to hold the connections once up; 10\n"
    "                    SIGUSR1, SIGTERM or SIGINT end the hold (and any run) early\n"
    "  --raw-request HEX plain request bytes, no handshake (e.g. 50494e470d0a)\n"
    "  --raw-reply HEX   the reply expected for each request (e.g. 2b504f4e470d0a)\n"
    "  --user NAME       mix: user name (default admin)\n"
    "  --password PW     mix: password (default empty)\n"
    "  --label TEXT      written as target=TEXT in the result line\n"
    "  --quiet           no per-connection diagnostics\n";

// Runs in signal context, where very little of the library may be called, so it only passes the
// request on and leaves all reporting to main once Run has returned.
void OnSignal(int) {
  LoadGenerator::RequestStop();
}

// Collects digits in pairs: |high| keeps the first digit of a byte, and -1 means none is waiting.
// For "2b" it holds 2, then 2 << 4 | 11 gives 43, which is 0x2b. Spaces and colons are skipped
// wherever they stand, even between the two digits of a byte. The result may hold zero bytes, so
// its size counts, not a terminator.
std::string ParseHex(const std::string& text) {
  std::string bytes;
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch == ' ' || ch == ':')
      continue;
    else
      throw std::runtime_error("not a hexadecimal byte string: " + text);
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting here has no partner; dropping it would silently shorten the bytes.
  if (high >= 0) throw std::runtime_error("odd number of hexadecimal digits: " + text);
  return bytes;
}

// Accepts decimal text whose value lies in [min, max], both ends included. A number too large for
// strtoull comes back as the largest unsigned long long and so fails the |max| test; no separate
// errno check is needed while |max| stays below that value.
uint64_t ParseCount(const char* text, uint64_t min, uint64_t max) {
  char* end;
  unsigned long long v = std::strtoull(text, &end, 10);
  // The test of *text catches the empty string, where strtoull stops at once and *end is also the
  // terminator. Trailing characters, as in "10k", leave *end at the 'k' and are refused.
  if (*text == '\0' || *end != '\0' || v < min || v > max)
    throw std::runtime_error(std::string("bad number: ") + text);
  return v;
}

double ParseSeconds(const char* text) {
  char* end;
  double v = std::strtod(text, &end);
  // Written as !(v >= 0) rather than v < 0 because every comparison with NaN is false, so "nan" is
  // refused as well. The upper bound of one day also refuses "inf".
  if (*text == '\0' || *end != '\0' || !(v >= 0) || v > 86400)
    throw std::runtime_error(std::string("bad duration: ") + text);
  return v;
}

// These are the same words ParseMode accepts, so the mode in the result line can be passed back to
// --mode. A new BenchMode needs an entry in both.
const char* ModeName(BenchMode mode) {
  switch (mode) {
    case BenchMode::Pipeline:
      return "pipeline";
    case BenchMode::Churn:
      return "churn";
    case BenchMode::Idle:
      return "idle";
    case BenchMode::Mix:
      return "mix";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

// Must run before the sockets are opened, as each connection takes one descriptor. The 32 extra
// leave room for others, such as the standard streams and the epoll instance. If the limit can't
// be read, the run goes ahead with whatever it is.
void RaiseFileLimit(int connections) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t need = static_cast<rlim_t>(connections) + 32;
  if (limit.rlim_cur >= need) return;
  // The soft limit can go no higher than the hard one without privileges. With -c 1000, 1032 are
  // needed: soft 1024 and hard 4096 give 1032, while a hard limit of 1024 gives 1024 and ends in
  // the exception below.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > need ? need : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < need)
    throw std::runtime_error("open file limit too low for " + std::to_string(connections) +
                             " connections");
}

void PrintReady(const BenchResult& r) {
  std::printf("ready established=%llu elapsed_s=%.3f\n",
              static_cast<unsigned long long>(r.established), r.elapsed);
  // Standard output is block-buffered when it is a pipe; without the flush a script waiting for
  // this line would not see it while the connections are held.
  std::fflush(stdout);
}

BenchMode ParseMode(const std::string& name) {
  if (name == "pipeline") return BenchMode::Pipeline;
  if (name == "churn") return BenchMode::Churn;
  if (name == "idle") return BenchMode::Idle;
  if (name == "mix") return BenchMode::Mix;
  throw std::runtime_error("unknown mode " + name);
}

// Reads the command line into options and label; false when help was asked for (and printed).
// Raises std::runtime_error for a bad command line.
bool ParseArguments(int argc, char** argv, BenchOptions& options, std::string& label) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves |i| past it, so the loop does not read it as an option. It
    // is taken as it stands, even with a leading dash: "--label --quiet" sets the label to
    // "--quiet".
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--mode") {
      options.mode = ParseMode(value());
    } else if (arg == "--port") {
      // The range check makes the narrowing cast exact; port 0 is refused.
      options.port = static_cast<uint16_t>(ParseCount(value(), 1, 65535));
    } else if (arg == "-c") {
      options.connections = static_cast<int>(ParseCount(value(), 1, 100000));
    } else if (arg == "-p") {
      // The pings in flight on one connection must fit in one 65535-byte server read: a ping
      // cut between two reads gets no reply and its second item is refused.
      options.depth = static_cast<int>(ParseCount(value(), 1, 1 << 20));
    } else if (arg == "-n") {
      options.requests = ParseCount(value(), 1, 1'000'000'000);
    } else if (arg == "--time") {
      options.timeLimit = ParseSeconds(value());
    } else if (arg == "--hold") {
      options.hold = ParseSeconds(value());
    } else if (arg == "--raw-request") {
      options.raw = true;
      options.rawRequest = ParseHex(value());
    } else if (arg == "--raw-reply") {
      options.raw = true;
      options.rawReply = ParseHex(value());
    } else if (arg == "--user") {
      options.user = value();
    } else if (arg == "--password") {
      options.password = value();
    } else if (arg == "--label") {
      label = value();
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return false;
    } else {
      throw std::runtime_error("unknown option " + arg);
    }
  }
  // Chosen only after the loop, since a raw option may come after any other. An explicitly empty
  // label gets the default too, so target= is not left blank.
  if (label.empty()) label = options.raw ? "raw" : "larch";
  return true;
}

// The key=value line, then the line for people.
void PrintResult(const BenchOptions& options, const std::string& label, const BenchResult& r) {
  // Requests still open when the run ended: 10000 issued, 9990 completed and 4 failed leave 6. The
  // subtraction is unsigned and relies on each issued request being counted at most once as
  // completed or failed.
  uint64_t unfinished = r.issued - r.completed - r.failures;
  // Counts correct answers only, so failures lower the rate; a run with no elapsed time reports 0
  // instead of dividing by zero.
  double rate = r.elapsed > 0 ? static_cast<double>(r.completed) / r.elapsed : 0;
  const char* mode = ModeName(options.mode);
  std::printf(
      "mode=%s target=%s port=%u conns=%d depth=%d requests=%llu issued=%llu completed=%llu "
      "failures=%llu conn_failures=%llu unfinished=%llu established=%llu elapsed_s=%.4f "
      "rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f mean_us=%.1f held_s=%.2f\n",
      mode, label.c_str(), options.port, options.connections, options.depth,
      static_cast<unsigned long long>(options.requests), static_cast<unsigned long long>(r.issued),
      static_cast<unsigned long long>(r.completed), static_cast<unsigned long long>(r.failures),
      static_cast<unsigned long long>(r.connFailures), static_cast<unsigned long long>(unfinished),
      static_cast<unsigned long long>(r.established), r.elapsed, rate, r.latency.PercentileUs(50),
      r.latency.PercentileUs(99), r.latency.PercentileUs(99.9), r.latency.MaxUs(),
      r.latency.MeanUs(), r.held);
  const char* unit = options.mode == BenchMode::Churn  ? "connections"
                     : options.mode == BenchMode::Mix  ? "login+settings iterations"
                     : options.mode == BenchMode::Idle ? "idle connections"
                                                       : "pings";
  // Idle runs measure connections rather than requests, so their line gives the count held and
  // lost in place of rate and latency.
  if (options.mode == BenchMode::Idle) {
    std::printf("%s %s: %llu of %d connections up in %.3f s, held %.2f s, %llu lost\n",
                label.c_str(), mode, static_cast<unsigned long long>(r.completed),
                options.connections, r.elapsed, r.held,
                static_cast<unsigned long long>(r.connFailures));
  } else {
    std::printf(
        "%s %s: %llu %s in %.3f s = %.0f/s (c=%d p=%d); latency us p50 %.1f p99 %.1f p99.9 "
        "%.1f max %.1f; %llu failed, %llu unfinished, %llu connections lost\n",
        label.c_str(), mode, static_cast<unsigned long long>(r.completed), unit, r.elapsed, rate,
        options.connections, options.depth, r.latency.PercentileUs(50), r.latency.PercentileUs(99),
        r.latency.PercentileUs(99.9), r.latency.MaxUs(),
        static_cast<unsigned long long>(r.failures), static_cast<unsigned long long>(unfinished),
        static_cast<unsigned long long>(r.connFailures));
  }
}

}  // namespace

// Exits with 0 when everything issued was answered and no connection was lost, 1 when the run
// finished with losses, and 2 when it could not be carried out. Only errors in the command line
// bring up the usage text, hence the two try blocks.
int main(int argc, char** argv) {
  BenchOptions options;
  std::string label;
  try {
    if (!ParseArguments(argc, argv, options, label)) return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larch-bench: %s\n%s", e.what(), kUsage);
    return 2;
  }

  try {
    // Writing to a socket the server has closed would otherwise kill the process; ignored, the
    // write fails with EPIPE and can be counted as a lost connection.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGUSR1, OnSignal);
    RaiseFileLimit(options.connections);

    LoadGenerator generator(options);
    BenchResult r = generator.Run(PrintReady);
    PrintResult(options, label, r);
    // Requests never issued do not count against the run: if it stops after 8000 of 10000 and all
    // 8000 were answered, the status is still 0.
    uint64_t unfinished = r.issued - r.completed - r.failures;
    return r.failures == 0 && r.connFailures == 0 && unfinished == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larch-bench: %s\n", e.what());
    return 2;
  }
}
