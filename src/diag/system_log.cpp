// The one logging call: the line queue and the main log writer's role shared by the threads, held
// lines, and the copy to standard error. The files themselves are log_file's.
#include "diag/system_log.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/string_builder.h"
#include "diag/danger_mutex.h"
#include "diag/log_file.h"
#include "platform/console.h"
#include "platform/process_info.h"

namespace {

constexpr int32_t kMaxPendingBytes = 65536;  // queued lines beyond this are dropped

// The queue's lock lives from static initialisation to the end of the process: a thread may
// still log while static objects are being destroyed.
DangerMutex& SysLogMutex() {
  static DangerMutex* mutex = new DangerMutex("SysLog");
  return *mutex;
}
[[maybe_unused]] const bool g_queueLockCreated = (SysLogMutex(), true);

// Lines queued while another thread writes the main log, and whether one does; under "SysLog".
StringBuilder& PendingText() {
  static StringBuilder* pending = new StringBuilder;
  return *pending;
}
bool g_writerActive = false;
uint32_t g_writerThread = 0;  // the thread that has the writer's role; meaningful while active
bool g_flushWanted = false;   // a flush came while a writer was busy: it writes everything queued

// Nesting depth of this thread's LogLineHolds; its lines below Err wait while it is above 0.
thread_local int t_holdDepth = 0;

std::atomic<bool> g_copyToStandardError{false};
std::atomic<bool> g_standardErrorIsJournal{false};

// syslog priorities, as the journal reads them from a "<N>" prefix.
int PriorityOf(LogLevel level) {
  switch (level) {
    case Dbg:
      return 7;
    case Info:
      return 6;
    case Warn:
      return 4;
    case Err:
    case Ddl:
      return 3;
    case Danger:
      return 2;
    case Sec:
      return 5;
  }
  return 6;
}

void CopyToStandardError(LogLevel level, const char* text, const CountedString& line) {
  if (!g_standardErrorIsJournal.load()) {
    std::string copy(line.CStr(), static_cast<size_t>(line.Length()));
    if (copy.size() >= 2 && copy.compare(copy.size() - 2, 2, "\r\n") == 0)
      copy.replace(copy.size() - 2, 2, "\n");
    platform::WriteStandardError(copy.data(), copy.size());
    return;
  }
  // One journal entry per line of the text, each with the level's priority.
  std::string prefix = "<" + std::to_string(PriorityOf(level)) + ">";
  std::string copy = prefix + LogLevelLabel(level) + " ";
  for (const char* p = text; *p; ++p) {
    if (*p == '\r') continue;
    copy += *p;
    if (*p == '\n' && p[1] != 0) copy += prefix;
  }
  copy += '\n';
  platform::WriteStandardError(copy.data(), copy.size());
}

const char* SideSuffixOf(LogLevel level) {
  switch (level) {
    case Err:
      return ".err";
    case Ddl:
      return ".ddl.log";
    case Danger:
      return ".danger.log";
    default:
      return nullptr;
  }
}

CountedString TakePendingText() {
  StringBuilder& pending = PendingText();
  CountedString text = pending.ToString();
  pending.Clear();
  return text;
}

// Whether the lines of an Err, Ddl or Danger call are written at once, with everything held.
bool WrittenAtOnce(LogLevel level) {
  return level == Err || level == Ddl || level == Danger;
}

// The writer's role has been taken: writes batch (one write), then what was queued meanwhile, and
// gives the role up. Lines queued during the last write stay for the next call, unless a flush
// was asked for meanwhile.
void WriteAsWriter(CountedString batch) {
  try {
    InternalWriteToStdFile(batch.CStr());
    {
      DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog2");
      g_flushWanted = false;
      if (PendingText().Length() == 0) {
        g_writerActive = false;
        return;
      }
      batch = TakePendingText();
    }
    for (;;) {
      InternalWriteToStdFile(batch.CStr());
      DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog3");
      if (!g_flushWanted || PendingText().Length() == 0) {
        g_flushWanted = false;
        g_writerActive = false;
        return;
      }
      g_flushWanted = false;
      batch = TakePendingText();
    }
  } catch (...) {
    // The program path could not be read or memory ran out: give up the writer's role, or every
    // later line would wait in the queue for a writer that never comes.
    DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog3");
    g_writerActive = false;
    throw;
  }
}

// The process ends: lines still held are written.
void FlushAtExit() {
  t_holdDepth = 0;
  try {
    FlushSystemLog();
  } catch (...) {
  }
}

}  // namespace

void RecoverLogAfterCrash() {
  ReleaseLogFileLocksAfterCrash();
  SysLogMutex().ReleaseHeldByThisThread();
  {
    DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog3");
    if (g_writerActive && g_writerThread == platform::ThreadId()) g_writerActive = false;
  }
  // The crashed thread's code will not resume to end its hold: its lines (and every line held so
  // far) are written now, before the report is made, and its later lines at once.
  t_holdDepth = 0;
  try {
    FlushSystemLog();
  } catch (...) {
  }
}

LogLineHold::LogLineHold() noexcept {
  ++t_holdDepth;
  static std::atomic<bool> exitFlush{false};
  if (!exitFlush.exchange(true)) std::atexit(FlushAtExit);
}

LogLineHold::~LogLineHold() {
  if (t_holdDepth > 0 && --t_holdDepth > 0) return;
  try {
    FlushSystemLog();
  } catch (...) {
    // the lines are lost, as a line whose file write fails is
  }
}

void FlushSystemLog() {
  CountedString batch;
  {
    DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog1");
    if (PendingText().Length() == 0) return;
    if (g_writerActive) {
      g_flushWanted = true;  // the writer writes them before it lets go
      return;
    }
    batch = TakePendingText();
    g_writerActive = true;
    g_writerThread = platform::ThreadId();
  }
  WriteAsWriter(batch);
}

void SetLogCopyToStandardError(bool enabled) {
  g_standardErrorIsJournal.store(platform::StandardErrorIsJournal());
  g_copyToStandardError.store(enabled);
}

void SystemWriteLog(LogLevel level, const char* text) {
  CountedString line = FormatLogLine(level, text);
  if (g_copyToStandardError.load()) CopyToStandardError(level, text ? text : "", line);
  // The side copy first, on the calling thread.
  if (const char* suffix = SideSuffixOf(level)) InternalWriteToErrFile(line.CStr(), suffix);

  CountedString batch;
  {
    DangerMutexGuard guard(SysLogMutex(), "SystemWriteLog1");
    StringBuilder& pending = PendingText();
    if (g_writerActive) {
      // Another thread writes the main log; it (or the next caller) takes this line along.
      if (pending.Length() > kMaxPendingBytes) pending.Clear();
      pending.Append(line);
      if (WrittenAtOnce(level)) g_flushWanted = true;
      return;
    }
    if (t_holdDepth > 0 && !WrittenAtOnce(level) &&
        pending.Length() + line.Length() < kHeldLogBytes) {
      pending.Append(line);  // held until the pass ends (or a line that cannot wait)
      return;
    }
    // What waits and this call's line leave together, in one write.
    if (pending.Length() == 0) {
      batch = line;
    } else {
      pending.Append(line);
      batch = TakePendingText();
    }
    g_writerActive = true;
    g_writerThread = platform::ThreadId();
  }
  WriteAsWriter(batch);
}
