// StringBuilder: single-owner growable text, always zero-terminated, in which messages are
// composed. A new builder allocates nothing; the first growth takes at least 128 bytes and later
// growths roughly double. Never shared, never copied.
#pragma once

#include <cstdint>

#include "base/counted_string.h"

class StringBuilder {
 public:
  StringBuilder() noexcept;
  ~StringBuilder();
  StringBuilder(const StringBuilder&) = delete;
  StringBuilder& operator=(const StringBuilder&) = delete;

  StringBuilder& Append(const char* chars, int32_t n);
  StringBuilder& Append(const char* text);
  StringBuilder& Append(char c);
  StringBuilder& Append(const CountedString& s) { return Append(s.CStr(), s.Length()); }
  StringBuilder& AppendInt(int64_t value);    // "%lld"
  StringBuilder& AppendUInt(uint64_t value);  // "%llu"
  // value in decimal, with leading zeros up to width digits ("%0*u").
  StringBuilder& AppendPadded(uint32_t value, int32_t width);
  // printf-style rendering into a small local buffer, then Append (for "%lu", "%016llx", ...).
  StringBuilder& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const char* CStr() const noexcept { return data; }
  int32_t Length() const noexcept { return length; }
  int32_t Free() const noexcept { return free; }
  // Bytes allocated (0 while the static empty buffer is in use).
  int32_t Capacity() const noexcept;
  CountedString ToString() const { return CountedString(data, length); }
  // Empties the text, keeping the allocation.
  void Reset() noexcept;
  // Gives the text up: the builder becomes new again, allocation released.
  void Clear() noexcept;

 private:
  void Grow(int32_t n);

  char* data;      // the text; the static empty buffer until the first growth
  int32_t length;  // characters in use
  int32_t free;    // characters that can still be appended (the terminator not counted)
};
