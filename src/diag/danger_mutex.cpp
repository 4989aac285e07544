#include "diag/danger_mutex.h"

#include "base/string_builder.h"
#include "diag/log_file.h"
#include "platform/clock.h"
#include "platform/process_info.h"

namespace {
std::atomic<void (*)(DangerMutex&)> g_waitStartHook{nullptr};
constexpr uint32_t kReportAfterMs = 1000;  // a wait of exactly this long is not reported
}  // namespace

void DangerMutex::SetWaitStartHookForTest(void (*hook)(DangerMutex& mutex)) {
  g_waitStartHook.store(hook);
}

void DangerMutex::Lock(const char* label) {
  if (section.TryLock()) {
    if (++depth == 1) ownerThread.store(platform::ThreadId(), std::memory_order_relaxed);
    lockCount.fetch_add(1, std::memory_order_relaxed);
    lockerLabel.store(label, std::memory_order_relaxed);
    return;
  }
  uint32_t started = platform::TickCount();
  const char* lockerB = lockerLabel.load(std::memory_order_relaxed);
  uint32_t countBefore = lockCount.load(std::memory_order_relaxed);
  uint32_t owner = ownerThread.load(std::memory_order_relaxed);
  if (auto hook = g_waitStartHook.load()) hook(*this);

  section.Lock();
  ++depth;
  ownerThread.store(platform::ThreadId(), std::memory_order_relaxed);
  const char* lockerA = lockerLabel.load(std::memory_order_relaxed);
  lockerLabel.store(label, std::memory_order_relaxed);
  uint32_t waited = platform::TickCount() - started;  // unsigned: a tick wrap still subtracts right
  uint32_t acquiredMeanwhile = lockCount.load(std::memory_order_relaxed) - countBefore;
  lockCount.fetch_add(1, std::memory_order_relaxed);
  if (waited <= kReportAfterMs) return;

  // Written while holding this mutex, so the report comes before any work done under it.
  try {
    StringBuilder report;
    report.Append("danger mutex ").Append(name).Append(" lock: ").Append(label);
    report.Append(" waiting:").AppendUInt(waited);
    report.Append(" owner thread:").AppendFormat("%llu", static_cast<unsigned long long>(owner));
    report.Append(" lockerB: ").Append(lockerB).Append(" lockerA: ").Append(lockerA);
    report.Append(" cnt: ").AppendInt(static_cast<int32_t>(acquiredMeanwhile));
    CountedString line = FormatLogLine(Warn, report.CStr());
    InternalWriteToErrFile(line.CStr(), ".err");
  } catch (...) {
    // The report is lost; the caller still gets the lock it asked for.
  }
}

void DangerMutex::ReleaseHeldByThisThread() {
  while (ownerThread.load(std::memory_order_relaxed) == platform::ThreadId() && depth > 0) Unlock();
}

void DangerMutex::Unlock() {
  if (--depth == 0) ownerThread.store(0, std::memory_order_relaxed);
  section.Unlock();
}
