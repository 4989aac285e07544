#include "platform/fault_signals.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

const int kSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGTRAP};

std::atomic<FaultHook> g_hook{nullptr};
std::atomic<bool> g_installed{false};

// Room for the crash report (symbol lookups, demangling, logging) on the alternate stack.
constexpr size_t kAltStackSize = 1 << 20;

// Frees the thread's alternate stack when the thread ends.
struct ThreadFaultState {
  void* altStack = nullptr;  // mapping including one guard page below
  size_t altSize = 0;
  uintptr_t stackLow = 0;  // lowest usable address of the thread's own stack
  ~ThreadFaultState() {
    if (!altStack) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(altStack, altSize);
  }
};

thread_local ThreadFaultState t_state;
thread_local sigjmp_buf* t_frame = nullptr;

uint32_t CodeOf(int sig, int si_code) {
  switch (sig) {
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV:
          return kFaultIntegerDivideByZero;
        case FPE_INTOVF:
          return kFaultIntegerOverflow;
        case FPE_FLTDIV:
          return kFaultFloatDivideByZero;
        case FPE_FLTOVF:
          return kFaultFloatOverflow;
        case FPE_FLTUND:
          return kFaultFloatUnderflow;
        case FPE_FLTRES:
          return kFaultFloatInexactResult;
        case FPE_FLTINV:
          return kFaultFloatInvalidOperation;
        default:
          return kFaultIntegerDivideByZero;
      }
    case SIGILL:
      return si_code == ILL_PRVOPC ? kFaultPrivilegedInstruction : kFaultIllegalInstruction;
    case SIGBUS:
      return si_code == BUS_ADRALN ? kFaultDatatypeMisalignment : kFaultInPageError;
    case SIGTRAP:
      return kFaultBreakpoint;
    default:
      return kFaultAccessViolation;
  }
}

bool InStackGuard(uintptr_t address) {
  uintptr_t low = t_state.stackLow;
  if (low == 0) return false;
  // Below the lowest usable page: the guard area (and the kernel's gap below the main stack).
  const uintptr_t below = 1 << 20;
  const uintptr_t page = 4096;
  return address + below >= low && address < low + page;
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  FaultInfo fault{};
  fault.signal = sig;
  fault.code = CodeOf(sig, info->si_code);
  auto* uc = static_cast<ucontext_t*>(context);
  fault.address = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (sig == SIGSEGV) {
    uintptr_t target = reinterpret_cast<uintptr_t>(info->si_addr);
    // Bit 1 of the page-fault error code: the access was a write.
    fault.info[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
    fault.info[1] = target;
    if (InStackGuard(target)) fault.code = kFaultStackOverflow;
  }
  FaultHook hook = g_hook.load();
  if (hook) hook(fault);
  // No hook, or it returned: the fault cannot be handled here; die of the signal itself.
  errno = savedErrno;
  signal(sig, SIG_DFL);
  raise(sig);
}

void RecordStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0)
    t_state.stackLow = reinterpret_cast<uintptr_t>(addr);
  pthread_attr_destroy(&attr);
}

}  // namespace

bool InstallFaultHandlers(FaultHook hook) {
  g_hook.store(hook);
  if (g_installed.exchange(true)) return true;
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  int failure = 0;
  for (int sig : kSignals) {
    if (sigaction(sig, &sa, nullptr) != 0 && ok) {
      ok = false;
      failure = errno;
    }
  }
  if (!ok) {
    g_installed.store(false);  // not installed: the next call tries again
    errno = failure;
  }
  return ok;
}

bool PrepareThreadForFaults() {
  if (t_state.altStack) return true;
  RecordStackBounds();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t total = kAltStackSize + page;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  mprotect(p, page, PROT_NONE);  // guard below the alternate stack
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + page;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, total);
    return false;
  }
  t_state.altStack = p;
  t_state.altSize = total;
  return true;
}

void UnblockFault(const FaultInfo& fault) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, fault.signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

uint64_t FaultFrameAddress(uint64_t faultAddress) {
  return faultAddress;  // the frame after the signal frame is at the faulting instruction
}

bool CallWithCrashFrame(int (*fn)(void*), void* arg, int* result) {
  sigjmp_buf frame;
  sigjmp_buf* outer = t_frame;
  // The signal mask is saved so that a jump out of the handler leaves the fault signals
  // deliverable.
  if (sigsetjmp(frame, 1) != 0) {
    t_frame = outer;
    return false;
  }
  t_frame = &frame;
  try {
    *result = fn(arg);
  } catch (...) {
    t_frame = outer;
    throw;
  }
  t_frame = outer;
  return true;
}

bool HasCrashFrame() {
  return t_frame != nullptr;
}

void JumpToCrashFrame() {
  if (!t_frame) ExitProcessNow(1);
  siglongjmp(*t_frame, 1);
}

void ExitProcessNow(int code) {
  _exit(code);
}

}  // namespace platform
