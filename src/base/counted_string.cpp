#include "base/counted_string.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// The shared empty representation: length 0, characters just the terminator.
struct EmptyRep {
  std::atomic<int32_t> count{10000};
  int32_t length = 0;
  char chars[1] = {0};
};
EmptyRep g_empty;
}  // namespace

void RaiseOutOfMemory() {
  throw std::bad_alloc();
}

const char* CountedString::EmptyRepresentation() noexcept {
  return g_empty.chars;
}

char* CountedString::AcquireEmpty() noexcept {
  g_empty.count.fetch_add(1);
  return g_empty.chars;
}

char* CountedString::NewBlock(const char* data, int32_t length) {
  // Exactly 8 + length + 1 bytes: the header, the characters and the terminator.
  void* block = std::malloc(offsetof(Rep, chars) + static_cast<size_t>(length) + 1);
  if (!block) RaiseOutOfMemory();
  Rep* rep = static_cast<Rep*>(block);
  new (&rep->count) std::atomic<int32_t>(1);
  rep->length = length;
  if (data) std::memcpy(rep->chars, data, static_cast<size_t>(length));
  rep->chars[length] = 0;
  return rep->chars;
}

void CountedString::Release(char* text) noexcept {
  Rep* rep = RepOf(text);
  if (rep->count.fetch_sub(1) == 1) std::free(rep);
}

CountedString::CountedString() noexcept : chars(AcquireEmpty()) {}

CountedString::CountedString(const char* text) : chars(nullptr) {
  size_t n = text ? std::strlen(text) : 0;
  chars = n == 0 ? AcquireEmpty() : NewBlock(text, static_cast<int32_t>(n));
}

CountedString::CountedString(const char* data, int32_t length)
    : chars(length <= 0 ? AcquireEmpty() : NewBlock(data, length)) {}

CountedString::CountedString(const CountedString& other) noexcept : chars(other.chars) {
  RepOf(chars)->count.fetch_add(1);
}

CountedString::CountedString(CountedString&& other) noexcept : chars(other.chars) {
  other.chars = AcquireEmpty();
}

CountedString::~CountedString() {
  Release(chars);
}

CountedString& CountedString::operator=(const CountedString& other) noexcept {
  // Increment first, then release: self-assignment stays safe.
  char* source = other.chars;
  RepOf(source)->count.fetch_add(1);
  Release(chars);
  chars = source;
  return *this;
}

CountedString& CountedString::operator=(CountedString&& other) noexcept {
  if (this != &other) {
    Release(chars);
    chars = other.chars;
    other.chars = AcquireEmpty();
  }
  return *this;
}

void CountedString::Assign(const char* data, int32_t length) {
  Release(chars);
  chars = AcquireEmpty();
  if (length > 0) chars = NewBlock(data, length);
}

void CountedString::Assign(const char* text) {
  Assign(text, text ? static_cast<int32_t>(std::strlen(text)) : 0);
}

void CountedString::Detach() {
  Rep* rep = RepOf(chars);
  if (rep->count.load() >= 2 && rep->length != 0) {
    char* copy = NewBlock(chars, rep->length);
    Release(chars);
    chars = copy;
  }
}

char* CountedString::Resize(int32_t n) {
  if (n <= 0) {
    Release(chars);
    chars = AcquireEmpty();
    return chars;
  }
  Rep* rep = RepOf(chars);
  if (chars != g_empty.chars && rep->count.load() == 1) {
    // Sole owner: nobody else can take a reference meanwhile, so the block is resized in place.
    void* block = std::realloc(rep, offsetof(Rep, chars) + static_cast<size_t>(n) + 1);
    if (!block) RaiseOutOfMemory();  // the old block is still intact and still ours
    rep = static_cast<Rep*>(block);
  } else {
    // Shared (or the empty one): copy the prefix into a private block, then let go of the old
    // one, so another holder releasing it meanwhile cannot pull the bytes from under the copy.
    int32_t keep = rep->length < n ? rep->length : n;
    char* fresh = NewBlock(nullptr, n);
    std::memcpy(fresh, chars, static_cast<size_t>(keep));
    Release(chars);
    rep = RepOf(fresh);
  }
  rep->length = n;
  rep->chars[n] = 0;
  chars = rep->chars;
  return chars;
}

bool operator==(const CountedString& a, const CountedString& b) noexcept {
  return a.Length() == b.Length() &&
         std::memcmp(a.CStr(), b.CStr(), static_cast<size_t>(a.Length())) == 0;
}
