/*
 * Decides whether a log line caused by a peer may be written, testing it first against its
 * source's burst for that kind and then against the server-wide budget per second. A line stopped
 * by the burst is counted in the source's entry and reported with that source's next written line
 * of the kind; one stopped by the budget is counted in leftOut and reported by summaryLine.
 * Callers pass the time in, so all of them must use the same clock.
 */
#include "server/refusal_log.h"

#include <cstdlib>
#include <cstring>

#include "diag/system_log.h"
#include "server/source_key.h"

bool RefusalLog::allow(const char* address, PeerLine kind, uint64_t nowMs, uint64_t* suppressed) {
  *suppressed = 0;
  std::string summary = summaryLine(nowMs);
  if (!summary.empty()) SystemWriteLog(Warn, summary.c_str());
  // Cutting at the last colon drops only the port, so connections from one host share an entry:
  // "[::1]:5000" gives "[::1]".
  const char* colon = std::strrchr(address, ':');
  std::string host = colon ? std::string(address, static_cast<size_t>(colon - address)) : address;
  uint64_t window = static_cast<uint64_t>(limits.windowSeconds) * 1000;
  auto windowOver = [&](const Entry& e) { return e.windowStart + window <= nowMs; };
  bool created;
  Entry& entry =
      entries.touch(SourceKeyOf(host.c_str()), limits.maxAddresses, windowOver, &created);
  if (created) entry.windowStart = nowMs;
  // A new window clears the written lines but keeps the suppressed counts, which the next written
  // line still has to report.
  if (entry.windowStart + window <= nowMs) {
    entry.windowStart = nowMs;
    for (uint32_t& lines : entry.lines) lines = 0;
  }
  int k = static_cast<int>(kind);
  if (entry.lines[k] >= limits.burst) {
    ++entry.suppressed[k];
    return false;
  }
  if (nowMs >= secondStart + 1000) {
    secondStart = nowMs;
    secondLines = 0;
  }
  // Tested after the burst, so a source over its own limit uses up none of the shared budget.
  if (limits.peerLinesPerSecond != 0 && secondLines >= limits.peerLinesPerSecond) {
    if (!anyLeftOut) leftOutSince = nowMs;
    anyLeftOut = true;
    ++leftOut[k];
    return false;
  }
  ++secondLines;
  ++entry.lines[k];
  *suppressed = entry.suppressed[k];
  entry.suppressed[k] = 0;
  return true;
}

bool RefusalLog::refuse(const char* address, const char* reason, uint64_t nowMs) {
  uint64_t suppressed = 0;
  if (!allow(address, PeerLine::Refusal, nowMs, &suppressed)) return false;
  StringBuilder text;
  text.Append("Client [").Append(address).Append("]: ").Append(reason);
  appendSuppressed(text, suppressed);
  SystemWriteLog(Warn, text.CStr());
  return true;
}

std::string RefusalLog::summaryLine(uint64_t nowMs) {
  if (!anyLeftOut || nowMs < leftOutSince + kSummaryMs) return std::string();
  uint64_t total = 0;
  for (uint64_t n : leftOut) total += n;
  StringBuilder line;
  line.Append("Lines caused by peers over ").AppendUInt(limits.peerLinesPerSecond);
  line.Append(" per second: ").AppendUInt(total).Append(" similar lines suppressed in the last ");
  // Rounded up to whole seconds: 10001 ms is reported as 11 s.
  line.AppendUInt((nowMs - leftOutSince + 999) / 1000).Append(" s (");
  line.AppendUInt(leftOut[static_cast<int>(PeerLine::FailedLogin)]).Append(" failed logins, ");
  line.AppendUInt(leftOut[static_cast<int>(PeerLine::Disconnect)]).Append(" disconnects, ");
  line.AppendUInt(leftOut[static_cast<int>(PeerLine::Refusal)]).Append(" refusals)");
  for (uint64_t& n : leftOut) n = 0;
  anyLeftOut = false;
  return line.CStr();
}

void RefusalLog::appendSuppressed(StringBuilder& line, uint64_t suppressed) {
  if (suppressed != 0)
    line.Append(" (").AppendUInt(suppressed).Append(" similar lines suppressed)");
}
