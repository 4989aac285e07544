// ReceiveBlocks: the memory behind every client's received bytes. One shared block of
// kBlockSize bytes is handed to each read (one read runs at a time on the loop thread); what a
// read delivered is then queued in the client's reader so that what is held stays close to what
// was received: a large read keeps the block itself (cut down to the bytes received, without
// copying), a small one is appended to the room left in the reader's last block or copied into a
// new block of kSmallBlockSize. The server owns this object; the blocks it makes are owned by the
// readers they are queued in and report their release here.
#pragma once

#include <cstdint>

#include "base/nio_tagged_reader.h"

class ReceiveBlocks {
 public:
  static constexpr uint32_t kBlockSize = 65535;             // bytes asked for per read
  static constexpr uint32_t kKeepAtLeast = kBlockSize / 4;  // reads from here on keep the block
  static constexpr uint32_t kSmallBlockSize = 4096;         // capacity of a block for small reads

  ReceiveBlocks() noexcept = default;
  ~ReceiveBlocks();
  ReceiveBlocks(const ReceiveBlocks&) = delete;
  ReceiveBlocks& operator=(const ReceiveBlocks&) = delete;

  // The block for the next read (allocated when the last one was kept by a reader).
  char* block();
  // Queues the count bytes a read left in bytes (normally block()) in the reader.
  void queue(NioQueueTaggedReader& reader, const char* bytes, uint32_t count);

  // Bytes of blocks now queued in readers (their capacity and their own bookkeeping), and the most
  // there ever were.
  uint64_t held() const noexcept { return heldBytes; }
  uint64_t peak() const noexcept { return peakBytes; }

 private:
  class Block;

  void add(uint32_t bytes) noexcept;
  void release(uint32_t bytes) noexcept { heldBytes -= bytes; }

  char* shared = nullptr;  // owned; kBlockSize bytes
  uint64_t heldBytes = 0;
  uint64_t peakBytes = 0;
};
