#include "diag/crash_filter.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>

#include "diag/call_stack.h"
#include "diag/exception.h"
#include "diag/log_file.h"
#include "diag/stack_walker.h"
#include "diag/system_log.h"
#include "platform/system_error.h"

namespace {

thread_local bool t_translate = false;    // this thread installed the translator
thread_local bool t_translating = false;  // building a SystemException in the handler
thread_local bool t_reporting = false;    // writing a crash report
std::atomic<void (*)()> g_exitHook{nullptr};
std::atomic<bool> g_terminateInstalled{false};

void AppendHeader(StringBuilder& b, uint32_t code) {
  b.Append("System exception[")
      .AppendFormat("%lu", static_cast<unsigned long>(code))
      .Append("]:\n");
}

// After a report: back to the thread's crash frame, or the end of the process.
[[noreturn]] void LeaveAfterReport() {
  t_reporting = false;
  if (platform::HasCrashFrame()) platform::JumpToCrashFrame();
  // Only one thread may run the exit hook; a second crash waits for the process to end.
  static std::atomic<bool> exiting{false};
  if (!exiting.exchange(true)) {
    if (void (*hook)() = g_exitHook.load()) {
      try {
        hook();
      } catch (...) {
      }
    }
    try {
      FlushSystemLog();  // what other threads still held; the exit skips the usual end
    } catch (...) {
    }
  }
  platform::ExitProcessNow(1);
}

// A report made from an exception's recorded stack (the fault's own context is gone).
void ReportRecorded(uint32_t code, const CallStack* stack, int skip) {
  // Everything logged before the crash is on disk before the report is made.
  RecoverLogAfterCrash();
  StringBuilder b;
  AppendHeader(b, code);
  if (stack && !stack->frames.empty()) {
    size_t first = skip > 0 ? static_cast<size_t>(skip) : 0;
    if (first < stack->frames.size())
      AppendStackLines(b, stack->frames.data() + first, stack->frames.size() - first,
                       stack->exceptionAddress);
  } else if (!stack) {
    CallStack here;
    here.CaptureRaw();
    AppendStackLines(b, here.frames.data(), here.frames.size(), 0);
  }
  SystemWriteLog(Err, b.CStr());
}

// The exception in flight (or none): reported as a crash.
void ReportEscaped(std::exception_ptr escaped) {
  try {
    if (escaped) std::rethrow_exception(escaped);
    ReportRecorded(kEscapedExceptionCode, nullptr, 0);
  } catch (const SystemException& e) {
    ReportRecorded(e.code, &e.Stack(), e.SkipFrames());
  } catch (const Exception& e) {
    ReportRecorded(kEscapedExceptionCode, &e.Stack(), e.SkipFrames());
  } catch (...) {
    ReportRecorded(kEscapedExceptionCode, nullptr, 0);
  }
}

// A translated fault that no handler takes (or that meets noexcept code) ends here instead of in
// an abort without a report.
[[noreturn]] void OnTerminate() {
  if (!t_reporting) {
    t_reporting = true;
    try {
      ReportEscaped(std::current_exception());
    } catch (...) {
    }
  }
  LeaveAfterReport();
}

void OnFault(const platform::FaultInfo& fault) {
  if (t_reporting || t_translating) {
    // A fault while reporting or translating: the report cannot be trusted to finish.
    t_translating = false;
    StackWalkerLock::ReleaseHeldByThisThread();
    LeaveAfterReport();
  }
  if (t_translate) {
    platform::UnblockFault(fault);
    TranslateSystemException(fault.code, &fault);
  }
  t_reporting = true;
  crashFilter(fault);
  LeaveAfterReport();
}

// Crash reporting that could not be set up is said at Err: the process goes on, but a fault
// would end it without a report.
void ReportSetupFailure(const char* what) {
  uint32_t code = platform::LastErrorCode();
  char text[256];
  if (platform::SystemErrorText(code, text, sizeof text) == 0) text[0] = 0;
  StringBuilder line;
  line.Append(what).Append(": ").Append(text).Append(" (").AppendUInt(code).Append(')');
  SystemWriteLog(Err, line.CStr());
}

void InstallHandlers() {
  if (!platform::InstallFaultHandlers(OnFault))
    ReportSetupFailure("Fault handlers not installed, faults are not reported");
  if (!platform::PrepareThreadForFaults())
    ReportSetupFailure("No alternate stack for this thread, a stack overflow is not reported");
  if (!g_terminateInstalled.exchange(true)) std::set_terminate(OnTerminate);
}

struct Call {
  int (*fn)(void*);
  void* arg;
};

int CallCatchingEscapes(void* p) {
  Call* call = static_cast<Call*>(p);
  try {
    return call->fn(call->arg);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on
  } catch (...) {
    t_reporting = true;
    ReportEscaped(std::current_exception());
    t_reporting = false;
    return 1;
  }
}

}  // namespace

void InstallSystemExceptionTranslator() {
  InstallHandlers();
  t_translate = true;
}

void PrepareThreadForCrashReports() {
  InstallHandlers();
}

void SetCrashExitHook(void (*hook)()) {
  g_exitHook.store(hook);
}

int RunWithCrashFilter(int (*fn)(void*), void* arg) {
  InstallHandlers();
  Call call{fn, arg};
  int result = 1;
  if (!platform::CallWithCrashFrame(CallCatchingEscapes, &call, &result)) {
    // Back from a crash report: whatever the crashed code held of the stack lock is released.
    StackWalkerLock::ReleaseHeldByThisThread();
    t_reporting = false;
    t_translating = false;
    return 1;
  }
  return result;
}

void TranslateSystemException(uint32_t code, const platform::FaultInfo* fault) {
  uint64_t address = fault ? fault->address : 0;
  const uint64_t* info = fault ? fault->info : nullptr;
  struct Translating {
    Translating(uint64_t address) {
      t_translating = true;
      CallStack::SetFaultInProgress(address, 8);
    }
    ~Translating() {
      CallStack::SetFaultInProgress(0, 0);
      t_translating = false;
    }
  };
  SystemException* e;
  {
    Translating scope(address);
    e = new SystemException(code, address, info);
  }
  SystemException copy(*e);  // copies the stack, captures nothing
  delete e;
  throw copy;
}

int crashFilter(const platform::FaultInfo& fault) {
  // Everything logged before the fault is on disk before the report is made: a second fault while
  // the stack is walked loses the report, not the lines before it.
  RecoverLogAfterCrash();
  StringBuilder b;
  AppendHeader(b, fault.code);
  AppendThreadStack(b, fault.address);
  SystemWriteLog(Err, b.CStr());
  return 1;
}
