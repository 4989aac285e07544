// CallStack: the compact record of a call stack kept inside every exception (bare code addresses,
// innermost first) and its rendering as text. Names are resolved only when the stack is printed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/counted_string.h"
#include "base/string_builder.h"

class CallStack {
 public:
  // Records the calling thread's current stack (the capture itself not included). Without the
  // debugging library no frames are taken and `error` tells why.
  void Capture();
  // Appends one line per frame after the first `skip`: "\n" + prefix + "[" + address + "] " +
  // function + " (" + source + ")" [+ " module: " + module]; or "CallStackError: " + reason.
  // Functions inlined at an address get a line each, all with that address.
  void AppendTo(StringBuilder& text, int skip, const char* prefix) const;

  // The addresses alone, whatever the library's state (crash reports; the capture not included).
  void CaptureRaw();

  // Fault dispatch on this thread: while `address` is set (not 0), a capture keeps exactly `hidden`
  // frames before the faulting instruction at `address`, so that the frames a report skips are the
  // dispatch's own however the handler's frames were inlined.
  static void SetFaultInProgress(uint64_t address, int hidden);

  // The index of the faulting function's frame in a walk made from the fault handler, which from
  // then on records the faulting address itself (the walk may show it just past the faulting
  // instruction); frames.size() when the walk did not reach it.
  size_t FindFaultFrame(uint64_t fault);

  // Makes exactly `hidden` frames precede the faulting function's frame (surplus inner frames are
  // dropped, missing ones filled with copies of the frame just inside it); nothing when that frame
  // is not recorded or is the innermost one.
  void KeepHiddenBefore(uint64_t fault, int hidden);

  static constexpr size_t kMaxFrames = 256;  // deeper frames (runaway recursion) are not kept

  uint64_t exceptionAddress = 0;  // faulting instruction; 0 except for a SystemException
  CountedString error;            // why no stack could be taken; empty otherwise
  std::vector<uint64_t> frames;   // code addresses, innermost first
};
