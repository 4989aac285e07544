// NioReader: bytes that have arrived and can be consumed without waiting. NioQueueReader keeps the
// received Buffers in a queue without copying them; it owns every queued Buffer and frees each
// once reading has moved past it (and the rest when it is destroyed).
#pragma once

#include <cstdint>

#include "base/buffer.h"

class NioReader {
 public:
  NioReader() noexcept = default;
  NioReader(const NioReader&) = delete;
  NioReader& operator=(const NioReader&) = delete;
  virtual ~NioReader() = default;

  // Consumes exactly n buffered bytes, copying them to destination or discarding them when it is
  // null. Only bytes that Available has confirmed may be asked for.
  virtual void Read(void* destination, uint32_t n) = 0;
  // True when at least n bytes are buffered.
  virtual bool Available(uint32_t n) const = 0;
};

class NioQueueReader : public NioReader {
 public:
  NioQueueReader() noexcept = default;
  ~NioQueueReader() override;

  // Takes ownership of the buffer and queues its unread bytes. When the count of buffered bytes
  // would pass 0xFFFFFFFF the buffer is destroyed and TaggedReaderException raised.
  void Push(Buffer* buffer);
  // Copies as many of the n bytes as fit into the spare room of the last buffer (the last queued
  // one, or the current one when nothing is queued) and counts them as buffered; returns how many
  // were taken. Small reads then cost the bytes they carry instead of a block each.
  uint32_t Append(const void* bytes, uint32_t n);
  void Read(void* destination, uint32_t n) override;
  bool Available(uint32_t n) const override { return total >= n; }

  // When every buffered byte has been read: frees all buffers, so that a reader that waits for
  // more holds no block. Nothing when unread bytes remain.
  void ReleaseRead() noexcept;
  // Unread bytes in the current and the queued buffers.
  uint32_t Total() const noexcept { return total; }

 private:
  // Makes the next queued buffer current (destroying a used-up current one).
  void Advance();

  Buffer* head = nullptr;     // owned; first queued buffer not yet started
  Buffer* tail = nullptr;     // last queued buffer
  Buffer* current = nullptr;  // owned; the buffer being read
  uint32_t total = 0;         // unread bytes in current and in the queue
};
