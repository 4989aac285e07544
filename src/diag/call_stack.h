// CallStack: the compact record of a call stack kept inside every exception (bare code addresses,
// innermost first) and its rendering as text. Names are resolved only when the stack is printed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/counted_string.h"
#include "base/string_builder.h"

class CallStack {
 public:
  // Records the calling thread's current stack (the capture itself not included).
  void Capture();
  // Appends one line per frame after the first `skip`: "\n" + prefix + "[" + address + "] " +
  // function + " (" + source + ")" [+ " module: " + module]; or "CallStackError: " + reason.
  void AppendTo(StringBuilder& text, int skip, const char* prefix) const;

  uint64_t exceptionAddress = 0;  // faulting instruction; 0 except for a SystemException
  CountedString error;            // why no stack could be taken; empty otherwise
  std::vector<uint64_t> frames;   // code addresses, innermost first
};
