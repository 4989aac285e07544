// The process's last line of defence against faults: the translator that turns a processor fault on
// the main thread into SystemException, and the frame whose filter ("crashFilter") logs a fault
// that nothing caught, with the faulting thread's stack, and ends the run in order.
#pragma once

// Installs the fault-to-exception translator for the calling thread (main thread only).
void InstallSystemExceptionTranslator();

// Runs body(context) inside the crash frame: its result, or 1 when a fault ended it (after the
// "System exception[...]" report has been logged at Err).
int RunWithCrashFilter(int (*body)(void* context), void* context);
