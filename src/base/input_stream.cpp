#include "base/input_stream.h"

void InputStream::Skip(uint32_t n) {
  char scratch[1024];
  while (n > 0) {
    uint32_t got = Read(scratch, n < sizeof scratch ? n : sizeof scratch);
    if (got == 0) return;  // the end of the stream ends the skip early
    n -= got;
  }
}
