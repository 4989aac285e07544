// The crash frame and the fault translator of a thread. A fault on a thread that installed the
// translator becomes a SystemException; any other fault, and anything that escapes the frame, is
// logged at Err as a crash report ("System exception[code]:\n" + stack lines), after which the
// thread's crash frame returns 1, or the process ends with exit code 1 when the thread has none.
#pragma once

#include <cstdint>

#include "base/string_builder.h"
#include "platform/fault_signals.h"

// Per thread: faults raised by this thread's own code are thrown as SystemException.
void InstallSystemExceptionTranslator();
// Per thread, for threads without the translator that run server or service code: an alternate
// stack, so that even a stack overflow there is reported. RunWithCrashFilter does this itself.
void PrepareThreadForCrashReports();

// Runs fn(arg) inside the calling thread's crash frame and returns its result; after a crash
// report (a fault that was not translated, or an exception that escaped fn) returns 1.
int RunWithCrashFilter(int (*fn)(void*), void* arg);

// Called once, on the crashing thread, before the process ends because of a fault on a thread
// without a crash frame (for example to write the finish lines). Must not fault itself.
void SetCrashExitHook(void (*hook)());

// Throws SystemException for the fault (null: code only, address and information 0).
[[noreturn]] void TranslateSystemException(uint32_t code, const platform::FaultInfo* fault);

// The crash report for a fault of the calling thread: "System exception[" + code + "]:\n" + the
// stack from the faulting instruction outwards, logged at Err. Returns 1 (the frame's handler
// runs).
int crashFilter(const platform::FaultInfo& fault);

// Code under which an exception that escapes a crash frame is reported (a foreign exception).
constexpr uint32_t kEscapedExceptionCode = 0xE06D7363;
