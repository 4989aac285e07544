// larchd with injected file faults, for end-to-end tests: the faults named by the environment
// variable LARCH_TEST_FILE_FAULTS (see platform::InjectFileFaults) are armed before anything else,
// then the program runs exactly as larchd does. Only tests build and run this program; larchd
// itself never reads that variable.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/application.h"
#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/file_faults.h"
#include "platform/process_info.h"

namespace {
int runInCrashFrame(void* commandLine) {
  return runApplication(*static_cast<const CommandLine*>(commandLine));
}

void finishAfterCrash() {
  try {
    logFinish();
  } catch (...) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  platform::EnsureStandardStreams();
  if (const char* faults = std::getenv("LARCH_TEST_FILE_FAULTS")) {
    if (!platform::InjectFileFaults(faults)) {
      std::fprintf(stderr, "Malformed LARCH_TEST_FILE_FAULTS: %s\n", faults);
      return 2;
    }
  }
  const char* program = argc > 0 && argv[0] ? argv[0] : "";
  try {
    if (!InitLogPathFromArgs(argc, argv)) InitDefaultLogPath(program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The log directory cannot be created: %s\n", e.what());
    return 1;
  }
  StdLogLimit = {0x8000000, 0x1000000};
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
