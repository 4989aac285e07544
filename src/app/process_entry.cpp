#include "app/process_entry.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/application.h"
#include "app/file_options.h"
#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/console.h"
#include "platform/process_info.h"

namespace {
bool hasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

int runInCrashFrame(void* commandLine) {
  return runApplication(*static_cast<const CommandLine*>(commandLine));
}

// A crash on a thread without a crash frame ends the process: it still gets its finish lines.
void finishAfterCrash() {
  try {
    logFinish();
  } catch (...) {
  }
}
}  // namespace

int runProcess(int argc, char** argv) {
  platform::EnsureStandardStreams();
  const char* program = argc > 0 && argv[0] ? argv[0] : "";
  try {
    if (!InitLogPathFromArgs(argc, argv)) InitDefaultLogPath(program);
  } catch (const std::exception& e) {
    // Nothing can be logged without a log directory: say so where the caller sees it.
    std::fprintf(stderr, "The log directory cannot be created: %s\n", e.what());
    return 1;
  }
  FileOptions::takeFromCommandLine(argc, argv);
  if (hasFlag(argc, argv, "--log-stderr") || platform::StandardErrorIsJournal())
    SetLogCopyToStandardError(true);
  // 128 MiB, cut to the last 16 MiB; a test program may have set a smaller limit before.
  if (StdLogLimit.maxSize == 0) StdLogLimit = {0x8000000, 0x1000000};
  std::setlocale(LC_ALL, "");
  InstallSystemExceptionTranslator();
  SetCrashExitHook(finishAfterCrash);

  CommandLine commandLine{argc > 0 ? argc - 1 : 0, program, argc > 0 ? argv + 1 : argv};
  int exitCode = RunWithCrashFilter(runInCrashFrame, &commandLine);
  try {
    logFinish();
  } catch (const std::exception& e) {
    SystemWriteLog(Err, ExceptionReport(e).CStr());
    exitCode = 1;
  }
  return exitCode;
}
