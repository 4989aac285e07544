#include "diag/assert_failed.h"

#include <cstring>

#include "base/string_builder.h"
#include "base/text_convert.h"
#include "diag/call_stack.h"
#include "diag/exception.h"
#include "diag/system_log.h"

namespace {

// The rendering skips 5 frames: those of the assertion handling, padded or cut to 5, so that the
// first line shown is the function that asserted.
constexpr int kHiddenFrames = 5;

[[noreturn]] void Fail(const char* expr, const char* file, int line, uint64_t caller) {
  StringBuilder message;
  message.Append("ASSERT: ")
      .Append(expr ? expr : "")
      .Append(" at ")
      .Append(TrimSourcePath(file))
      .Append(':')
      .AppendFormat("%d", line);
  SystemWriteLog(Err, message.CStr());
  CallStack stack;
  stack.Capture();
  stack.KeepHiddenBefore(caller, kHiddenFrames);
  StringBuilder rendered;
  stack.AppendTo(rendered, kHiddenFrames, "");
  SystemWriteLog(Err, rendered.CStr());
  throw Exception(message.CStr());
}

// UTF-8 in a 1024-byte buffer, cut to 1023 bytes without splitting a character.
void ToNarrow(const char16_t* text, char (&out)[1024]) {
  out[0] = 0;
  if (!text) return;
  int32_t n = 0;
  while (text[n]) ++n;
  CountedString utf8;
  WideToUtf8(text, n, utf8);
  size_t len = static_cast<size_t>(utf8.Length());
  if (len > sizeof out - 1) {
    len = sizeof out - 1;
    while (len > 0 && (static_cast<unsigned char>(utf8.CStr()[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(out, utf8.CStr(), len);
  out[len] = 0;
}
}  // namespace

__attribute__((noinline)) void AssertFailed(const char16_t* expr, const char16_t* file, int line) {
  char narrowExpr[1024];
  char narrowFile[1024];
  ToNarrow(expr, narrowExpr);
  ToNarrow(file, narrowFile);
  Fail(narrowExpr, narrowFile, line, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
}

__attribute__((noinline)) void AssertFailed(const char* expr, const char* file, int line) {
  Fail(expr, file, line, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
}
