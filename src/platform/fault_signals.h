// Processor faults (segmentation faults, arithmetic traps, illegal instructions, bus errors,
// breakpoints) delivered to a process-wide hook on the faulting thread, described with the
// system's exception codes; and the per-thread crash frame a fault can jump back to.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint32_t kFaultAccessViolation = 0xC0000005;
constexpr uint32_t kFaultInPageError = 0xC0000006;
constexpr uint32_t kFaultIllegalInstruction = 0xC000001D;
constexpr uint32_t kFaultFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFaultFloatInexactResult = 0xC000008F;
constexpr uint32_t kFaultFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFaultFloatOverflow = 0xC0000091;
constexpr uint32_t kFaultFloatUnderflow = 0xC0000093;
constexpr uint32_t kFaultIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kFaultIntegerOverflow = 0xC0000095;
constexpr uint32_t kFaultPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kFaultStackOverflow = 0xC00000FD;
constexpr uint32_t kFaultDatatypeMisalignment = 0x80000002;
constexpr uint32_t kFaultBreakpoint = 0x80000003;

struct FaultInfo {
  uint32_t code;     // one of the codes above
  uint64_t address;  // the faulting instruction
  uint64_t info[2];  // access violation: 1 for a write, else 0; the address accessed
  int signal;        // the signal that carried the fault (for UnblockFault)
};

// Runs on the faulting thread, on its alternate signal stack. It may throw (the thread's code is
// compiled for exceptions from faulting instructions), jump to the crash frame, or end the process.
using FaultHook = void (*)(const FaultInfo& fault);

// Installs the fault handlers for the whole process (the first call; later calls only replace
// the hook). False when the system refused.
[[nodiscard]] bool InstallFaultHandlers(FaultHook hook);
// Gives the calling thread an alternate signal stack (so that a stack overflow can be reported)
// and records its stack bounds. Idempotent per thread; the stack is released when the thread ends.
[[nodiscard]] bool PrepareThreadForFaults();
// Lets the signal that carried the fault be delivered again once the hook leaves by a throw.
void UnblockFault(const FaultInfo& fault);
// The address at which a stack walk from the hook shows the faulting function's frame: the
// faulting instruction itself, or just past it where the thread reaches the hook through a call
// made to look as if the faulting instruction had made it.
uint64_t FaultFrameAddress(uint64_t faultAddress);

// Runs fn(arg) inside a crash frame of the calling thread: true when fn returned (its result in
// *result), false when a fault jumped back to the frame. Frames nest.
[[nodiscard]] bool CallWithCrashFrame(int (*fn)(void*), void* arg, int* result);
bool HasCrashFrame();
// Leaves the hook (or anything below the frame) for the innermost crash frame of the thread.
[[noreturn]] void JumpToCrashFrame();

// Ends the process at once with the exit code, without running destructors of static objects
// (other threads may still be using them).
[[noreturn]] void ExitProcessNow(int code);

}  // namespace platform
