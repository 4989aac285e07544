// CountedString: a reference-counted 8-bit string, one pointer wide. The pointer leads to the
// characters of a heap block {atomic count, length, characters, 0}; every empty string shares one
// static block whose count starts at 10000, so it is never freed. Counts are atomic: strings may
// cross threads; the characters are written only by a sole owner (Detach, Resize).
#pragma once

#include <atomic>
#include <cstdint>

class CountedString {
 public:
  CountedString() noexcept;
  CountedString(const char* text);  // NOLINT: implicit on purpose, texts are passed everywhere
  CountedString(const char* data, int32_t length);
  CountedString(const CountedString& other) noexcept;
  CountedString(CountedString&& other) noexcept;
  ~CountedString();

  CountedString& operator=(const CountedString& other) noexcept;
  CountedString& operator=(CountedString&& other) noexcept;
  CountedString& operator=(const char* text) {
    Assign(text);
    return *this;
  }

  // Releases the old representation first: the source must not be this string's own bytes.
  void Assign(const char* data, int32_t length);
  void Assign(const char* text);

  int32_t Length() const noexcept { return RepOf(chars)->length; }
  const char* CStr() const noexcept { return chars; }
  bool Empty() const noexcept { return Length() == 0; }

  // Makes the representation private before an in-place change (copy when shared and not empty).
  void Detach();
  // Gives a private block of exactly n characters keeping the first min(old, n); n <= 0 -> empty.
  char* Resize(int32_t n);

  // Diagnostics for tests: the count of the representation this string points at.
  int32_t RefCount() const noexcept { return RepOf(chars)->count.load(); }
  static const char* EmptyRepresentation() noexcept;

 private:
  struct Rep {
    std::atomic<int32_t> count;
    int32_t length;
    char chars[1];
  };
  static_assert(sizeof(std::atomic<int32_t>) == 4);

  static Rep* RepOf(const char* text) noexcept {
    return reinterpret_cast<Rep*>(const_cast<char*>(text) - offsetof(Rep, chars));
  }
  static char* NewBlock(const char* data, int32_t length);
  static void Release(char* text) noexcept;
  static char* AcquireEmpty() noexcept;

  char* chars;  // never null; the characters of a Rep
};

bool operator==(const CountedString& a, const CountedString& b) noexcept;
inline bool operator!=(const CountedString& a, const CountedString& b) noexcept {
  return !(a == b);
}

// The one routine that raises the allocation failure for the whole library.
[[noreturn]] void RaiseOutOfMemory();
