// The input stream interfaces: a source of bytes read in order, and one that also knows its size
// and can be positioned. Implementations own whatever they read from; callers own the buffers.
#pragma once

#include <cstdint>

class InputStream {
 public:
  // Reads up to n bytes into buffer; returns how many were read, 0 at the end of the stream.
  virtual uint32_t Read(void* buffer, uint32_t n) = 0;
  // Bytes that can be read without waiting; 0 when unknown.
  virtual uint32_t Available() { return 0; }
  // Passes over n bytes. The default reads them into a 1024-byte scratch buffer and stops early,
  // without error, at the end of the stream.
  virtual void Skip(uint32_t n);
  virtual ~InputStream() = default;
};

class SeekableInputStream : public InputStream {
 public:
  virtual int64_t Size() = 0;
  virtual void Seek(int64_t position) = 0;
  virtual void SeekToEnd() = 0;
};
