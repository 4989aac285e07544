// Crashes on purpose so that tests can read the crash report from the log. Usage:
//   crash_helper --log BASE MODE   (MODE: main | thread | overflow | heldmain | heldthread | exit)
// main: a fault on the main thread in code that cannot throw (reported, the frame returns 1);
// thread: a fault on a second thread without a crash frame (reported, the process ends with 1);
// overflow: runaway recursion on the main thread (reported as a stack overflow);
// heldmain, heldthread: as main and thread, with a line held (LogLineHold) before the fault;
// exit: a line held when the process calls exit(3).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "diag/crash_filter.h"
#include "diag/system_log.h"

namespace {

volatile int* volatile g_null = nullptr;
volatile int g_sink = 0;

// Not instrumented: the sanitizer would stop at the null load before it faults.
__attribute__((noinline, no_sanitize("undefined", "address"))) void ReadNull() noexcept {
  g_sink = *g_null;
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  // g_null is never null-checked here; the depth test only hides the recursion from the compiler
  int r = (depth >= 0 || g_null) ? Recurse(depth + 1) + pad[0] : 0;
  g_sink = r;
  return r;
}

void FinishLine() {
  SystemWriteLog(Info, "crash_helper finished");
}

int Run(void* arg) {
  const char* mode = static_cast<const char*>(arg);
  if (std::strcmp(mode, "main") == 0) {
    ReadNull();
  } else if (std::strcmp(mode, "thread") == 0) {
    std::thread t([] {
      PrepareThreadForCrashReports();
      ReadNull();
    });
    t.join();
  } else if (std::strcmp(mode, "overflow") == 0) {
    return Recurse(0);
  } else if (std::strcmp(mode, "heldmain") == 0) {
    LogLineHold hold;
    SystemWriteLog(Info, "held before the fault");
    ReadNull();
  } else if (std::strcmp(mode, "heldthread") == 0) {
    std::thread t([] {
      PrepareThreadForCrashReports();
      LogLineHold hold;
      SystemWriteLog(Info, "held before the fault");
      ReadNull();
    });
    t.join();
  } else if (std::strcmp(mode, "exit") == 0) {
    LogLineHold hold;
    SystemWriteLog(Info, "held at exit");
    std::exit(3);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  InitLogPathFromArgs(argc, argv);
  InstallSystemExceptionTranslator();
  SetCrashExitHook(FinishLine);
  int code = RunWithCrashFilter(Run, argv[argc - 1]);
  FinishLine();
  return code;
}
