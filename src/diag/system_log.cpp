#include "diag/system_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/file.h"
#include "base/string_builder.h"
#include "diag/danger_mutex.h"
#include "diag/exception.h"
#include "diag/log_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

LogLimit StdLogLimit = {0, 0};

namespace {

constexpr char kCutMarker[] = "Log above is cutted\n";  // 20 bytes, no carriage return
constexpr int32_t kLogTail = 0;                         // shown in the start line
constexpr int32_t kMaxPendingBytes = 65536;             // queued lines beyond this are dropped

// The three log locks live from static initialisation to the end of the process: a thread may
// still log while static objects are being destroyed.
DangerMutex& SysLogMutex() {
  static DangerMutex* mutex = new DangerMutex("SysLog");
  return *mutex;
}
DangerMutex& StdWriterMutex() {
  static DangerMutex* mutex = new DangerMutex("StdWriter");
  return *mutex;
}
DangerMutex& ErrLogMutex() {
  static DangerMutex* mutex = new DangerMutex("ErrLog");
  return *mutex;
}
[[maybe_unused]] const bool g_locksCreated = (SysLogMutex(), StdWriterMutex(), ErrLogMutex(), true);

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

std::atomic<bool> g_startLineWritten{false};
std::atomic<bool> g_copyToStandardError{false};
std::atomic<bool> g_standardErrorIsJournal{false};

const char* LabelOf(LogLevel level);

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
  std::string copy = prefix + LabelOf(level) + " ";
  for (const char* p = text; *p; ++p) {
    if (*p == '\r') continue;
    copy += *p;
    if (*p == '\n' && p[1] != 0) copy += prefix;
  }
  copy += '\n';
  platform::WriteStandardError(copy.data(), copy.size());
}

// Directory and file name of the log files without extension. Set at start-up, or filled from the
// program's path on first use.
std::mutex g_basePathMutex;
std::string& BasePathStorage() {
  static std::string* path = new std::string;  // never destroyed, like the locks
  return *path;
}

const char* LabelOf(LogLevel level) {
  switch (level) {
    case Dbg:
      return "DBG";
    case Info:
      return "INFO ";
    case Warn:
      return "WARN";
    case Err:
      return "ERR";
    case Ddl:
      return "DDL";
    case Danger:
      return "DANGER";
    case Sec:
      return "SEC";
  }
  return "";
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

void AppendThreadTag(StringBuilder& text) {
  text.Append('[').AppendFormat("%lu", static_cast<unsigned long>(platform::ProcessId()));
  text.Append(',').AppendUInt(platform::ThreadId()).Append("] ");
}

std::string ProgramPath(const char* context) {
  char buffer[platform::kMaxPath];
  if (!platform::GetProgramPath(buffer, sizeof buffer)) throw LastError(context);
  return buffer;
}

// The base path plus suffix; empty when it does not fit in a path (the line is then lost).
std::string LogFileName(const char* suffix) {
  EnsureLogBasePath();
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_basePathMutex);
    name = BasePathStorage();
  }
  name += suffix;
  if (name.size() >= platform::kMaxPath) return std::string();
  return name;
}

CountedString TakePendingText() {
  StringBuilder& pending = PendingText();
  CountedString text = pending.ToString();
  pending.Clear();
  return text;
}

void ReadFully(File& file, char* buffer, uint32_t size, uint32_t& done) {
  done = 0;
  while (done < size) {
    uint32_t n = file.Read(buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
}

// Leaves the marker and the last tailSize bytes, or nothing when the tail cannot be kept.
void CutLogFile(File& file, uint32_t tailSize) {
  int64_t length = file.Size();
  file.Seek(0);
  if (tailSize != 0 && tailSize < length) {
    std::unique_ptr<char[]> tail(new (std::nothrow) char[tailSize]);
    if (tail) {
      file.Seek(length - tailSize);
      uint32_t kept = 0;
      ReadFully(file, tail.get(), tailSize, kept);
      file.Seek(0);
      file.Write(kCutMarker, sizeof kCutMarker - 1);
      file.Write(tail.get(), kept);
    }
  }
  file.SetLength(file.Position());
}

void WriteStartLine(File& file) {
  StringBuilder line;
  AppendLogTime(line);
  AppendThreadTag(line);
  line.Append("Program start: ").Append(ProgramPath("GetModuleFileNameA").c_str());
  line.Append(" logtail: ").AppendInt(kLogTail).Append("\r\n");
  file.Write(line.CStr(), static_cast<uint32_t>(line.Length()));
}

// The program's directory as argv[0] names it. A bare name was found on the search path and says
// nothing about where the program lies, so the system's path of the program is used instead.
std::string ProgramForPaths(const char* argv0) {
  if (argv0 && std::strchr(argv0, '/')) return argv0;
  char buffer[platform::kMaxPath];
  if (platform::GetProgramPath(buffer, sizeof buffer)) return buffer;
  return argv0 ? argv0 : "";
}

std::string DirectoryPrefix(const std::string& program) {
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::string();
  return program.substr(0, slash + 1);
}

std::string FullPathOrSame(const std::string& path) {
  char buffer[platform::kMaxPath];
  if (platform::GetFullPath(path.c_str(), buffer, sizeof buffer)) return buffer;
  return path;
}

// Removes a three-letter extension (".log", ".txt") from the end of the stored path.
void StoreBasePath(std::string path) {
  if (path.size() > 4 && path[path.size() - 4] == '.') path.resize(path.size() - 4);
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  BasePathStorage() = path;
}

[[noreturn]] void RaisePathTooLong(const char* path) {
  platform::SetLastErrorCode(platform::kErrorNameTooLong);
  RaiseIOError(path);
}

}  // namespace

void AppendLogTime(StringBuilder& text) {
  platform::LocalTime t;
  platform::GetLocalTime(t);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d:%03d ", t.year,
                        t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
  text.Append(buffer, n);
}

CountedString FormatLogLine(LogLevel level, const char* text) {
  StringBuilder line;
  AppendLogTime(line);
  AppendThreadTag(line);
  line.Append(LabelOf(level)).Append(' ').Append(text).Append("\r\n");
  return line.ToString();
}

void AppendLogFile(const char* path, const char* text, const LogLimit& limit) {
  File::Handle handle = File::OpenHandle(path, File::kModeReadWriteAlways);
  if (handle == File::kInvalidHandle) return;  // the text is lost, silently
  File file(handle, path);
  if (limit.maxSize > 0) {
    int64_t size = 0;
    try {
      size = file.Size();
    } catch (const IOException&) {
      size = 0;  // an unavailable size counts as 0
    }
    if (size > 0 && static_cast<uint64_t>(size) >= limit.maxSize) CutLogFile(file, limit.tailSize);
  }
  file.SeekToEnd();
  // Flag first: a failure below must not lead to a second start line.
  if (!g_startLineWritten.exchange(true)) WriteStartLine(file);
  file.Write(text, static_cast<uint32_t>(std::strlen(text)));
}

namespace {

// A log file kept open from one line to the next. Before every line the path is looked up again:
// when nothing is there any more or it names another file (deleted, moved away, replaced), the kept
// handle is closed and the path opened (created) afresh. Each line thus lands in the file the path
// names at that moment, as if the file were opened for every line, at the price of one lookup
// instead of an open and a close. Guarded by the lock of its file ("StdWriter" or "ErrLog").
struct KeptLogFile {
  std::string path;                 // what file was opened as
  File file;                        // closed until the first line, and after a failure
  platform::FileIdentity identity;  // of the open file
};

// One for the main log and one for each side file; never destroyed, like the locks.
KeptLogFile& KeptFile(const char* suffix) {
  static KeptLogFile* files = new KeptLogFile[4];
  if (std::strcmp(suffix, ".log") == 0) return files[0];
  if (std::strcmp(suffix, ".err") == 0) return files[1];
  if (std::strcmp(suffix, ".ddl.log") == 0) return files[2];
  return files[3];
}

// Leaves the marker and the last tailSize bytes, or nothing, as CutLogFile does, in a file whose
// writes all go to its end: the tail is read, the file emptied and the tail written back.
void CutAppendingLogFile(File& file, uint32_t tailSize) {
  int64_t length = file.Size();
  std::unique_ptr<char[]> tail;
  uint32_t kept = 0;
  if (tailSize != 0 && tailSize < length) {
    tail.reset(new (std::nothrow) char[tailSize]);
    if (tail) {
      file.Seek(length - tailSize);
      ReadFully(file, tail.get(), tailSize, kept);
    }
  }
  file.SetLength(0);
  if (tail) {
    file.Write(kCutMarker, sizeof kCutMarker - 1);
    file.Write(tail.get(), kept);
  }
}

// AppendLogFile on a kept file: the same cut, start line and write. The one lookup of the path
// tells both whether the kept file is still the one the path names and how large it is.
// Returns false when the file could not be opened (the text is lost; the reason is the last
// error).
bool AppendKeptLogFile(KeptLogFile& kept, const char* path, const char* text,
                       const LogLimit& limit) {
  platform::FileIdentity atPath;
  int64_t size = 0;
  if (kept.file.IsOpen() &&
      (kept.path != path || !platform::GetPathIdentity(path, &atPath, &size) ||
       !(atPath == kept.identity)))
    kept.file.Close();
  if (!kept.file.IsOpen()) {
    // Others may read, append to, empty, move or delete the log while it is kept open.
    File::Handle handle =
        File::OpenHandle(path, File::kModeReadWriteAlways | platform::kFileAppendWrites |
                                   platform::kFileShareRead | platform::kFileShareWrite);
    if (handle == File::kInvalidHandle) return false;  // the text is lost
    kept.file.Adopt(handle, path);
    kept.path = path;
    if (!platform::GetFileIdentity(handle, &kept.identity)) {
      kept.file.Close();  // a file that cannot be recognised again is not kept
      AppendLogFile(path, text, limit);
      return true;
    }
    size = kept.file.Size();
  }
  try {
    if (limit.maxSize > 0 && size > 0 && static_cast<uint64_t>(size) >= limit.maxSize)
      CutAppendingLogFile(kept.file, limit.tailSize);
    // Flag first: a failure below must not lead to a second start line.
    if (!g_startLineWritten.exchange(true)) WriteStartLine(kept.file);
    kept.file.Write(text, static_cast<uint32_t>(std::strlen(text)));
  } catch (...) {
    kept.file.Close();  // the next line starts from the path again
    throw;
  }
  return true;
}

// Why the last line of the main log was lost; empty when it was written. Guarded by "StdWriter".
std::string& MainLogProblemText() {
  static std::string* text = new std::string;
  return *text;
}

}  // namespace

void InternalWriteToStdFile(const char* text) {
  DangerMutexGuard guard(StdWriterMutex(), "InternalWriteToStdFile");
  std::string name = LogFileName(".log");
  if (name.empty()) return;
  try {
    if (AppendKeptLogFile(KeptFile(".log"), name.c_str(), text, StdLogLimit)) {
      MainLogProblemText().clear();
    } else {
      uint32_t code = platform::LastErrorCode();
      StringBuilder reason;
      FormatSystemError(code, reason);
      MainLogProblemText() = "\"" + name + "\": " + reason.CStr();
    }
  } catch (const IOException& e) {
    // the text is lost; logging never fails its caller over a file problem
    MainLogProblemText() = e.what();
  }
}

CountedString MainLogProblem() {
  DangerMutexGuard guard(StdWriterMutex(), "MainLogProblem");
  const std::string& text = MainLogProblemText();
  return CountedString(text.data(), static_cast<int32_t>(text.size()));
}

void InternalWriteToErrFile(const char* line, const char* suffix) {
  std::string name = LogFileName(suffix);
  if (name.empty()) return;
  DangerMutexGuard guard(ErrLogMutex(), suffix);
  try {
    (void)AppendKeptLogFile(KeptFile(suffix), name.c_str(), line, kSideLogLimit);
  } catch (const IOException&) {
  }
}

namespace {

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
  StdWriterMutex().ReleaseHeldByThisThread();
  ErrLogMutex().ReleaseHeldByThisThread();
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

void EnsureLogBasePath() {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  if (!BasePathStorage().empty()) return;
  std::string path = ProgramPath("GetModuleFileNameA");
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.resize(dot);
  BasePathStorage() = path;
}

CountedString LogBasePath() {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  return CountedString(BasePathStorage().data(), static_cast<int32_t>(BasePathStorage().size()));
}

bool InitLogPathFromArgs(int argc, char** argv) {
  const char* value = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--log") == 0) {
      value = argv[i + 1] ? argv[i + 1] : "";
      break;
    }
  }
  if (!value) return false;

  // A relative value lies under the program's directory. Either way the full path folds "." and
  // ".." and gives the system's separators as "/".
  std::string path = value;
  if (!platform::IsAbsolutePath(value))
    path = DirectoryPrefix(ProgramForPaths(argc > 0 ? argv[0] : nullptr)) + path;
  path = FullPathOrSame(path);
  // A path that does not fit would point somewhere else once cut: refuse it.
  if (path.size() + std::strlen(".danger.log") >= platform::kMaxPath)
    RaisePathTooLong(path.c_str());
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0)
    path.resize(path.size() - 4);

  // Only the last level of the directory is created.
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!directory.empty() && !platform::MakeDirectory(directory.c_str()) &&
      platform::LastErrorCode() != platform::kErrorAlreadyExists)
    RaiseIOError(directory.c_str());
  StoreBasePath(path);
  return true;
}

void InitDefaultLogPath(const char* argv0) {
  std::string program = ProgramForPaths(argv0);
  size_t slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  std::string path = FullPathOrSame(DirectoryPrefix(program) + "log/" + name);
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
    path.replace(dot + 1, std::string::npos, "log");
  else
    path += ".log";
  if (path.size() + std::strlen(".danger.log") >= platform::kMaxPath) return;  // fallback applies

  std::string directory = path.substr(0, path.rfind('/'));
  if (!directory.empty() && !platform::IsDirectory(directory.c_str()) &&
      !platform::MakeDirectory(directory.c_str()) &&
      platform::LastErrorCode() != platform::kErrorAlreadyExists)
    return;  // the logs then lie beside the program (EnsureLogBasePath)
  StoreBasePath(path);
}

int64_t MainLogSize() {
  std::string name = LogFileName(".log");
  if (name.empty()) return -1;
  platform::FileIdentity identity;
  int64_t size = 0;
  if (!platform::GetPathIdentity(name.c_str(), &identity, &size)) return -1;
  return size;
}

void SetLogBasePathForTest(const char* base) {
  std::lock_guard<std::mutex> lock(g_basePathMutex);
  BasePathStorage() = base ? base : "";
}

void ResetStartLineForTest() {
  g_startLineWritten.store(false);
}
