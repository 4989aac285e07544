// The log writer's internal operations on the log files, shared by SystemWriteLog and the lock
// diagnostics, plus the hooks that let tests start the log afresh. Callers outside diagnostics use
// SystemWriteLog (system_log.h) only.
#pragma once

#include "base/counted_string.h"
#include "base/string_builder.h"
#include "diag/log_path.h"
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
// (In system_log.cpp.) A crash report is about to be logged from a thread whose interrupted code
// will never resume: releases the log locks it still holds and gives up the main-log writer's role
// if it had it, so that the report and every later line (also from other threads) still reach the
// log.
void RecoverLogAfterCrash();
// The level's label in a line ("INFO " keeps its trailing blank).
const char* LogLevelLabel(LogLevel level);
// Part of RecoverLogAfterCrash: gives up the file locks ("StdWriter", "ErrLog") this thread holds.
void ReleaseLogFileLocksAfterCrash();

// Tests: let the next write carry the start line again, as in a fresh process
// (SetLogBasePathForTest in log_path.h points the log at a directory of the test's own).
void ResetStartLineForTest();
