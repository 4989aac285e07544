// End to end: a flood of connections that open and reset, from many sources, writes no more than
// the server-wide budget of lines peers cause plus one summary, and the main log, cut at a small
// size limit (the test program's LARCH_TEST_LOG_LIMIT), keeps what it cuts in larchd.log.1, so
// that the start lines survive the flood.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/protocol_steps.h"
#include "support/server_test.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PeerLog, ResetFloodWritesTheBudgetAndOneSummaryAndTheStartLinesSurvive) {
  LarchServer server;
  server.UseProgram("larchd_faults");
  // Cut at 8,000 bytes to the last 1,000. The log starts full: the first line cuts it, and what
  // is cut goes to larchd.log.1. The budgeted lines may cut it once more (the start lines then
  // move to larchd.log.1); without the budget the flood would cut it some twenty times.
  server.AddEnvironment("LARCH_TEST_LOG_LIMIT=8000,1000");
  server.Settings("peer_log_lines_per_second=5\n");
  std::filesystem::create_directories(server.Directory() + "/log");
  const std::string logPath = server.Directory() + "/log/larchd.log";
  WriteFile(logPath, std::string(7998, 'f') + "\r\n");
  server.Launch();
  ASSERT_TRUE(server.WaitForLog("Server started on "));

  // 600 connections from 30 sources (/24s), each reset at once: 1,800 lines without the budget.
  constexpr int kSources = 30, kEach = 20;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kSources * kEach; ++i) {
    std::string source = "127.0." + std::to_string(1 + i % kSources) + ".1";
    TestClient client;
    if (client.Connect(server.Port(), source.c_str())) client.Reset();
  }
  // The lines left out are summed up once the interval is over (by the server's timer).
  ASSERT_TRUE(server.WaitForLog("Lines caused by peers over 5 per second: ", 30000));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string both = ReadFile(logPath + ".1") + server.Log();
  // A connection reset before the server takes it fails its first send; one reset later ends
  // its reading: a line each, both bounded as disconnects.
  int written = Count(both, " отключился") + Count(both, "WARN Send to client [");
  EXPECT_GE(written, 1);
  EXPECT_LE(written, 5 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
  EXPECT_THAT(server.Log(), HasSubstr(" similar lines suppressed in the last "));
  // The start lines are in the log or the file that holds what the last cut took.
  EXPECT_EQ(Count(both, "Server started on "), 1);
  EXPECT_EQ(Count(both, "Program start: "), 1);
  // What a cut took is kept: the filler's head (no cut since), or the start lines (one since).
  std::string kept = ReadFile(logPath + ".1");
  EXPECT_TRUE(kept == std::string(7000, 'f') ||
              kept.find("Server started on ") != std::string::npos)
      << kept.substr(0, 200);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace testsupport
