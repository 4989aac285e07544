/*
 * Sends pieces one by one; if Write raises, later pieces stay unwritten.
 */
#include "base/output_stream.h"

void OutputStream::WriteVector(const Piece* pieces, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Write(pieces[i].data, pieces[i].size);
}
