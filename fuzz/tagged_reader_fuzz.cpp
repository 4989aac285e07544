// The two buffered tag stream readers over arbitrary bytes, driven by the same script of
// operations (NextTag, the value reads, Skip, ReadExact) taken from the input: neither may fault,
// and both must give the same tags, values and exception texts, operation by operation.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/counted_string.h"
#include "base/memory_buffer.h"
#include "base/tagged_reader.h"
#include "fuzz_check.h"

namespace {

struct Operation {
  uint8_t kind;
  uint64_t n;
};

void Append(std::string& trace, const void* bytes, uint64_t n) {
  trace.append(static_cast<const char*>(bytes), n);
  trace += '|';
}

void AppendNumber(std::string& trace, uint64_t n) {
  trace += std::to_string(n);
  trace += '|';
}

// Runs the script on the reader and records every result; stops at the first exception, after
// which a reader is not used any more.
std::string Run(TaggedReader& reader, const std::vector<Operation>& script, size_t streamSize) {
  std::string trace;
  try {
    for (const Operation& op : script) {
      trace += static_cast<char>('a' + op.kind);
      switch (op.kind) {
        case 0:
          AppendNumber(trace, reader.NextTag());
          AppendNumber(trace, static_cast<uint32_t>(reader.Size()));
          break;
        case 1: {
          CountedString raw("old");
          reader.ReadRaw(raw);
          Append(trace, raw.CStr(), raw.Length());
          break;
        }
        case 2: {
          CountedString text;
          reader.ReadString(text);
          Append(trace, text.CStr(), text.Length());
          break;
        }
        case 3: {
          uint8_t bytes[32];
          reader.ReadValue(bytes, static_cast<uint32_t>(op.n));
          Append(trace, bytes, op.n);
          break;
        }
        case 4:
          AppendNumber(trace, reader.ReadUInt32());
          break;
        case 5:
          AppendNumber(trace, reader.ReadUInt64());
          break;
        case 6:
          reader.Skip(op.n);
          break;
        case 7: {
          uint8_t bytes[64];
          reader.ReadExact(bytes, op.n);
          Append(trace, bytes, op.n);
          break;
        }
        case 8: {
          MemoryBuffer buffer;
          reader.ReadBuffer(buffer);
          Append(trace, buffer.Data(), buffer.Size());
          break;
        }
      }
    }
    // Then read the rest item by item up to its end.
    for (size_t i = 0; i <= streamSize / 2 + 1; ++i) {
      uint32_t tag = reader.NextTag();
      CountedString raw;
      reader.ReadRaw(raw);
      AppendNumber(trace, tag);
      Append(trace, raw.CStr(), raw.Length());
    }
    // At the end of the stream NextTag keeps returning 0.
    FUZZ_CHECK(reader.NextTag() == 0);
  } catch (const std::exception& e) {
    trace += "!";
    trace += e.what();
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  FuzzedDataProvider input(data, size);
  std::vector<uint8_t> stream =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, input.remaining_bytes()));
  std::vector<Operation> script;
  while (input.remaining_bytes() > 0 && script.size() < 64) {
    Operation op{input.ConsumeIntegralInRange<uint8_t>(0, 8), 0};
    if (op.kind == 3) op.n = input.ConsumeIntegralInRange<uint64_t>(0, 32);
    if (op.kind == 6)
      op.n = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                 : input.ConsumeIntegralInRange<uint64_t>(0, 3000);
    if (op.kind == 7) op.n = input.ConsumeIntegralInRange<uint64_t>(0, 64);
    script.push_back(op);
  }

  TaggedBufferReader buffered(stream.data(), stream.size());
  MemoryTaggedReader memory(stream.data(), static_cast<uint32_t>(stream.size()));
  std::string a = Run(buffered, script, stream.size());
  std::string b = Run(memory, script, stream.size());
  FUZZ_CHECK(a == b);
  return 0;
}
