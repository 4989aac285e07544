// Piece: one contiguous run of bytes handed to a sink (the writers pass an item as two pieces,
// header and value, so a value is never copied into a header buffer). Owns nothing.
#pragma once

#include <cstdint>

struct Piece {
  uint32_t size;     // bytes at data
  const void* data;  // not owned; must stay valid for the call it is passed to
};
