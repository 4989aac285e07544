// The service side of the service host: the service main function that the manager's dispatcher
// runs on its own thread, the control handler it calls on the dispatcher's thread, and the status
// reports. The server lives on the service thread; the handler reaches it only through stop().
#pragma once

#include <cstdint>

class Server;

// Registers the handler, reports START_PENDING, constructs the server, reports RUNNING, runs and
// finishes it, then reports STOPPED (Win32 exit code 1 when a failure or a fault ended the run).
void serviceMain(uint32_t argc, char** argv);
// Stop and shutdown: STOP_PENDING (wait hint 21000) and the server's stop(); any other control:
// the current state reported again.
void serviceControlHandler(uint32_t control);
// Fills the process's status record and sends it; raises LastError
// "reportStatus:SetServiceStatus".
bool reportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);

// Test seam: a step run on the service thread, inside its crash frame, once RUNNING has been
// reported and before the server runs (a test program makes the service fault there). Null in the
// program.
void SetServiceBeforeRunHookForTest(void (*hook)(Server& server));
