// NioTaggedReader: cuts buffered bytes into complete tag stream items without ever waiting. An
// item is handed out (as a NioTag) only once its header and its whole value are buffered; the
// consumer then reads the value through NioTag::reader. NioQueueTaggedReader owns a NioQueueReader
// and with it every received Buffer.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "base/nio_reader.h"

struct NioTag {
  // Reads the whole remaining value, which must be exactly n bytes (otherwise the wrong-size text).
  void ReadValue(void* destination, uint32_t n);
  // Reads the whole remaining value as wire text, decoded to UTF-8.
  void ReadString(CountedString& destination);

  uint8_t tag = 0;              // the item's tag
  uint32_t size = 0;            // value bytes not yet consumed; a consumer subtracts what it reads
  NioReader* reader = nullptr;  // not owned; the NioTaggedReader the item belongs to
};

class NioTaggedReader : public NioReader {
 public:
  enum State : int32_t {
    kExpectHeader = 0,    // 2 header bytes (tag and short size, or 0xFF and tag)
    kExpectLongSize = 1,  // the 4-byte size of a long header
    kExpectValue = 2,     // size value bytes
  };

  NioTaggedReader() noexcept { item.reader = this; }

  // The next complete item, or null when the buffered bytes do not hold one yet. The item stays
  // valid until the next call; what its consumer left unread is discarded by that call. A long
  // header declaring more than 0x7FFFFFFF bytes raises TaggedReaderException.
  NioTag* NextTag();

  // Where parsing stands: in kExpectValue, Item().tag and Item().size are the declared tag and
  // size of the item whose value is awaited (so a caller can refuse it before it is buffered).
  State CurrentState() const noexcept { return state; }
  const NioTag& Item() const noexcept { return item; }

 private:
  State state = kExpectHeader;
  NioTag item;  // the item being assembled or last handed out
};

class NioQueueTaggedReader : public NioTaggedReader {
 public:
  // Takes ownership of the buffer (see NioQueueReader::Push).
  void Push(Buffer* buffer) { queue.Push(buffer); }
  // See NioQueueReader::Append.
  uint32_t Append(const void* bytes, uint32_t n) { return queue.Append(bytes, n); }
  void Read(void* destination, uint32_t n) override { queue.Read(destination, n); }
  bool Available(uint32_t n) const override { return queue.Available(n); }
  // See NioQueueReader::ReleaseRead.
  void ReleaseRead() noexcept { queue.ReleaseRead(); }
  // Buffered bytes not yet consumed.
  uint32_t Total() const noexcept { return queue.Total(); }

 private:
  NioQueueReader queue;  // owns every received buffer
};
