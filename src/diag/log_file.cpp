// The log files: formatting a line, appending to the main log and the side files (kept open from
// one line to the next), cutting a file at its size limit and the process's start line.
#include "diag/log_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/file.h"
#include "diag/danger_mutex.h"
#include "diag/exception.h"
#include "diag/log_path.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

LogLimit StdLogLimit = {0, 0};

namespace {

constexpr char kCutMarker[] = "Log above is cutted\n";  // 20 bytes, no carriage return
constexpr int32_t kLogTail = 0;                         // shown in the start line

// The two file locks live from static initialisation to the end of the process: a thread may
// still log while static objects are being destroyed.
DangerMutex& StdWriterMutex() {
  static DangerMutex* mutex = new DangerMutex("StdWriter");
  return *mutex;
}
DangerMutex& ErrLogMutex() {
  static DangerMutex* mutex = new DangerMutex("ErrLog");
  return *mutex;
}

[[maybe_unused]] const bool g_fileLocksCreated = (StdWriterMutex(), ErrLogMutex(), true);

std::atomic<bool> g_startLineWritten{false};

void AppendThreadTag(StringBuilder& text) {
  text.Append('[').AppendUInt(platform::ProcessId());
  text.Append(',').AppendUInt(platform::ThreadId()).Append("] ");
}

void ReadFully(File& file, char* buffer, uint32_t size, uint32_t& done) {
  done = 0;
  while (done < size) {
    uint32_t n = file.Read(buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
}

// Leaves the marker and the last tailSize bytes, or nothing when the tail cannot be kept: the tail
// is read, the file emptied and the tail written back. Emptying leaves the position at the start,
// so this serves files opened for positioned writes and for writes that all go to the end alike.
void CutLogFile(File& file, uint32_t tailSize) {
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

void WriteStartLine(File& file) {
  StringBuilder line;
  AppendLogTime(line);
  AppendThreadTag(line);
  line.Append("Program start: ").Append(ProgramPath("GetModuleFileNameA").c_str());
  line.Append(" logtail: ").AppendInt(kLogTail).Append("\r\n");
  file.Write(line.CStr(), static_cast<uint32_t>(line.Length()));
}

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

// Opens (creating) the file at path for appending, shared as a log is.
File::Handle OpenLogForAppend(const char* path) {
  // Others may read, append to, empty, move or delete the log while it is kept open.
  return File::OpenHandle(path, File::kModeReadWriteAlways | platform::kFileAppendWrites |
                                    platform::kFileShareRead | platform::kFileShareWrite);
}

// Cuts the kept file, which path names and which is length bytes long, keeping what is cut: the
// file is renamed to path + ".1" (replacing what the cut before left there; one rename, so the
// kept file is never half written), shortened there to the part that was cut, and a new file at
// path starts with the marker and the tail. The kept file is closed; the caller opens the path
// again. False, with nothing changed, when the file cannot be renamed: the caller then cuts it in
// place and the part is lost, as before there was a kept file.
bool MoveCutPartAside(KeptLogFile& kept, const char* path, int64_t length, uint32_t tailSize) {
  std::unique_ptr<char[]> tail;
  uint32_t got = 0;
  if (tailSize != 0 && tailSize < length) {
    tail.reset(new (std::nothrow) char[tailSize]);
    if (!tail) return false;
    kept.file.Seek(length - tailSize);
    ReadFully(kept.file, tail.get(), tailSize, got);
  }
  std::string aside = std::string(path) + ".1";
  if (!platform::RenameFile(path, aside.c_str())) return false;
  // The path names another file now; the caller closes the kept one should this fail.
  if (got != 0) kept.file.SetLength(length - got);  // the tail lives on in the new file
  kept.file.Close();
  File::Handle handle = OpenLogForAppend(path);
  if (handle == File::kInvalidHandle) return true;  // the next line tries to create it again
  File fresh(handle, path);
  if (got != 0) {
    fresh.Write(kCutMarker, sizeof kCutMarker - 1);
    fresh.Write(tail.get(), got);
  }
  return true;
}

// AppendLogFile on a kept file: the same cut (with the part that is cut kept beside it), start
// line and write. The one lookup of the path tells both whether the kept file is still the one the
// path names and how large it is. Returns false when the file could not be opened (the text is
// lost; the reason is the last error).
bool AppendKeptLogFile(KeptLogFile& kept, const char* path, const char* text,
                       const LogLimit& limit) {
  platform::FileIdentity atPath;
  int64_t size = 0;
  for (bool cutAside = false;;) {
    if (kept.file.IsOpen() &&
        (kept.path != path || !platform::GetPathIdentity(path, &atPath, &size) ||
         !(atPath == kept.identity)))
      kept.file.Close();
    if (!kept.file.IsOpen()) {
      File::Handle handle = OpenLogForAppend(path);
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
    if (cutAside || limit.maxSize == 0 || size <= 0 || static_cast<uint64_t>(size) < limit.maxSize)
      break;
    cutAside = true;  // once: the file at the path now is the new one
    try {
      if (!MoveCutPartAside(kept, path, size, limit.tailSize)) break;
    } catch (...) {
      kept.file.Close();  // the next line starts from the path again
      throw;
    }
  }
  try {
    if (limit.maxSize > 0 && size > 0 && static_cast<uint64_t>(size) >= limit.maxSize)
      CutLogFile(kept.file, limit.tailSize);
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

const char* LogLevelLabel(LogLevel level) {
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

void AppendLogTime(StringBuilder& text) {
  platform::LocalTime t;
  platform::GetLocalTime(t);
  // "%04d/%02d/%02d %02d:%02d:%02d:%03d ", without printf: every log line starts with it
  text.AppendPadded(static_cast<uint32_t>(t.year), 4).Append('/');
  text.AppendPadded(static_cast<uint32_t>(t.month), 2).Append('/');
  text.AppendPadded(static_cast<uint32_t>(t.day), 2).Append(' ');
  text.AppendPadded(static_cast<uint32_t>(t.hour), 2).Append(':');
  text.AppendPadded(static_cast<uint32_t>(t.minute), 2).Append(':');
  text.AppendPadded(static_cast<uint32_t>(t.second), 2).Append(':');
  text.AppendPadded(static_cast<uint32_t>(t.millisecond), 3).Append(' ');
}

CountedString FormatLogLine(LogLevel level, const char* text) {
  StringBuilder line;
  AppendLogTime(line);
  AppendThreadTag(line);
  line.Append(LogLevelLabel(level)).Append(' ').Append(text).Append("\r\n");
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

int64_t MainLogSize() {
  std::string name = LogFileName(".log");
  if (name.empty()) return -1;
  platform::FileIdentity identity;
  int64_t size = 0;
  if (!platform::GetPathIdentity(name.c_str(), &identity, &size)) return -1;
  return size;
}

void ReleaseLogFileLocksAfterCrash() {
  StdWriterMutex().ReleaseHeldByThisThread();
  ErrLogMutex().ReleaseHeldByThisThread();
}

void ResetStartLineForTest() {
  g_startLineWritten.store(false);
}
