#include "platform/fault_signals.h"

#include <windows.h>

#include <atomic>

namespace platform {

// A processor fault arrives as a structured exception. The vectored handler (first to see it)
// takes the faults of this program's own code; an unhandled-exception filter takes those of any
// other module that nothing handled. Either one does not call the hook inside the system's
// exception dispatch: it points the faulting thread's context at FaultTrampoline, made to look
// as if the faulting instruction had called it, and lets the thread go on. The hook then runs as
// ordinary code, so an exception it throws unwinds through the faulting function (compiled with
// -fnon-call-exceptions) to its callers, and a jump to the crash frame leaves it cleanly.
namespace {

std::atomic<FaultHook> g_hook{nullptr};
std::atomic<bool> g_installed{false};
uintptr_t g_imageLow = 0;
uintptr_t g_imageHigh = 0;

// The crash frames of this thread, innermost first. __builtin_setjmp keeps five words.
struct CrashFrame {
  void* registers[5];
  CrashFrame* outer;
};
thread_local CrashFrame* t_frame = nullptr;
thread_local FaultInfo t_fault;

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_BREAKPOINT:
      return true;
    default:
      return false;
  }
}

extern "C" void LarchFaultTrampoline() {
  FaultInfo fault = t_fault;
  if (FaultHook hook = g_hook.load()) hook(fault);
  // A hook that returns leaves nowhere to go back to: the faulting instruction would fault again.
  ExitProcessNow(1);
}

// The faulting code's stack pointer may have any alignment (a leaf function has no frame of its
// own), so the entry the context is pointed at keeps a frame pointer, aligns the stack for the
// call, and describes itself to the unwinder; LarchFaultTrampoline then runs as ordinary code.
extern "C" void LarchFaultEntry();
asm(R"(
  .text
  .globl LarchFaultEntry
  .def LarchFaultEntry; .scl 2; .type 32; .endef
  .seh_proc LarchFaultEntry
LarchFaultEntry:
  pushq %rbp
  .seh_pushreg %rbp
  movq %rsp, %rbp
  .seh_setframe %rbp, 0
  .seh_endprologue
  andq $-16, %rsp
  subq $32, %rsp
  call LarchFaultTrampoline
  movq %rbp, %rsp
  popq %rbp
  ret
  .seh_endproc
)");

LONG Redirect(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  CONTEXT* context = pointers->ContextRecord;
  t_fault.code = record->ExceptionCode;
  t_fault.address = reinterpret_cast<uint64_t>(record->ExceptionAddress);
  t_fault.info[0] = record->NumberParameters > 0 ? record->ExceptionInformation[0] : 0;
  t_fault.info[1] = record->NumberParameters > 1 ? record->ExceptionInformation[1] : 0;
  t_fault.signal = 0;
  // The return address points just past the start of the faulting instruction, so that the
  // unwinder, which looks one byte before a return address, finds the faulting instruction.
  context->Rsp -= 8;
  *reinterpret_cast<uint64_t*>(context->Rsp) = context->Rip + 1;
  context->Rip = reinterpret_cast<uint64_t>(&LarchFaultEntry);
  return EXCEPTION_CONTINUE_EXECUTION;
}

LONG CALLBACK OnVectoredException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (!IsProcessorFault(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  if (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) return EXCEPTION_CONTINUE_SEARCH;
  // Faults in other modules may be expected and handled there (a guarded read of the system's);
  // only when nothing handles them does the unhandled-exception filter take them.
  uintptr_t at = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  if (at < g_imageLow || at >= g_imageHigh) return EXCEPTION_CONTINUE_SEARCH;
  return Redirect(pointers);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  if (!IsProcessorFault(pointers->ExceptionRecord->ExceptionCode) ||
      (pointers->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
    return EXCEPTION_CONTINUE_SEARCH;
  return Redirect(pointers);
}

void RecordImageBounds() {
  const char* base = reinterpret_cast<const char*>(::GetModuleHandleA(nullptr));
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  g_imageLow = reinterpret_cast<uintptr_t>(base);
  g_imageHigh = g_imageLow + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

bool InstallFaultHandlers(FaultHook hook) {
  g_hook.store(hook);
  if (g_installed.exchange(true)) return true;
  RecordImageBounds();
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(OnUnhandledException);
  return ::AddVectoredExceptionHandler(1, OnVectoredException) != nullptr;
}

bool PrepareThreadForFaults() {
  // Room that stays usable after a stack overflow, for the report (the counterpart of an
  // alternate signal stack).
  ULONG guarantee = 64 * 1024;
  return ::SetThreadStackGuarantee(&guarantee) != 0;
}

void UnblockFault(const FaultInfo&) {
  // A structured exception blocks nothing: the thread already runs outside the dispatcher.
}

uint64_t FaultFrameAddress(uint64_t faultAddress) {
  return faultAddress + 1;  // the return address Redirect made
}

bool CallWithCrashFrame(int (*fn)(void*), void* arg, int* result) {
  CrashFrame frame;
  frame.outer = t_frame;
  if (__builtin_setjmp(frame.registers) != 0) {
    t_frame = frame.outer;
    return false;
  }
  t_frame = &frame;
  try {
    *result = fn(arg);
  } catch (...) {
    t_frame = frame.outer;
    throw;
  }
  t_frame = frame.outer;
  return true;
}

bool HasCrashFrame() {
  return t_frame != nullptr;
}

void JumpToCrashFrame() {
  if (!t_frame) ExitProcessNow(1);
  __builtin_longjmp(t_frame->registers, 1);
}

void ExitProcessNow(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
