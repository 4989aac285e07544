/*
 * Builds the text and stack record that the exceptions carry, and turns system error codes, source
 * paths and host names into the forms that messages and callers use. Base constructors capture the
 * stack, so it shows where the object was made. Some classes compose their text at construction;
 * others wait for what(), which caches it in a mutable member. The Raise functions save the
 * thread's last error first, then throw an IOException, and ExceptionReport joins what() with the
 * recorded frames.
 */
#include "diag/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "platform/system_error.h"

Exception::Exception() {
  callStack.Capture();
}

Exception::Exception(const char* text) : message(text) {
  callStack.Capture();
}

Exception::Exception(const char* text, WithoutStack) : message(text) {}

const char* Exception::what() const noexcept {
  return message.CStr();
}

DetailedException::DetailedException(const char* mainText, const char* detailText)
    : text(mainText), detail(detailText) {}

const char* DetailedException::what() const noexcept {
  // Composition is tried only once: the flag is set first, so after a failed attempt every later
  // call returns the still empty message. Nothing may leave this noexcept function, or the process
  // would terminate. Texts "A" and "B" give "A\nB"; an empty detail adds no line break.
  if (!composed) {
    composed = true;
    try {
      StringBuilder b;
      b.Append(text);
      if (detail.Length() != 0) {
        if (b.Length() != 0) b.Append('\n');
        b.Append(detail);
      }
      message = b.ToString();
    } catch (...) {
      // out of memory while composing: the message stays as it was
    }
  }
  return message.CStr();
}

// The code is read as an argument of the delegated constructor, hence before the base class
// captures the stack.
LastError::LastError(const char* context) : LastError(platform::LastErrorCode(), context) {}

LastError::LastError(uint32_t errorCode, const char* context) : code(errorCode) {
  StringBuilder b;
  if (context) b.Append(context).Append(" => ");
  FormatSystemError(code, b);
  message = b.ToString();
}

SystemException::SystemException(uint32_t faultCode, uint64_t address, const uint64_t* info)
    : code(faultCode), info0(info ? info[0] : 0), info1(info ? info[1] : 0) {
  // The base constructor has already captured the stack here, so Capture cannot learn the fault
  // address from this field.
  callStack.exceptionAddress = address;
}

namespace {
const char* FaultName(uint32_t code) {
  switch (code) {
    case 0x80000001:
      return "EXCEPTION_GUARD_PAGE";
    case 0x80000002:
      return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003:
      return "EXCEPTION_BREAKPOINT";
    case 0x80000004:
      return "EXCEPTION_SINGLE_STEP";
    case 0xC0000006:
      return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC0000008:
      return "EXCEPTION_INVALID_HANDLE";
    case 0xC000001D:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025:
      return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026:
      return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008C:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D:
      return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008E:
      return "Divide by zero (float)";
    case 0xC000008F:
      return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090:
      return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091:
      return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092:
      return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093:
      return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094:
      return "Divide by zero (int)";
    case 0xC0000095:
      return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FD:
      return "Stack overflow";
    default:
      return "System exception";
  }
}
}  // namespace

const char* SystemException::what() const noexcept {
  // An empty message means not composed yet, so a failed attempt is retried on the next call.
  if (message.Length() == 0) {
    try {
      StringBuilder b;
      // With info0 1 and info1 0x10 the text is "Access Violation(write of address
      // 0x0000000000000010) [error code:  3221225477]"; an info0 of 8 shows as "?8".
      if (code == 0xC0000005) {
        b.Append("Access Violation(");
        if (info0 == 0)
          b.Append("read");
        else if (info0 == 1)
          b.Append("write");
        else
          b.Append('?').AppendFormat("%llu", static_cast<unsigned long long>(info0));
        b.AppendFormat(" of address 0x%016llx)", static_cast<unsigned long long>(info1));
      } else {
        b.Append(FaultName(code));
      }
      b.Append(" [error code:  ").AppendFormat("%lu", static_cast<unsigned long>(code)).Append(']');
      message = b.ToString();
    } catch (...) {
    }
  }
  return message.CStr();
}

HostNotFoundSocketException::HostNotFoundSocketException(const CountedString& host)
    : SocketException(0, nullptr) {
  StringBuilder b;
  b.Append("Хост с именем \"").Append(host).Append("\" не найден");
  message = b.ToString();
}

void FormatSystemError(uint32_t code, StringBuilder& text) {
  char buffer[1024];
  size_t n = platform::SystemErrorText(code, buffer, sizeof buffer);
  // Trailing blanks, line breaks and other control bytes go.
  while (n > 0 && static_cast<unsigned char>(buffer[n - 1]) <= 0x20) --n;
  text.Append('[').AppendFormat("%lu", static_cast<unsigned long>(code)).Append(']');
  // System texts on this platform are already UTF-8.
  text.Append(buffer, static_cast<int32_t>(n));
}

void RaiseIOErrorF(const char* format, ...) {
  uint32_t code = platform::LastErrorCode();  // before anything else can change it
  char buffer[2048];
  size_t used = 0;
  buffer[0] = 0;
  if (format && *format) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the untruncated length: 3000 becomes 2047, the characters really stored,
    // and a negative result counts as no prefix.
    used = n < 0 ? 0 : (static_cast<size_t>(n) >= sizeof buffer ? sizeof buffer - 1 : n);
    // The separator needs three bytes with its terminator; used grows by two, so the system text
    // overwrites that terminator.
    if (sizeof buffer - used >= 3) {
      std::memcpy(buffer + used, ": ", 3);
      used += 2;
    }
  }
  platform::SystemErrorText(code, buffer + used, sizeof buffer - used);
  throw IOException(buffer);
}

void RaiseIOError(const char* name) {
  // The name is passed as an argument, so a percent sign in it is not read as a format.
  RaiseIOErrorF("\"%s\"", name ? name : "");
}

CountedString ExceptionReport(const std::exception& e) {
  StringBuilder b;
  b.Append(e.what());
  // Exceptions from outside this tree, such as std::bad_alloc, have no recorded stack and give
  // what() alone.
  if (const Exception* own = dynamic_cast<const Exception*>(&e))
    own->Stack().AppendTo(b, own->SkipFrames(), "\tat ");
  return b.ToString();
}

const char* TrimSourcePath(const char* path) {
  if (!path) return "";
  // The result points into the caller's string, past the leading separator: "/home/src/diag/a.cpp"
  // gives "src/diag/a.cpp".
  if (const char* p = std::strstr(path, "\\src\\")) return p + 1;
  if (const char* p = std::strstr(path, "/src/")) return p + 1;
  return path;
}

uint32_t ResolveHostIPv4(const CountedString& name) {
  const char* s = name.CStr();
  int dots = 0;
  bool digitsAndDots = name.Length() > 0;
  for (const char* p = s; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (*p < '0' || *p > '9')
      digitsAndDots = false;
  }
  if (digitsAndDots && dots == 3) return platform::ParseDottedQuad(s);
  uint32_t address = 0;
  if (!platform::LookupHostIPv4(s, &address)) throw HostNotFoundSocketException(name);
  return address;
}
