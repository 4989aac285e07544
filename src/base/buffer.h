// Buffer: a block of received bytes with a read cursor, kept in a singly linked queue until the
// queue's reader has read past it. DynamicBuffer owns its heap block and frees it when destroyed;
// whoever holds a Buffer (normally NioQueueReader) destroys it through the virtual destructor.
#pragma once

#include <cstdint>

template <typename T>
class Queue {
 public:
  // Base of everything kept in a Queue<T>: one link to the next item.
  class Item {
   public:
    Item() noexcept = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    virtual ~Item() = default;

    T* next = nullptr;  // set by the queue's owner
  };
};

class Buffer : public Queue<Buffer>::Item {
 public:
  Buffer() noexcept = default;
  Buffer(uint32_t start, uint32_t valid) noexcept : position(start), end(valid) {}

  // Makes every byte of the block unread again.
  virtual void Rewind() = 0;
  // The first byte of the block (not the first unread one).
  virtual char* Data() = 0;

  uint32_t Unread() const noexcept { return end - position; }
  // Bytes that may still be appended after end (only blocks made with spare capacity have any).
  virtual uint32_t Room() const noexcept { return 0; }
  // A block read to its end that can take new bytes starts over empty (position = end = 0);
  // false when it cannot take any.
  virtual bool Reuse() noexcept { return false; }

  uint32_t position = 0;  // index of the next unread byte
  uint32_t end = 0;       // number of valid bytes in the block
};

class DynamicBuffer : public Buffer {
 public:
  // Takes ownership of a block from AllocateBlock (or std::malloc) of which end bytes are valid.
  DynamicBuffer(char* block, uint32_t valid) noexcept : Buffer(0, valid), data(block) {}
  // A block of capacity bytes of which end are valid; the rest may be filled later (Append).
  DynamicBuffer(char* block, uint32_t valid, uint32_t size) noexcept
      : Buffer(0, valid), data(block), capacity(size) {}
  // Copies the bytes into a new block of its own.
  static DynamicBuffer* Copy(const void* bytes, uint32_t n);
  ~DynamicBuffer() override;

  void Rewind() override { position = 0; }
  char* Data() override { return data; }
  uint32_t Room() const noexcept override { return capacity > end ? capacity - end : 0; }
  bool Reuse() noexcept override;
  uint32_t Capacity() const noexcept { return capacity > end ? capacity : end; }

  // A block of n bytes suitable for the constructor; std::bad_alloc when there is no memory.
  static char* AllocateBlock(uint32_t n);
  // Frees a block from AllocateBlock that was never given to a DynamicBuffer.
  static void FreeBlock(char* block) noexcept;

 private:
  char* data;             // owned, freed by the destructor
  uint32_t capacity = 0;  // bytes the block holds; 0: exactly end, nothing may be appended
};
