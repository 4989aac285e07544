/*
 * Manages one byte block that is either allocated here or only referred to; owns decides whether
 * it may be freed or written. Growth goes through Reserve, which turns a referred block into an
 * owned copy, and Assign and Append call it when room or ownership is missing. Clear restores the
 * empty state for the destructor, Refer and move assignment.
 */
#include "base/memory_buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/counted_string.h"

MemoryBuffer::MemoryBuffer(MemoryBuffer&& other) noexcept {
  if (other.owns) {
    data = other.data;
    size = other.size;
    capacity = other.capacity;
    owns = true;
  }
  // The source must forget the block, or both destructors would free it.
  other.data = nullptr;
  other.size = other.capacity = 0;
  other.owns = false;
}

MemoryBuffer& MemoryBuffer::operator=(MemoryBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    if (other.owns) {
      data = other.data;
      size = other.size;
      capacity = other.capacity;
      owns = true;
    }
    other.data = nullptr;
    other.size = other.capacity = 0;
    other.owns = false;
  }
  return *this;
}

MemoryBuffer::~MemoryBuffer() {
  Clear();
}

void MemoryBuffer::Reserve(uint64_t n) {
  if (n > SIZE_MAX) RaiseOutOfMemory();
  uint64_t keep = size < n ? size : n;
  char* block;
  if (owns) {
    // At least one byte is requested, because a null result for size 0 could not be told from a
    // failure. A failed realloc leaves the old block and the fields as they were.
    block = static_cast<char*>(std::realloc(data, n == 0 ? 1 : n));
    if (block == nullptr) RaiseOutOfMemory();
  } else {
    block = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
    if (block == nullptr) RaiseOutOfMemory();
    if (keep != 0) std::memcpy(block, data, keep);
  }
  data = block;
  size = keep;
  capacity = n;
  owns = true;
}

void MemoryBuffer::Assign(const void* bytes, uint64_t n) {
  // Bytes referred to are not ours to overwrite: a referring buffer gets its own block.
  if (capacity < n || (!owns && n != 0)) {
    if (owns) std::free(data);
    data = nullptr;
    size = 0;
    owns = false;
    Reserve(n);
  }
  if (n != 0) std::memmove(data, bytes, n);
  size = n;
}

void MemoryBuffer::Append(const void* bytes, uint64_t n) {
  if (n == 0) return;
  if (n > UINT64_MAX - size) RaiseOutOfMemory();
  uint64_t needed = size + n;
  if (capacity < needed) {
    // At capacity 256 and size 250, appending 10 bytes needs 260 and reserves 768, so repeated
    // small appends seldom reallocate.
    uint64_t grown = capacity > (UINT64_MAX - 256) / 2 ? UINT64_MAX : 2 * capacity + 256;
    Reserve(needed > grown ? needed : grown);
  } else if (!owns) {
    // Bytes referred to are not ours to write behind.
    Reserve(capacity);
  }
  std::memcpy(data + size, bytes, n);
  size = needed;
}

void MemoryBuffer::Clear() noexcept {
  if (owns) std::free(data);
  data = nullptr;
  size = capacity = 0;
  owns = false;
}

void MemoryBuffer::Refer(const void* bytes, uint64_t n) noexcept {
  Clear();
  data = static_cast<char*>(const_cast<void*>(bytes));
  size = capacity = n;
}
