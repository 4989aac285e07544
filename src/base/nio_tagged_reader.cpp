/*
 * Splits buffered bytes into tagged values without waiting for more. NextTag is a state machine
 * that returns null when bytes are short and resumes from state and item at the next call. It
 * hands out the same item each time, so a returned tag holds only until the next call; its size
 * counts the value bytes not yet consumed.
 */
#include "base/nio_tagged_reader.h"

#include "base/tagged_reader.h"
#include "base/text_convert.h"

void NioTag::ReadValue(void* destination, uint32_t n) {
  if (size != n) ThrowInvalidTagSize(tag, n, size);
  reader->Read(destination, n);
  size -= n;
}

void NioTag::ReadString(CountedString& destination) {
  CountedString wire;
  if (size != 0) {
    // size never exceeds 0x7FFFFFFF: larger declared sizes are refused by NextTag.
    char* chars = wire.Resize(static_cast<int32_t>(size));
    reader->Read(chars, size);
    size = 0;
  }
  DecodeWireText(wire, destination);
}

NioTag* NioTaggedReader::NextTag() {
  for (;;) {
    switch (state) {
      case kExpectHeader: {
        // Whatever the consumer left of the previous value is dropped first.
        if (item.size != 0) {
          // These bytes are already buffered, since the tag was returned only after its whole
          // value had arrived.
          Read(nullptr, item.size);
          item.size = 0;
        }
        if (!Available(2)) return nullptr;
        uint8_t header[2];
        Read(header, 2);
        // A first byte of 0xFF marks the long form: the tag is the second byte and a four-byte
        // size follows.
        if (header[0] == 0xFF) {
          item.tag = header[1];
          state = kExpectLongSize;
        } else {
          item.tag = header[0];
          item.size = header[1];
          state = kExpectValue;
        }
        break;
      }
      case kExpectLongSize: {
        if (!Available(4)) return nullptr;
        uint8_t bytes[4];
        Read(bytes, 4);
        // The lowest byte comes first: 00 01 00 00 declares 256.
        uint32_t declared = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                            uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
        if (declared > 0x7FFFFFFF) ThrowTagSizeTooLong(declared);
        item.size = declared;
        state = kExpectValue;
        break;
      }
      case kExpectValue:
        // One comparison per call while the value is still arriving.
        if (!Available(item.size)) return nullptr;
        state = kExpectHeader;
        return &item;
    }
  }
}
