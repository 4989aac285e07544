/*
 * Collects the calling thread's return addresses with the unwinder and later renders them as text
 * with function, source and module. Capture also lines the frames up around a fault recorded for
 * the thread, so that a caller skipping a fixed number of frames in AppendTo starts at the fault.
 * CaptureRaw only walks the stack, without the lock, the symbol library or that adjustment.
 */
#include "diag/call_stack.h"

#include <unwind.h>

#include "diag/stack_walker.h"
#include "platform/debug_symbols.h"
#include "platform/fault_signals.h"

namespace {

// Kept per thread, so a fault on one thread leaves captures on others alone; address 0 means that
// no fault is in progress.
thread_local uint64_t t_faultAddress = 0;
thread_local int t_faultHidden = 0;

struct Walk {
  std::vector<uint64_t>* frames;
  int skip;
};

// Runs once per frame, innermost first; _URC_NO_REASON asks for the next frame and any other
// result ends the walk.
_Unwind_Reason_Code OnFrame(_Unwind_Context* context, void* arg) {
  Walk* walk = static_cast<Walk*>(arg);
  uint64_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  walk->frames->push_back(ip);
  return walk->frames->size() >= CallStack::kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

// Searches for the address in the form FaultFrameAddress gives it, then stores the exact one in
// its place. Returns frames.size() when there is no match.
size_t CallStack::FindFaultFrame(uint64_t fault) {
  uint64_t shown = platform::FaultFrameAddress(fault);
  size_t at = 0;
  while (at < frames.size() && frames[at] != shown) ++at;
  if (at < frames.size()) frames[at] = fault;
  return at;
}

// Moves the fault's frame to index hidden. With hidden 5, a fault at 7 loses the first two frames;
// one at 3 gets two copies of frame 2 put before it. At index 0 there is no earlier frame to copy,
// so the list stays as it is.
void CallStack::KeepHiddenBefore(uint64_t fault, int hidden) {
  size_t at = FindFaultFrame(fault);
  if (at == frames.size() || at == 0) return;
  size_t want = static_cast<size_t>(hidden);
  if (at > want)
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(at - want));
  else if (at < want) {
    uint64_t filler = frames[at - 1];
    frames.insert(frames.begin() + static_cast<long>(at), want - at, filler);
  }
}

// Must not be inlined: the skip of one would then drop the caller's frame instead of this one.
__attribute__((noinline)) void CallStack::CaptureRaw() {
  frames.clear();
  frames.reserve(32);
  Walk walk{&frames, 0};
  // The first frame reported is this function itself.
  walk.skip = 1;
  _Unwind_Backtrace(OnFrame, &walk);
}

__attribute__((noinline)) void CallStack::Capture() {
  StackWalkerLock lock;
  if (platform::DebugSymbols::LoadLibrary() == platform::DebugLibraryState::kMissing) {
    error = CountedString("Failed to init DbgHelp library");
    frames.clear();
    return;
  }
  frames.reserve(32);
  Walk walk{&frames, 1};  // this function
  _Unwind_Backtrace(OnFrame, &walk);
  if (t_faultAddress != 0) KeepHiddenBefore(t_faultAddress, t_faultHidden);
}

// Stays in force for this thread's later captures until another call replaces it; address 0 ends
// it.
void CallStack::SetFaultInProgress(uint64_t address, int hidden) {
  t_faultAddress = address;
  t_faultHidden = hidden;
}

void CallStack::AppendTo(StringBuilder& text, int skip, const char* prefix) const {
  if (frames.empty()) {
    if (error.Length() != 0) text.Append("CallStackError: ").Append(error);
    return;
  }
  StackWalkerLock lock;
  StackWalker walker;
  walker.Init();
  if (!walker.LibraryLoaded()) {
    text.Append("CallStackError: ").Append("Dump failed (init DbgHelp library)");
    return;
  }
  char module[1024];
  if (exceptionAddress != 0) {
    bool first = true;
    walker.ModuleOf(exceptionAddress, module, sizeof module);
    walker.Describe(exceptionAddress, false, [&](const char* function, const char* source) {
      if (!first) return;  // the innermost function names the faulting instruction
      first = false;
      text.Append("\n exception in: [")
          .AppendFormat("%016llX", static_cast<unsigned long long>(exceptionAddress))
          .Append("] ")
          .Append(function)
          .Append(" (")
          .Append(source)
          .Append(')');
      if (module[0]) text.Append(" module:").Append(module);
    });
  }
  if (!prefix) prefix = "";
  for (size_t i = skip > 0 ? static_cast<size_t>(skip) : 0; i < frames.size(); ++i) {
    uint64_t address = frames[i];
    walker.ModuleOf(address, module, sizeof module);
    // Every frame but a faulting instruction holds a return address.
    bool returnAddress = !(exceptionAddress != 0 && address == exceptionAddress);
    // Each callback adds a line, so one address can give several.
    walker.Describe(address, returnAddress, [&](const char* function, const char* source) {
      text.Append('\n')
          .Append(prefix)
          .Append('[')
          .AppendFormat("%016llX", static_cast<unsigned long long>(address))
          .Append("] ")
          .Append(function)
          .Append(" (")
          .Append(source)
          .Append(')');
      if (module[0]) text.Append(" module: ").Append(module);
    });
  }
}
