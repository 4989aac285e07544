/*
 * Composes text in one heap block; the appending methods all end in Append(chars, n), which calls
 * Grow when room is short. While a block is held, length + free + 1 equals its size, the extra
 * byte being the terminator, and each change keeps that sum. Until the first growth data points at
 * a static empty string shared by all builders, which must be neither written nor freed, so the
 * code compares data with it first.
 */
#include "base/string_builder.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
char g_empty_buffer[1] = {0};  // never written: the first growth always allocates
}

StringBuilder::StringBuilder() noexcept : data(g_empty_buffer), length(0), free(0) {}

StringBuilder::~StringBuilder() {
  if (data != g_empty_buffer) std::free(data);
}

int32_t StringBuilder::Capacity() const noexcept {
  return data == g_empty_buffer ? 0 : length + free + 1;
}

void StringBuilder::Grow(int32_t n) {
  // Computed in 64 bits so that doubling cannot overflow before the limit check. With length 100
  // and n 60 the block gets 322 bytes and free becomes 221.
  int64_t capacity = 2 * (static_cast<int64_t>(length) + n) + 2;
  if (capacity < 128) capacity = 128;
  if (capacity > 0x7FFFFFFF) RaiseOutOfMemory();
  char* block;
  if (data == g_empty_buffer) {
    block = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
    if (!block) RaiseOutOfMemory();
    block[0] = 0;
  } else {
    block = static_cast<char*>(std::realloc(data, static_cast<size_t>(capacity)));
    if (!block) RaiseOutOfMemory();
  }
  // Replaced only after success: a failed realloc leaves the old block valid and still owned.
  data = block;
  free = static_cast<int32_t>(capacity) - length - 1;
}

StringBuilder& StringBuilder::Append(const char* chars, int32_t n) {
  if (n <= 0) return *this;
  if (free < n) Grow(n);
  std::memcpy(data + length, chars, static_cast<size_t>(n));
  length += n;
  free -= n;
  data[length] = 0;
  return *this;
}

StringBuilder& StringBuilder::Append(const char* text) {
  if (!text) return *this;
  return Append(text, static_cast<int32_t>(std::strlen(text)));
}

StringBuilder& StringBuilder::Append(char c) {
  return Append(&c, 1);
}

// Numbers are rendered with to_chars: the log writes several per connection, and printf's
// format parsing costs more than the digits.
StringBuilder& StringBuilder::AppendInt(int64_t value) {
  char buffer[24];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return Append(buffer, static_cast<int32_t>(end - buffer));
}

StringBuilder& StringBuilder::AppendUInt(uint64_t value) {
  char buffer[24];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return Append(buffer, static_cast<int32_t>(end - buffer));
}

StringBuilder& StringBuilder::AppendPadded(uint32_t value, int32_t width) {
  char buffer[16];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  // 7 at width 3 gives two zeros and then the digit, 007; a number wider than width is not cut.
  for (int32_t n = static_cast<int32_t>(end - buffer); n < width; ++n) Append('0');
  return Append(buffer, static_cast<int32_t>(end - buffer));
}

StringBuilder& StringBuilder::AppendFormat(const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return *this;
  // n leaves out the terminator, so 63 characters fit the local buffer and 64 do not.
  if (n < static_cast<int>(sizeof buffer)) return Append(buffer, n);
  // Longer than the local buffer: render once more at the exact size.
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) RaiseOutOfMemory();
  // The first vsnprintf used up args, so the list has to be started again.
  va_start(args, format);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  Append(big, n);
  std::free(big);
  return *this;
}

void StringBuilder::Reset() noexcept {
  if (data == g_empty_buffer) return;
  free += length;
  length = 0;
  data[0] = 0;
}

void StringBuilder::Clear() noexcept {
  if (data != g_empty_buffer) std::free(data);
  data = g_empty_buffer;
  length = free = 0;
}
