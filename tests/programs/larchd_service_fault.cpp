// larchd with a fault on the service thread: the same entry, dispatcher and service main function,
// plus a timer on the server's loop whose callback reads address 0 as soon as the loop runs. So the
// service reports RUNNING, starts its server and then faults inside its event loop, on the thread
// that has only its crash frame (no translator). Every command line behaves as larchd's ("reg",
// "start", ...); only service mode faults.
#include <uv.h>

#include "app/process_entry.h"
#include "app/service_host.h"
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

}  // namespace

// As larchd's entry, with the fault armed for service mode.
int main(int argc, char** argv) {
  SetServiceBeforeRunHookForTest(ArmFault);
  return runProcess(argc, argv);
}
