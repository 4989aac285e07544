#include "server/receive_blocks.h"

#include <cstdlib>
#include <cstring>

#include "base/buffer.h"
#include "diag/assert_failed.h"
#include "server/allocation_faults.h"

// A queued block that tells its ReceiveBlocks when it is released. The readers destroy their
// blocks before the server (and with it this object) goes.
class ReceiveBlocks::Block : public DynamicBuffer {
 public:
  Block(ReceiveBlocks& pool, char* bytes, uint32_t valid, uint32_t room) noexcept
      : DynamicBuffer(bytes, valid, room), owner(pool), size(room + kOverhead) {
    owner.add(size);
  }
  ~Block() override { owner.release(size); }

  // The block object itself and the heap's bookkeeping of its two allocations.
  static constexpr uint32_t kOverhead = sizeof(DynamicBuffer) + sizeof(void*) * 3 + 32;

 private:
  ReceiveBlocks& owner;
  uint32_t size;
};

ReceiveBlocks::~ReceiveBlocks() {
  DynamicBuffer::FreeBlock(shared);
}

char* ReceiveBlocks::block() {
  AllocationPoint(AllocationSite::kReceiveBlock);
  if (shared == nullptr) shared = DynamicBuffer::AllocateBlock(kBlockSize);
  return shared;
}

void ReceiveBlocks::add(uint32_t bytes) noexcept {
  heldBytes += bytes;
  if (heldBytes > peakBytes) peakBytes = heldBytes;
}

void ReceiveBlocks::queue(NioQueueTaggedReader& reader, const char* bytes, uint32_t count) {
  if (count == 0) return;
  AllocationPoint(AllocationSite::kItem);
  LARCH_ASSERT(bytes != shared || count <= kBlockSize);  // a read fills at most the block it got
  if (bytes == shared && count >= kKeepAtLeast) {
    // The reader keeps the block itself; the unused end goes back to the heap (an in-place
    // shrink, nothing is copied).
    char* kept = static_cast<char*>(std::realloc(shared, count));
    if (kept == nullptr) kept = shared;  // shrinking failed: keep the whole block
    shared = nullptr;                    // the next read gets a fresh block
    Block* buffer;
    try {
      buffer = new Block(*this, kept, count, count);
    } catch (...) {
      DynamicBuffer::FreeBlock(kept);
      throw;
    }
    reader.Push(buffer);
    return;
  }
  uint32_t taken = reader.Append(bytes, count);
  if (taken == count) return;
  uint32_t rest = count - taken;
  uint32_t capacity = rest > kSmallBlockSize ? rest : kSmallBlockSize;
  char* data = DynamicBuffer::AllocateBlock(capacity);
  std::memcpy(data, bytes + taken, rest);
  Block* buffer;
  try {
    buffer = new Block(*this, data, rest, capacity);
  } catch (...) {
    DynamicBuffer::FreeBlock(data);
    throw;
  }
  reader.Push(buffer);
}
