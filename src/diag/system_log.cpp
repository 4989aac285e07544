#include "diag/system_log.h"

#include <cstdio>

// Interim writer until the real log writer lands: one line to standard error.
LogLimit StdLogLimit = {0, 0};

void SystemWriteLog(LogLevel level, const char* text) {
  std::fprintf(stderr, "[%d] %s\n", static_cast<int>(level), text ? text : "");
}

bool InitLogPathFromArgs(int, char**) {
  return false;
}
void InitDefaultLogPath(const char*) {}
