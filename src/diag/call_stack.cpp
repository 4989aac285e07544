#include "diag/call_stack.h"

// Capturing and symbolising stacks comes with the stack walker; until then a stack is empty.
void CallStack::Capture() {}

void CallStack::AppendTo(StringBuilder& text, int /*skip*/, const char* /*prefix*/) const {
  if (frames.empty()) {
    if (error.Length() != 0) text.Append("CallStackError: ").Append(error);
    return;
  }
}
