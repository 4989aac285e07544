// The incremental reader against the buffered one: the same bytes, pushed into a
// NioQueueTaggedReader in pieces whose sizes come from the input, must give the same items (tag
// and value) in the same order as a TaggedBufferReader over the whole stream, and the two must
// agree on how the stream ends (clean end, cut-off item, or refused size).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/counted_string.h"
#include "base/nio_tagged_reader.h"
#include "base/tagged_reader.h"
#include "diag/exception.h"
#include "fuzz_check.h"

namespace {

struct Item {
  uint32_t tag;
  std::string value;
  bool operator==(const Item&) const = default;
};

enum class Ending { Clean, Cut, Refused };

struct Outcome {
  std::vector<Item> items;
  Ending ending = Ending::Clean;
  std::string refusal;  // the exception text when refused
};

// The whole stream at once through the buffered reader. An item with tag 0 cannot be told from
// the end by NextTag alone; reading its value can, because a real end has no bytes left.
Outcome ReadBuffered(const std::vector<uint8_t>& stream) {
  Outcome out;
  TaggedBufferReader reader(stream.data(), stream.size());
  size_t consumed = 0;  // bytes of the items taken so far
  try {
    for (;;) {
      uint32_t tag = reader.NextTag();
      CountedString raw;
      reader.ReadRaw(raw);
      if (consumed == stream.size()) {
        FUZZ_CHECK(tag == 0 && raw.Length() == 0);
        break;  // the clean end
      }
      consumed += (stream[consumed] == 0xFF ? 6 : 2) + static_cast<size_t>(raw.Length());
      out.items.push_back(Item{tag, std::string(raw.CStr(), raw.Length())});
    }
  } catch (const TaggedReaderException& e) {
    std::string text = e.what();
    if (text == "Tag stream unexpected eof") {
      out.ending = Ending::Cut;
    } else {
      out.ending = Ending::Refused;
      out.refusal = text;
    }
  }
  return out;
}

// The same bytes pushed in pieces; after each piece every complete item is taken. How the value
// is consumed varies with the input: read whole, read in part, or left to the next NextTag.
Outcome ReadIncremental(const std::vector<uint8_t>& stream, FuzzedDataProvider& input) {
  Outcome out;
  NioQueueTaggedReader reader;
  size_t pushed = 0;
  try {
    while (pushed < stream.size()) {
      size_t piece = input.ConsumeIntegralInRange<size_t>(0, stream.size() - pushed);
      if (piece == 0) piece = stream.size() - pushed;  // no more choices: the rest at once
      // Sometimes the block carries bytes before its read position, as a reused block would,
      // and sometimes an empty block comes first.
      uint32_t skipped = input.ConsumeIntegralInRange<uint32_t>(0, 3);
      if (skipped == 3) reader.Push(DynamicBuffer::Copy("", 0));
      char* block = DynamicBuffer::AllocateBlock(static_cast<uint32_t>(skipped + piece));
      std::memset(block, 0xEE, skipped);
      std::memcpy(block + skipped, stream.data() + pushed, piece);
      DynamicBuffer* buffer = new DynamicBuffer(block, static_cast<uint32_t>(skipped + piece));
      buffer->position = skipped;
      reader.Push(buffer);
      pushed += piece;
      while (NioTag* item = reader.NextTag()) {
        FUZZ_CHECK(reader.Available(item->size));
        std::string value(item->size, '\0');
        uint8_t how = input.ConsumeIntegralInRange<uint8_t>(0, 3);
        if (how == 0) {
          item->reader->Read(value.data(), item->size);
          item->size = 0;
        } else if (how == 1) {
          CountedString raw;
          // ReadValue refuses any other size; the whole value then follows through ReadString.
          try {
            item->ReadValue(value.data(), static_cast<uint32_t>(value.size()) + 1);
            FUZZ_CHECK(false);
          } catch (const TaggedReaderException&) {
          }
          item->ReadValue(value.data(), static_cast<uint32_t>(value.size()));
          FUZZ_CHECK(item->size == 0);
        } else if (how == 2 && item->size > 1) {
          // Read a part; the rest must be skipped by the next NextTag, so the value is taken
          // from the stream itself.
          uint32_t part = item->size / 2;
          std::string first(part, '\0');
          item->reader->Read(first.data(), part);
          item->size -= part;
          size_t start = pushed - reader.Total() - part;
          value.assign(reinterpret_cast<const char*>(stream.data()) + start, value.size());
          FUZZ_CHECK(value.compare(0, part, first) == 0);
        } else {
          size_t start = pushed - reader.Total();
          value.assign(reinterpret_cast<const char*>(stream.data()) + start, value.size());
        }
        out.items.push_back(Item{item->tag, value});
      }
    }
    // Bytes left, or a header waiting for its value, mean an item was cut off.
    if (reader.Total() != 0 || reader.CurrentState() != NioTaggedReader::kExpectHeader)
      out.ending = Ending::Cut;
  } catch (const TaggedReaderException& e) {
    out.ending = Ending::Refused;
    out.refusal = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FuzzedDataProvider input(data, size);
  std::vector<uint8_t> stream =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, input.remaining_bytes()));
  Outcome buffered = ReadBuffered(stream);
  Outcome incremental = ReadIncremental(stream, input);
  FUZZ_CHECK(buffered.items == incremental.items);
  FUZZ_CHECK(buffered.ending == incremental.ending);
  FUZZ_CHECK(buffered.refusal == incremental.refusal);
  return 0;
}
