/*
 * Checks a named lock that its owner may take repeatedly and that reports waits of more than a
 * second. Tests let threads compete for the lock and read the ".err" file back through Reports()
 * and kReport. Promises and a hook at the start of a wait fix the order of events between threads,
 * while sleeps set how long a wait lasts. The log base and the hook outlive a test, so TearDown
 * resets both.
 */
#include "diag/danger_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "diag/log_file.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "support/process.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::SplitCrLfLines;
using testsupport::TempDir;

namespace {

class DangerMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogBasePathForTest(dir.Join("t").c_str());
    ResetStartLineForTest();
  }
  void TearDown() override {
    DangerMutex::SetWaitStartHookForTest(nullptr);
    // Nothing creates "gone", so a line logged after the test is lost instead of landing in
    // another test's directory.
    SetLogBasePathForTest(dir.Join("gone/x").c_str());
  }
  // The report lines of ".err" (the start line of the file left out).
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    for (const std::string& line : SplitCrLfLines(ReadFile(dir.Join("t.err"))))
      if (line.find("Program start: ") == std::string::npos) reports.push_back(line);
    return reports;
  }

  TempDir dir;
};

// Group 4 is the waiter's label, 5 the wait in milliseconds and 6 the owner's thread. Groups 7 and
// 8 are the holder's labels at the beginning and the end of the wait, and 9 counts the
// acquisitions in between. Labels used in these tests must contain no spaces, or the pattern does
// not match.
const std::regex kReport(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} \[(\d+),(\d+)\] WARN danger mutex (\S+) lock: (\S+) )"
    R"(waiting:(\d+) owner thread:(\d+) lockerB: (\S*) lockerA: (\S*) cnt: (-?\d+)$)");

TEST_F(DangerMutexTest, OwnerMayLockAgain) {
  DangerMutex mutex("Again");
  mutex.Lock("outer");
  mutex.Lock("inner");
  EXPECT_EQ(mutex.LockCount(), 2u);
  EXPECT_STREQ(mutex.LockerLabel(), "inner");
  mutex.Unlock();
  // Still held by this thread after one Unlock.
  std::atomic<bool> other{false};
  std::thread probe([&] {
    mutex.Lock("probe");
    other = true;
    mutex.Unlock();
  });
  platform::SleepMs(100);
  EXPECT_FALSE(other.load());
  mutex.Unlock();
  probe.join();
  EXPECT_TRUE(other.load());
  // The count goes up with each acquisition and Unlock does not lower it: outer, inner and probe
  // make 3.
  EXPECT_EQ(mutex.LockCount(), 3u);
  EXPECT_STREQ(mutex.LockerLabel(), "probe");  // kept after the release
  EXPECT_TRUE(Reports().empty());
}

// A thread that crashed while holding the lock at several levels gives all of them up, and only
// its own: releasing from another thread changes nothing.
TEST_F(DangerMutexTest, ReleaseAfterCrashGivesUpEveryLevelOfThisThreadOnly) {
  DangerMutex mutex("Crashed");
  std::thread holder([&] {
    mutex.Lock("a");
    mutex.Lock("b");
    mutex.Lock("c");
    std::thread stranger([&] { mutex.ReleaseHeldByThisThread(); });
    stranger.join();
    mutex.ReleaseHeldByThisThread();
  });
  holder.join();
  std::promise<void> taken;
  std::thread other([&] {
    mutex.Lock("other");
    mutex.Unlock();
    taken.set_value();
  });
  // The holder thread has ended, so a level left over could no longer be given up and this would
  // time out.
  EXPECT_EQ(taken.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  other.join();
  EXPECT_EQ(mutex.LockCount(), 4u);
}

TEST_F(DangerMutexTest, ShortWaitIsNotReported) {
  DangerMutex mutex("Short");
  std::promise<void> held;
  std::thread holder([&] {
    mutex.Lock("holder");
    held.set_value();
    platform::SleepMs(200);
    mutex.Unlock();
  });
  held.get_future().wait();
  mutex.Lock("waiter");
  mutex.Unlock();
  holder.join();
  EXPECT_FALSE(FileExists(dir.Join("t.err")));
}

TEST_F(DangerMutexTest, WaitAboveOneSecondIsReported) {
  DangerMutex mutex("Slow");
  std::promise<uint32_t> held;
  std::thread holder([&] {
    mutex.Lock("holder");
    held.set_value(platform::ThreadId());
    // The 400 ms above the limit leave room for the waiter to begin late.
    platform::SleepMs(1400);
    mutex.Unlock();
  });
  uint32_t holderThread = held.get_future().get();
  mutex.Lock("waiter");
  mutex.Unlock();
  holder.join();

  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reports[0], m, kReport)) << reports[0];
  EXPECT_EQ(std::stoul(m[2]), platform::ThreadId());
  EXPECT_EQ(m[3], "Slow");
  EXPECT_EQ(m[4], "waiter");
  EXPECT_GT(std::stoul(m[5]), 1000u);
  EXPECT_EQ(std::stoul(m[6]), holderThread);
  EXPECT_EQ(m[7], "holder");
  EXPECT_EQ(m[8], "holder");
  // Nobody else took the lock meanwhile, and the waiter's own acquisition is not counted.
  EXPECT_EQ(m[9], "0");
  EXPECT_FALSE(FileExists(dir.Join("t.log")));  // the main log does not get it
}

// The waiter is held at the start of its wait while two other threads take the lock in turn.
std::promise<void>* g_waitStarted = nullptr;
std::shared_future<void>* g_mayBlock = nullptr;

TEST_F(DangerMutexTest, ReportCountsAcquisitionsDuringTheWait) {
  DangerMutex mutex("Busy");
  std::promise<void> waitStarted;
  std::promise<void> mayBlock;
  std::shared_future<void> mayBlockFuture = mayBlock.get_future().share();
  g_waitStarted = &waitStarted;
  g_mayBlock = &mayBlockFuture;
  DangerMutex::SetWaitStartHookForTest([](DangerMutex&) {
    g_waitStarted->set_value();
    g_mayBlock->wait();
  });

  mutex.Lock("first");
  std::thread waiter([&] {
    mutex.Lock("waiter");
    mutex.Unlock();
  });
  waitStarted.get_future().wait();
  // The waiter is already inside the hook. Once cleared, the hook cannot run again and call
  // set_value a second time, which would throw.
  DangerMutex::SetWaitStartHookForTest(nullptr);
  mutex.Unlock();

  std::thread second([&] {
    mutex.Lock("second");
    mutex.Unlock();
  });
  second.join();
  std::promise<uint32_t> thirdHolds;
  std::thread third([&] {
    mutex.Lock("third");
    thirdHolds.set_value(platform::ThreadId());
    platform::SleepMs(1200);
    mutex.Unlock();
  });
  thirdHolds.get_future().wait();
  // Only now may the waiter block: third already holds the lock, so the wait passes one second and
  // both acquisitions precede the waiter's.
  mayBlock.set_value();
  third.join();
  waiter.join();

  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reports[0], m, kReport)) << reports[0];
  EXPECT_EQ(m[4], "waiter");
  EXPECT_EQ(std::stoul(m[6]), platform::ThreadId());  // the owner when the wait began
  EXPECT_EQ(m[7], "first");
  EXPECT_EQ(m[8], "third");
  // The count was 1 when the wait began (first) and 3 before the waiter got the lock (second,
  // third), so 3 - 1 = 2.
  EXPECT_EQ(m[9], "2");
}

}  // namespace
