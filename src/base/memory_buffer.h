// MemoryBuffer: a growable byte block, the carrier of outgoing messages and other byte data.
// It owns its block when owns is set; otherwise it refers to bytes someone else keeps alive, and
// the first growth copies them into a block of its own. One owner at a time; movable, not copyable.
#pragma once

#include <cstdint>

class MemoryBuffer {
 public:
  MemoryBuffer() noexcept = default;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  // Takes over an owned block with its size and capacity; the source is left all zero. A source
  // that owns nothing leaves this buffer empty.
  MemoryBuffer(MemoryBuffer&& other) noexcept;
  MemoryBuffer& operator=(MemoryBuffer&& other) noexcept;
  ~MemoryBuffer();

  // Makes the block exactly n bytes and owned (keeps the first min(size, n) bytes).
  void Reserve(uint64_t n);
  // Replaces the contents with n bytes.
  void Assign(const void* bytes, uint64_t n);
  // Adds n bytes behind the used ones; grows to max(needed, 2 x capacity + 256).
  void Append(const void* bytes, uint64_t n);
  // Frees an owned block; every field becomes 0.
  void Clear() noexcept;
  // Refers to size bytes it does not own (they must outlive the reference or the next growth).
  void Refer(const void* bytes, uint64_t size) noexcept;
  // Sets the count of bytes in use; n must not exceed the capacity.
  void SetSize(uint64_t n) noexcept { size = n; }

  char* Data() noexcept { return data; }
  const char* Data() const noexcept { return data; }
  uint64_t Size() const noexcept { return size; }
  uint64_t Capacity() const noexcept { return capacity; }
  bool Owns() const noexcept { return owns; }

 private:
  char* data = nullptr;   // first byte; owned when owns is set
  uint64_t size = 0;      // bytes in use
  uint64_t capacity = 0;  // bytes available at data
  bool owns = false;      // data was allocated here and is freed here
};
