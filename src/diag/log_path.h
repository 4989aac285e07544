// Where the log files lie: the base path (directory and file name without extension) that the main
// log and the side files add their suffixes to. Start-up sets it (InitLogPathFromArgs,
// InitDefaultLogPath in system_log.h); otherwise the program's own path is used on first use.
#pragma once

#include <string>

#include "base/counted_string.h"

// The program's own path; raises the system's error (named by context) when it cannot be read.
std::string ProgramPath(const char* context);
// Fills the log base path from the program's own path if start-up did not set it.
void EnsureLogBasePath();
// The current base path; empty until set.
CountedString LogBasePath();
// The base path (filled first if need be) plus suffix; empty when that does not fit in a path (a
// line for it is then lost).
std::string LogFileName(const char* suffix);

// Tests: point the log at base (path without extension).
void SetLogBasePathForTest(const char* base);
