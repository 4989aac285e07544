/*
 * Turns values into a header piece and a value piece and passes them to WritePieces, where staging
 * is decided. Without a staging buffer the pieces go straight to WriteVector; with one they gather
 * there until an item does not fit, and then the staged bytes and that item leave together, in
 * order. Flush delivers the rest and must run before the base destructor, which only frees the
 * buffer.
 */
#include "base/tagged_writer.h"

#include <cstdlib>
#include <cstring>

#include "base/text_convert.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"

namespace {

void StoreLittleEndian(uint64_t value, uint8_t* bytes, int count) noexcept {
  // Lowest byte first: 0x12345678 in 4 bytes becomes 78 56 34 12.
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

TaggedWriter::~TaggedWriter() {
  std::free(staging);
}

void TaggedWriter::WriteVector(const Piece* pieces, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Write(pieces[i].data, pieces[i].size);
}

// Tag 5 with size 240 gives 05 F0; with size 241 it gives FF 05 F1 00 00 00.
uint32_t TaggedWriter::EncodeHeader(uint8_t tag, uint32_t size, uint8_t header[6]) noexcept {
  if (size <= kMaxShortSize) {
    header[0] = tag;
    header[1] = static_cast<uint8_t>(size);
    return 2;
  }
  header[0] = 0xFF;
  header[1] = tag;
  StoreLittleEndian(size, header + 2, 4);
  return 6;
}

void TaggedWriter::WriteBytes(uint8_t tag, const void* data, uint64_t size) {
  // Checked while size is still 64-bit; the casts below would cut a larger one short.
  if (size > kMaxValueSize) throw TaggedWriterException("Tag size too long");
  uint8_t header[6];
  uint32_t length = EncodeHeader(tag, static_cast<uint32_t>(size), header);
  Piece pieces[2] = {{length, header}, {static_cast<uint32_t>(size), data}};
  WritePieces(pieces, 2);
}

void TaggedWriter::WriteString(uint8_t tag, const CountedString& text) {
  if (text.Empty()) {
    WriteBytes(tag, "", 0);
    return;
  }
  CountedString wire;
  EncodeWireText(text, wire);
  WriteBytes(tag, wire.CStr(), static_cast<uint64_t>(wire.Length()));
}

void TaggedWriter::WriteAnsiString(uint8_t tag, const CountedString& text) {
  CountedString ansi;
  Utf8ToAnsi(text, ansi);
  WriteBytes(tag, ansi.CStr(), static_cast<uint64_t>(ansi.Length()));
}

void TaggedWriter::WriteInt32(uint8_t tag, int32_t value) {
  WriteUInt32(tag, static_cast<uint32_t>(value));
}

void TaggedWriter::WriteUInt32(uint8_t tag, uint32_t value) {
  uint8_t bytes[4];
  StoreLittleEndian(value, bytes, 4);
  WriteBytes(tag, bytes, 4);
}

void TaggedWriter::WriteInt64(uint8_t tag, int64_t value) {
  WriteUInt64(tag, static_cast<uint64_t>(value));
}

void TaggedWriter::WriteUInt64(uint8_t tag, uint64_t value) {
  uint8_t bytes[8];
  StoreLittleEndian(value, bytes, 8);
  WriteBytes(tag, bytes, 8);
}

void TaggedWriter::WritePieces(const Piece* pieces, uint32_t count) {
  if (stagingCapacity == 0) {
    WriteVector(pieces, count);
    return;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  LARCH_ASSERT(staged <= stagingCapacity);
  // With capacity 16 and 12 bytes staged, a 6-byte item does not fit the 4 left, so 12 + 6 bytes
  // go out below and staging starts empty.
  if (stagingCapacity - staged >= total) {
    for (uint32_t i = 0; i < count; ++i) {
      // An empty piece may carry a null pointer, which memcpy must not be given.
      if (pieces[i].size == 0) continue;
      std::memcpy(staging + staged, pieces[i].data, pieces[i].size);
      staged += pieces[i].size;
    }
    return;
  }
  // Not enough room: the staged bytes lead, the new pieces follow, all in one call.
  constexpr uint32_t kInlinePieces = 8;
  Piece inlineList[kInlinePieces];
  // One slot is kept for the staged bytes, so up to seven pieces need no allocation.
  Piece* list = count + 1 <= kInlinePieces ? inlineList : new Piece[count + 1];
  uint32_t n = 0;
  // The staging capacity was set through SetStaging, which keeps it below 4 GiB.
  if (staged != 0) list[n++] = {static_cast<uint32_t>(staged), staging};
  for (uint32_t i = 0; i < count; ++i) list[n++] = pieces[i];
  // Reset before the sink is called: if it raises, these bytes are dropped rather than sent again
  // by a later Flush.
  staged = 0;
  try {
    WriteVector(list, n);
  } catch (...) {
    if (list != inlineList) delete[] list;
    throw;
  }
  if (list != inlineList) delete[] list;
}

void TaggedWriter::Flush() {
  if (staged == 0) return;
  uint32_t n = static_cast<uint32_t>(staged);
  staged = 0;
  Write(staging, n);
}

void TaggedWriter::SetStaging(uint64_t capacity) {
  // Staged bytes must leave before their buffer is freed. The fields are then cleared, so a
  // refused or failed allocation leaves a writer that works without staging.
  Flush();
  std::free(staging);
  staging = nullptr;
  stagingCapacity = 0;
  if (capacity == 0) return;
  if (capacity > 0xFFFFFFFF) throw TaggedWriterException("Tag size too long");
  staging = static_cast<char*>(std::malloc(capacity));
  if (staging == nullptr) RaiseOutOfMemory();
  stagingCapacity = capacity;
}

TaggedBufferWriter::~TaggedBufferWriter() {
  // Flushed here because Write can no longer be reached once the base destructor runs.
  try {
    Flush();
  } catch (...) {
    // A destructor cannot report it; only a staging writer can get here, and none is used so.
  }
}

void TaggedBufferWriter::Write(const void* data, uint32_t size) {
  target.Append(data, size);
}

MemoryTaggedWriter::~MemoryTaggedWriter() {
  std::free(block);
}

void MemoryTaggedWriter::Write(const void* data, uint32_t size) {
  if (size == 0) return;
  if (capacity - used < size) {
    // With 260 bytes used of 262, a 6-byte write grows the block to 6 + 520 + 256 = 782. Only the
    // growth is clamped to 32 bits; a total that does not fit raises.
    uint64_t grown = uint64_t{size} + 2 * uint64_t{used} + 256;
    if (uint64_t{used} + size > 0xFFFFFFFF) throw TaggedWriterException("Tag size too long");
    if (grown > 0xFFFFFFFF) grown = 0xFFFFFFFF;
    char* larger = static_cast<char*>(std::realloc(block, grown));
    if (larger == nullptr) RaiseOutOfMemory();
    block = larger;
    capacity = static_cast<uint32_t>(grown);
  }
  LARCH_ASSERT(capacity - used >= size);
  std::memcpy(block + used, data, size);
  used += size;
}

// With nothing in the block yet, the staged bytes are the whole output and are returned in place,
// null if there is no staging buffer. Later writes can move the block, so the pointer must be
// fetched again after them.
const char* MemoryTaggedWriter::Data() {
  if (used == 0) return staging;
  Flush();
  return block;
}

uint32_t MemoryTaggedWriter::Size() {
  if (used == 0) return static_cast<uint32_t>(staged);
  // Must precede reading used, which grows by the staged bytes.
  Flush();
  return used;
}
