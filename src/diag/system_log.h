// The one logging call of the system and the log's start-up settings. Any thread may log; each
// line is "date time:ms [pid,tid] LABEL text\r\n" in the main log, and Err, Ddl and Danger lines
// also go to a side file of their own.
#pragma once

#include <cstdint>

enum LogLevel : int32_t { Dbg = 0, Info = 1, Warn = 2, Err = 3, Ddl = 4, Danger = 5, Sec = 6 };

struct LogLimit {
  uint64_t maxSize;   // a file that has reached this size is cut; 0: no limit
  uint32_t tailSize;  // bytes kept after the marker when cutting
};

extern LogLimit StdLogLimit;  // the main log's limit, set at start-up

void SystemWriteLog(LogLevel level, const char* text);

// Every line written from now on is also copied to standard error: with a "<priority>" prefix per
// line (read by the system journal) when standard error is the journal, else as in the log file.
void SetLogCopyToStandardError(bool enabled);

// The size of the main log file in bytes; -1 when it cannot be measured.
int64_t MainLogSize();

// Why the main log's last line could not be written ("\"path\": reason"); empty when it was.
class CountedString;
CountedString MainLogProblem();

// While a LogLineHold lives on a thread, the Dbg, Info, Warn and Sec lines that thread logs wait
// in memory and reach the main log together, in one write, in the order they were logged: at the
// next FlushSystemLog, once kHeldLogBytes are waiting, or with the next line that is written at
// once (an Err, Ddl or Danger line, or a line of a thread that holds nothing). The event loop
// holds its lines for one pass and flushes before it waits for I/O. Holds nest; the outermost
// one flushes when it ends. The process's end and a crash report flush as well.
class LogLineHold {
 public:
  LogLineHold() noexcept;
  ~LogLineHold();
  LogLineHold(const LogLineHold&) = delete;
  LogLineHold& operator=(const LogLineHold&) = delete;
};

// Held lines wait until they come to this many bytes.
constexpr int32_t kHeldLogBytes = 8192;

// Any thread: writes every held line now (when another thread is writing the main log, that
// writer takes them along before it lets go). May raise what SystemWriteLog raises.
void FlushSystemLog();

// Start-up: the "--log" option (true when present; may raise IOException when its directory
// cannot be created), else the default location "log" beside the program.
bool InitLogPathFromArgs(int argc, char** argv);
void InitDefaultLogPath(const char* argv0);
