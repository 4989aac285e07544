/*
 * Parses items of tag, size and value, taking bytes from the exposed window first and from the
 * subclass's Read once the window is empty. NextTag drops an unread value, parses a header and
 * sets pending; the value readers fetch a header themselves when pending is false and clear it
 * once the value is consumed. Read must deliver only bytes beyond the window, so each Fill puts
 * the bytes it exposes out of Read's reach.
 */
#include "base/tagged_reader.h"

#include <cstdlib>
#include <cstring>

#include "base/string_builder.h"
#include "base/text_convert.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"

namespace {

uint64_t LoadLittleEndian(const uint8_t* bytes, int count) noexcept {
  uint64_t value = 0;
  // Goes from the last, most significant byte down: 01 02 gives 2, then 0x0201 = 513.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

constexpr uint64_t kMaxValueSize = 0x7FFFFFFF;
constexpr uint64_t kSkipBlock = 1024;
// A declared size is only a claim: a value larger than the window plus this much is read in
// growing steps, so that a short stream declaring 2 GiB fails at its end instead of allocating.
constexpr uint64_t kTrustedBeyondWindow = 1 << 16;

}  // namespace

void ThrowInvalidTag(uint32_t need, uint32_t got) {
  StringBuilder text;
  text.Append("Invalid tag").Append(" [need:").AppendUInt(need).Append(", but:").AppendUInt(got);
  text.Append("]");
  throw TaggedReaderException(text.CStr());
}

void ThrowInvalidTagSize(uint32_t tag, int64_t need, int64_t got) {
  StringBuilder text;
  text.Append("Invalid tag size(").AppendUInt(tag).Append(")");
  text.AppendFormat(" [need:%lld, but:%lld]", static_cast<long long>(need),
                    static_cast<long long>(got));
  throw TaggedReaderException(text.CStr());
}

void ThrowTagStreamEof() {
  throw TaggedReaderException("Tag stream unexpected eof");
}

void ThrowTagSizeTooLong(uint64_t size) {
  StringBuilder text;
  text.AppendFormat("Tag size too long: %llu", static_cast<unsigned long long>(size));
  throw TaggedReaderException(text.CStr());
}

// Six bytes are the longest header, so with that many in the window both forms can be decoded in
// place; with fewer, SlowHeader collects them. 05 04 is tag 5 with 4 value bytes, FF 05 2C 01 00
// 00 is tag 5 with 300.
uint32_t TaggedReader::NextTag() {
  if (pending) {
    pending = false;
    Skip(static_cast<uint32_t>(size));
  }
  if (available == 0) Fill();
  pending = true;
  if (available < 6) return SlowHeader();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(window);
  uint64_t declared;
  if (bytes[0] == 0xFF) {
    tag = bytes[1];
    declared = LoadLittleEndian(bytes + 2, 4);
    window += 6;
    available -= 6;
  } else {
    tag = bytes[0];
    declared = bytes[1];
    window += 2;
    available -= 2;
  }
  // The size field is signed 32-bit: a larger declared size is refused, never wrapped.
  if (declared > kMaxValueSize) ThrowTagSizeTooLong(declared);
  size = static_cast<int32_t>(declared);
  return tag;
}

// Handles a header that may be split between the window and Read. Only a missing first byte is a
// clean end; running out later in the header raises. At the clean end tag and size are 0 while
// pending stays true, so a following ReadInt32 fails its size check (4 needed, 0 present) instead
// of asking for another header.
uint32_t TaggedReader::SlowHeader() {
  tag = 0;
  size = 0;
  uint8_t first;
  if (available != 0) {
    first = static_cast<uint8_t>(*window++);
    --available;
  } else if (Read(&first, 1) == 0) {
    return 0;  // the clean end of the stream
  }
  uint8_t rest[5];
  if (first != 0xFF) {
    ReadExact(rest, 1);
    tag = first;
    size = rest[0];
    return tag;
  }
  ReadExact(rest, 5);
  uint64_t declared = LoadLittleEndian(rest + 1, 4);
  if (declared > kMaxValueSize) ThrowTagSizeTooLong(declared);
  tag = rest[0];
  size = static_cast<int32_t>(declared);
  return tag;
}

void TaggedReader::ReadValue(void* destination, uint32_t n) {
  TakeHeaderIfNone();
  // Raised before any value byte is taken and with pending still set, so a caller that catches it
  // can go on with NextTag, which skips this value.
  if (static_cast<int64_t>(size) != static_cast<int64_t>(n)) ThrowInvalidTagSize(tag, n, size);
  if (available >= n) {
    // With n 0 the window may still be null, which memcpy must not be given.
    if (n != 0) std::memcpy(destination, window, n);
    window += n;
    available -= n;
  } else {
    ReadExact(destination, n);
  }
  pending = false;
}

int32_t TaggedReader::ReadInt32() {
  return static_cast<int32_t>(ReadUInt32());
}

uint32_t TaggedReader::ReadUInt32() {
  uint8_t bytes[4];
  ReadValue(bytes, 4);
  return static_cast<uint32_t>(LoadLittleEndian(bytes, 4));
}

int64_t TaggedReader::ReadInt64() {
  return static_cast<int64_t>(ReadUInt64());
}

uint64_t TaggedReader::ReadUInt64() {
  uint8_t bytes[8];
  ReadValue(bytes, 8);
  return LoadLittleEndian(bytes, 8);
}

// The first step is what the window holds plus 64 KiB; later ones double what has really arrived.
// A 200000-byte value with an empty window is held as 65536, 131072 and then 200000 bytes.
uint64_t TaggedReader::NextStep(uint64_t have, uint64_t n) const noexcept {
  uint64_t step = have == 0 ? available + kTrustedBeyondWindow : have * 2;
  return step < n ? step : n;
}

void TaggedReader::ReadRaw(CountedString& destination) {
  TakeHeaderIfNone();
  const uint64_t n = static_cast<uint64_t>(size);
  if (n == 0) destination.Resize(0);
  for (uint64_t have = 0; have < n;) {
    uint64_t step = NextStep(have, n);
    // Relies on Resize keeping the first have bytes, since only the bytes after them are read.
    char* chars = destination.Resize(static_cast<int32_t>(step));
    ReadExact(chars + have, step - have);
    have = step;
  }
  pending = false;
}

// The value is collected in a separate string first, so destination is untouched when the stream
// ends inside it.
void TaggedReader::ReadString(CountedString& destination) {
  CountedString wire;
  ReadRaw(wire);
  DecodeWireText(wire, destination);
}

void TaggedReader::ReadBuffer(MemoryBuffer& destination) {
  TakeHeaderIfNone();
  const uint64_t n = static_cast<uint64_t>(size);
  // A buffer that only refers to bytes gets a block of its own before anything is written.
  if (!destination.Owns() && n != 0) destination.Clear();
  destination.SetSize(0);
  for (uint64_t have = 0; have < n;) {
    // Steps matter only while memory must still be reserved; a block that is already large enough
    // takes the value in one go.
    uint64_t step = destination.Capacity() >= n ? n : NextStep(have, n);
    if (destination.Capacity() < step) destination.Reserve(step);
    destination.SetSize(step);
    ReadExact(destination.Data() + have, step - have);
    have = step;
  }
  pending = false;
}

// Leaves pending and size alone; the calling method keeps them in step with the position.
void TaggedReader::Skip(uint64_t n) {
  if (available >= n) {
    window += n;
    available -= n;
    return;
  }
  // The window's bytes go first, the rest is read through a scratch block.
  n -= available;
  window += available;
  available = 0;
  char scratch[kSkipBlock];
  while (n != 0) {
    // Skipping 3000 bytes with 500 in the window leaves 2500, asked for as 1024, 1024 and 452 when
    // each Read is full.
    uint64_t got = Read(scratch, n < kSkipBlock ? n : kSkipBlock);
    if (got == 0) ThrowTagStreamEof();
    LARCH_ASSERT(got <= n);  // a stream's Read never gives more than asked
    n -= got;
  }
}

void TaggedReader::ReadExact(void* destination, uint64_t n) {
  char* out = static_cast<char*>(destination);
  uint64_t first = n < available ? n : available;
  if (first != 0) {
    std::memcpy(out, window, first);
    window += first;
    available -= first;
    out += first;
    n -= first;
  }
  // Read may give less than asked, so it is repeated until n is met; only 0 means the source has
  // ended.
  while (n != 0) {
    uint64_t got = Read(out, n);
    if (got == 0) ThrowTagStreamEof();
    LARCH_ASSERT(got <= n);  // a stream's Read never gives more than asked
    out += got;
    n -= got;
  }
}

uint64_t TaggedBufferReader::Read(void* destination, uint64_t n) {
  uint64_t count = n < remaining ? n : remaining;
  if (count != 0) std::memcpy(destination, source, count);
  source += count;
  remaining -= count;
  return count;
}

// Exposes everything left at once. With remaining at 0, Read reports the end and no byte is
// delivered twice.
void TaggedBufferReader::Fill() {
  window = source;
  available = remaining;
  source += remaining;
  remaining = 0;
}

MemoryTaggedReader::MemoryTaggedReader(const void* data, uint32_t n) : length(n) {
  // Exactly 4096 bytes still fit the inline area; heap stays null then, which is how Block tells
  // the two apart.
  if (n > kInlineSize) {
    heap = static_cast<char*>(std::malloc(n));
    if (heap == nullptr) RaiseOutOfMemory();
  }
  if (n != 0) std::memcpy(heap != nullptr ? heap : area, data, n);
}

MemoryTaggedReader::~MemoryTaggedReader() {
  std::free(heap);
}

uint64_t MemoryTaggedReader::Read(void* destination, uint64_t n) {
  uint64_t left = length - position;
  uint64_t count = n < left ? n : left;
  if (count != 0) std::memcpy(destination, Block() + position, count);
  position += static_cast<uint32_t>(count);
  return count;
}

void MemoryTaggedReader::Fill() {
  window = Block() + position;
  available = length - position;
  // Makes later Reads find nothing left. The bytes themselves stay in the block, which window now
  // points into.
  length = 0;
  position = 0;
}
