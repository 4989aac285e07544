// The log writer's internal operations, shared by SystemWriteLog and the lock diagnostics, plus the
// hooks that let tests point the log at a directory of their own. Callers outside diagnostics use
// SystemWriteLog (system_log.h) only.
#pragma once

#include "base/counted_string.h"
#include "base/string_builder.h"
#include "diag/system_log.h"

// The side files keep this limit; the main log uses StdLogLimit.
constexpr LogLimit kSideLogLimit = {0xA00000, 0x100000};

// "yyyy/mm/dd hh:mm:ss:mmm " of the current local time.
void AppendLogTime(StringBuilder& text);
// The whole line: time, "[pid,tid] ", the level's label, one blank, the text, "\r\n".
CountedString FormatLogLine(LogLevel level, const char* text);
// Appends the line to base + suffix under "ErrLog"; file problems are swallowed.
void InternalWriteToErrFile(const char* line, const char* suffix);
// Appends the text to base + ".log" under "StdWriter"; file problems are swallowed.
void InternalWriteToStdFile(const char* text);
// Opens (creating) the file, cuts it when it has reached limit.maxSize, writes the process's start
// line if no file got it yet, appends the text and closes the file. A file that cannot be opened
// loses the text silently; other failures raise IOException.
void AppendLogFile(const char* path, const char* text, const LogLimit& limit);
// A crash report is about to be logged from a thread whose interrupted code will never resume:
// releases the log locks it still holds and gives up the main-log writer's role if it had it, so
// that the report and every later line (also from other threads) still reach the log.
void RecoverLogAfterCrash();
// Fills the log base path from the program's own path if start-up did not set it.
void EnsureLogBasePath();
// The current base path (directory and file name without extension); empty until set.
CountedString LogBasePath();

// Tests: point the log at base (path without extension) and let the next write carry the start
// line again, as in a fresh process.
void SetLogBasePathForTest(const char* base);
void ResetStartLineForTest();
