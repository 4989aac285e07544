// The system's exception tree. Every failure is one of these (or std::bad_alloc for out of memory).
// Each exception carries a UTF-8 message and the call stack of the place where it was constructed;
// ExceptionReport turns a caught exception into the text that is logged.
#pragma once

#include <cstdint>
#include <exception>

#include "base/counted_string.h"
#include "base/string_builder.h"
#include "diag/call_stack.h"

class Exception : public std::exception {
 public:
  explicit Exception(const char* text);
  Exception(const Exception& other) = default;  // copies message and stack, captures nothing
  ~Exception() override = default;

  const char* what() const noexcept override;
  // How many captured frames are not shown when the stack is printed.
  virtual int SkipFrames() const noexcept { return 0; }
  const CallStack& Stack() const noexcept { return callStack; }

 protected:
  Exception();  // empty message, composed later by what()
  struct WithoutStack {};
  Exception(const char* text, WithoutStack);  // no call stack is captured

  mutable CountedString message;  // UTF-8
  CallStack callStack;
};

// What a peer sent breaks the protocol (a wrong handshake, an unknown or unexpected request). The
// fault is the peer's, not the server's: no call stack is captured, and the connection reports it
// as one line.
class PeerException : public Exception {
 public:
  explicit PeerException(const char* text) : Exception(text, WithoutStack()) {}
};

class DetailedException : public Exception {
 public:
  DetailedException(const char* mainText, const char* detailText);
  const char* what() const noexcept override;

 private:
  CountedString text;
  CountedString detail;
  mutable bool composed = false;
};

// A failed system call: "context => [code]system text".
class LastError : public Exception {
 public:
  LastError(uint32_t errorCode, const char* context);
  // Reads the calling thread's last error before anything else can change it.
  explicit LastError(const char* context);

  uint32_t code;
};

// A processor or system fault turned into an exception (faults on the main thread).
class SystemException : public Exception {
 public:
  SystemException(uint32_t faultCode, uint64_t address, const uint64_t* info);
  const char* what() const noexcept override;
  int SkipFrames() const noexcept override { return 8; }

  uint32_t code;
  uint64_t info0;
  uint64_t info1;
};

class IOException : public Exception {
 public:
  explicit IOException(const char* text) : Exception(text) {}
};

class SocketException : public IOException {
 public:
  SocketException(int32_t errorCode, const char* text) : IOException(text), code(errorCode) {}
  int32_t code;
};

class HostNotFoundSocketException : public SocketException {
 public:
  explicit HostNotFoundSocketException(const CountedString& host);
};

class TaggedReaderException : public IOException {
 public:
  explicit TaggedReaderException(const char* text) : IOException(text) {}
};

class TaggedWriterException : public IOException {
 public:
  explicit TaggedWriterException(const char* text) : IOException(text) {}
};

// Appends "[" + code + "]" + the system's text for the code (trailing blanks removed).
void FormatSystemError(uint32_t code, StringBuilder& text);
// Raises an IOException: the formatted prefix, ": " and the system's text for the last error.
[[noreturn]] void RaiseIOErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// RaiseIOErrorF("\"%s\"", name): a quoted name (empty when null), ": ", the system's text.
[[noreturn]] void RaiseIOError(const char* name);

// The text to log for a caught exception: what(), then the stack lines ("\n\tat ...").
CountedString ExceptionReport(const std::exception& e);

// A source path shortened for messages: from the first "/src/" (or "\src\") on.
const char* TrimSourcePath(const char* path);

// A dotted quad is converted directly (0xFFFFFFFF when invalid); any other name is looked up.
// Network byte order. Raises HostNotFoundSocketException when the lookup fails.
uint32_t ResolveHostIPv4(const CountedString& name);
