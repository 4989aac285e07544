// larchd with a fault on the service thread: the same entry, dispatcher and service main function,
// plus a timer on the server's loop whose callback reads address 0 as soon as the loop runs. So the
// service reports RUNNING, starts its server and then faults inside its event loop, on the thread
// that has only its crash frame (no translator). Every command line behaves as larchd's ("reg",
// "start", ...); only service mode faults.
#include <uv.h>

#include <clocale>
#include <cstdio>
#include <exception>

#include "app/application.h"
#include "app/service_host.h"
#include "diag/crash_filter.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "platform/process_info.h"
#include "server/server.h"

namespace {

volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;

// Not instrumented: the sanitizer would stop at the null load before it faults.
__attribute__((noinline, no_sanitize("undefined", "address"))) void FaultInServiceLoop(
    uv_timer_t*) {
  g_sink = *g_null;
}

uv_timer_t g_faultTimer;

void ArmFault(Server& server) {
  uv_timer_init(server.loop(), &g_faultTimer);
  uv_timer_start(&g_faultTimer, FaultInServiceLoop, 0, 0);
}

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

// As larchd's entry, with the fault armed for service mode.
int main(int argc, char** argv) {
  platform::EnsureStandardStreams();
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
  SetServiceBeforeRunHookForTest(ArmFault);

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
