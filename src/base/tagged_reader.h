// TaggedReader: parses tag stream items out of a source that can be read synchronously. The
// source exposes its bytes as a window (Fill) or copies them (Read); subclasses own both.
// TaggedBufferReader reads bytes owned by its creator; MemoryTaggedReader keeps its own copy.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "base/memory_buffer.h"

// TaggedReaderException "Invalid tag [need:N, but:M]".
[[noreturn]] void ThrowInvalidTag(uint32_t need, uint32_t got);
// TaggedReaderException "Invalid tag size(T) [need:N, but:M]".
[[noreturn]] void ThrowInvalidTagSize(uint32_t tag, int64_t need, int64_t got);
// TaggedReaderException "Tag stream unexpected eof".
[[noreturn]] void ThrowTagStreamEof();
// TaggedReaderException "Tag size too long: N", for a long header above 0x7FFFFFFF.
[[noreturn]] void ThrowTagSizeTooLong(uint64_t size);

class TaggedReader {
 public:
  TaggedReader() noexcept = default;
  TaggedReader(const TaggedReader&) = delete;
  TaggedReader& operator=(const TaggedReader&) = delete;
  virtual ~TaggedReader() = default;

  // Skips what is left of the previous value, parses the next header and returns its tag;
  // 0 at the clean end of the stream.
  uint32_t NextTag();

  // The value-reading operations take the next header first when none is pending.
  // The size must be exactly n (otherwise the wrong-size text).
  void ReadValue(void* destination, uint32_t n);
  int32_t ReadInt32();
  uint32_t ReadUInt32();
  int64_t ReadInt64();
  uint64_t ReadUInt64();
  void ReadInt64(int64_t& destination) { destination = ReadInt64(); }
  // The value bytes as they are.
  void ReadRaw(CountedString& destination);
  // Wire text, decoded to UTF-8.
  void ReadString(CountedString& destination);
  // The value bytes into the buffer (its size becomes the value size).
  void ReadBuffer(MemoryBuffer& destination);

  // Discards n bytes of the stream.
  void Skip(uint64_t n);
  // Copies n bytes of the stream; eof before that raises "Tag stream unexpected eof".
  void ReadExact(void* destination, uint64_t n);

  uint32_t Tag() const noexcept { return tag; }
  int32_t Size() const noexcept { return size; }
  bool Pending() const noexcept { return pending; }

 protected:
  // Copies up to n bytes that lie beyond the window; 0 when the source is exhausted.
  virtual uint64_t Read(void* destination, uint64_t n) = 0;
  // Called when the window is empty: may expose the next bytes as the new window.
  virtual void Fill() = 0;

  const char* window = nullptr;  // next unread exposed byte; owned by the subclass
  uint64_t available = 0;        // bytes left in the window
  uint32_t tag = 0;              // tag of the current item
  int32_t size = 0;              // value size of the current item
  bool pending = false;          // a header was read and its value not yet consumed

 private:
  void TakeHeaderIfNone() {
    if (!pending) NextTag();
  }
  uint32_t SlowHeader();
  // How many of a value's n bytes to hold after the first have bytes have been read.
  uint64_t NextStep(uint64_t have, uint64_t n) const noexcept;
};

class TaggedBufferReader : public TaggedReader {
 public:
  // The bytes are not copied; they must outlive the reader.
  TaggedBufferReader(const void* data, uint64_t length) noexcept
      : source(static_cast<const char*>(data)), remaining(length) {}
  explicit TaggedBufferReader(const MemoryBuffer& buffer) noexcept
      : TaggedBufferReader(buffer.Data(), buffer.Size()) {}
  TaggedBufferReader(const CountedString& text) noexcept  // NOLINT
      : TaggedBufferReader(text.CStr(), static_cast<uint64_t>(text.Length())) {}

 protected:
  uint64_t Read(void* destination, uint64_t n) override;
  void Fill() override;

 private:
  const char* source;  // not owned
  uint64_t remaining;  // bytes at source not yet in the window
};

class MemoryTaggedReader : public TaggedReader {
 public:
  static constexpr uint32_t kInlineSize = 4096;

  // Copies the bytes: into the inline area when they fit, else into a heap block.
  MemoryTaggedReader(const void* data, uint32_t n);
  ~MemoryTaggedReader() override;

 protected:
  uint64_t Read(void* destination, uint64_t n) override;
  void Fill() override;

 private:
  const char* Block() const noexcept { return heap != nullptr ? heap : area; }

  char area[kInlineSize];  // the bytes when they fit
  char* heap = nullptr;    // owned; the bytes when they do not fit
  uint32_t length = 0;     // bytes in the block in use
  uint32_t position = 0;   // next unread byte of the block
};
