/*
 * Manages the heap blocks behind DynamicBuffer, which come from malloc and are released with free,
 * by the destructor or by FreeBlock().
 */
#include "base/buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/counted_string.h"

DynamicBuffer::~DynamicBuffer() {
  std::free(data);
}

bool DynamicBuffer::Reuse() noexcept {
  // Blocks from Copy() have capacity 0 and are refused here; unread bytes also prevent a restart,
  // which would lose them.
  if (capacity == 0 || position != end) return false;
  position = end = 0;
  return true;
}

char* DynamicBuffer::AllocateBlock(uint32_t n) {
  // malloc(0) may return null; every block has at least one byte.
  char* block = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
  if (block == nullptr) RaiseOutOfMemory();
  return block;
}

void DynamicBuffer::FreeBlock(char* block) noexcept {
  std::free(block);
}

DynamicBuffer* DynamicBuffer::Copy(const void* bytes, uint32_t n) {
  char* block = AllocateBlock(n);
  if (n != 0) std::memcpy(block, bytes, n);
  try {
    return new DynamicBuffer(block, n);
  } catch (...) {
    // No DynamicBuffer owns the block when new throws.
    FreeBlock(block);
    throw;
  }
}
