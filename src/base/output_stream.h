// The output stream interfaces: a sink of bytes written in order, and one that also knows its
// size and can be positioned. A Piece refers to bytes its writer owns; the stream copies nothing.
#pragma once

#include <cstdint>

// One run of bytes of a gathered write (also the tag stream writer's unit).
struct Piece {
  uint32_t size;
  const void* data;
};

class OutputStream {
 public:
  // Writes all n bytes or raises.
  virtual void Write(const void* data, uint32_t n) = 0;
  // Writes the pieces first to last; the default calls Write once per piece.
  virtual void WriteVector(const Piece* pieces, uint32_t count);
  virtual void Flush() {}
  virtual ~OutputStream() = default;
};

class SeekableOutputStream : public OutputStream {
 public:
  virtual int64_t Size() = 0;
  virtual void Seek(int64_t position) = 0;
};
