// TaggedWriter: emits tag stream items (tag, size, value) into a sink given by a subclass. Each
// item goes to the sink as two pieces, header and value. TaggedBufferWriter appends to a
// MemoryBuffer owned by its creator; MemoryTaggedWriter owns the block it writes into.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "base/memory_buffer.h"
#include "base/output_stream.h"

class TaggedWriter {
 public:
  // Values longer than this cannot be written ("Tag size too long").
  static constexpr uint64_t kMaxValueSize = 0x7FFFFFFF;
  // Values up to this size get the 2-byte header, longer ones the 6-byte header.
  static constexpr uint32_t kMaxShortSize = 240;

  TaggedWriter() noexcept = default;
  TaggedWriter(const TaggedWriter&) = delete;
  TaggedWriter& operator=(const TaggedWriter&) = delete;
  virtual ~TaggedWriter();  // frees the staging buffer (staged bytes not flushed are lost)

  // Delivers bytes to the sink.
  virtual void Write(const void* data, uint32_t size) = 0;
  // Delivers the pieces in order; by default one Write per piece.
  virtual void WriteVector(const Piece* pieces, uint32_t count);

  void WriteBytes(uint8_t tag, const void* data, uint64_t size);
  // Wire text: Windows-1251 when the text survives the round trip, else 07 0B and UTF-8.
  void WriteString(uint8_t tag, const CountedString& text);
  // The UTF-8 text converted to Windows-1251 as it is ('?' for what has no form), no marker.
  void WriteAnsiString(uint8_t tag, const CountedString& text);
  // Little-endian, 4 or 8 bytes.
  void WriteInt32(uint8_t tag, int32_t value);
  void WriteUInt32(uint8_t tag, uint32_t value);
  void WriteInt64(uint8_t tag, int64_t value);
  void WriteUInt64(uint8_t tag, uint64_t value);

  // Through the staging buffer when there is one, otherwise straight to WriteVector.
  void WritePieces(const Piece* pieces, uint32_t count);
  // Hands staged bytes to Write.
  void Flush();

  // Gives the writer a staging buffer of the given capacity (none by default; 0 removes it).
  void SetStaging(uint64_t capacity);

  // The header for a value of the given size (2 or 6 bytes); returns its length.
  static uint32_t EncodeHeader(uint8_t tag, uint32_t size, uint8_t header[6]) noexcept;

 protected:
  char* staging = nullptr;       // owned; null when the writer stages nothing
  uint64_t staged = 0;           // bytes waiting in staging
  uint64_t stagingCapacity = 0;  // bytes available at staging
};

class TaggedBufferWriter : public TaggedWriter {
 public:
  explicit TaggedBufferWriter(MemoryBuffer& buffer) noexcept : target(buffer) {}
  ~TaggedBufferWriter() override;  // flushes

  void Write(const void* data, uint32_t size) override;

 private:
  MemoryBuffer& target;  // not owned; outlives the writer
};

class MemoryTaggedWriter : public TaggedWriter {
 public:
  MemoryTaggedWriter() noexcept = default;
  ~MemoryTaggedWriter() override;

  void Write(const void* data, uint32_t size) override;

  // The bytes written so far (staged bytes are moved into the block first).
  const char* Data();
  uint32_t Size();
  uint32_t Capacity() const noexcept { return capacity; }

 private:
  char* block = nullptr;  // owned
  uint32_t used = 0;      // bytes written into block
  uint32_t capacity = 0;  // bytes available at block
};
