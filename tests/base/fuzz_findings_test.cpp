// Inputs found by the fuzz targets in fuzz/, kept as literals so that the faults stay fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/counted_string.h"
#include "base/memory_buffer.h"
#include "base/tagged_reader.h"
#include "base/text_convert.h"
#include "diag/exception.h"

namespace {

std::string Bytes(const CountedString& s) {
  return std::string(s.CStr(), s.Length());
}

std::string RoundTrip(const std::string& text) {
  CountedString wire, back;
  EncodeWireText(CountedString(text.data(), static_cast<int32_t>(text.size())), wire);
  DecodeWireText(wire, back);
  return Bytes(back);
}

}  // namespace

// A text that begins with the marker bytes used to travel unmarked, and the reader then took its
// first two bytes for the marker and dropped them.
TEST(FuzzFindingsTest, WireTextBeginningWithTheMarkerSurvives) {
  for (const std::string& text : {std::string("\x07\x0B"
                                              "abc"),
                                  std::string("\x07\x0B"), std::string("\x07\x0B\x07\x0B"),
                                  std::string("\x07\x0B"
                                              "Ключ"),
                                  std::string("\x07\x0B"
                                              "\u263A")}) {
    EXPECT_EQ(RoundTrip(text), text);
    CountedString wire;
    EncodeWireText(CountedString(text.data(), static_cast<int32_t>(text.size())), wire);
    EXPECT_EQ(Bytes(wire), std::string("\x07\x0B", 2) + text);
  }
  // Texts with the marker elsewhere still travel as Windows-1251.
  CountedString wire;
  EncodeWireText(CountedString("a\x07\x0B"), wire);
  EXPECT_EQ(Bytes(wire), "a\x07\x0B");
}

// A nine-byte stream whose long header claims 0x7FFFFFFF value bytes: the reads fail at the end of
// the stream without first making room for 2 GiB.
TEST(FuzzFindingsTest, ShortStreamClaimingAHugeValueFailsWithoutAllocatingIt) {
  const std::string stream(
      "\xFF\x05\xFF\xFF\xFF\x7F"
      "abc",
      9);
  for (int kind = 0; kind < 2; ++kind) {
    TaggedBufferReader buffered(stream.data(), stream.size());
    MemoryTaggedReader memory(stream.data(), static_cast<uint32_t>(stream.size()));
    TaggedReader& reader = kind == 0 ? static_cast<TaggedReader&>(buffered) : memory;
    EXPECT_EQ(reader.NextTag(), 5u);
    EXPECT_EQ(reader.Size(), 0x7FFFFFFF);
    CountedString raw;
    EXPECT_THROW(reader.ReadRaw(raw), TaggedReaderException);
    EXPECT_LT(raw.Length(), 1 << 20);
  }
  TaggedBufferReader reader(stream.data(), stream.size());
  MemoryBuffer buffer;
  EXPECT_THROW(reader.ReadBuffer(buffer), TaggedReaderException);
  EXPECT_LT(buffer.Capacity(), 1u << 20);
}

// Values beyond the first step are assembled across steps in order, for both value reads.
TEST(FuzzFindingsTest, LargeValuesReadInStepsArrivePiecewiseIntact) {
  std::string value(300000, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 251);
  std::string stream("\xFF\x03", 2);
  for (int i = 0; i < 4; ++i) stream += static_cast<char>((value.size() >> (8 * i)) & 0xFF);
  stream += value;
  stream += std::string("\x04\x01z", 3);

  // A reader that exposes nothing and hands out at most 1000 bytes per Read, like a slow source.
  class Trickle : public TaggedReader {
   public:
    explicit Trickle(const std::string& stream) : bytes(stream) {}

   protected:
    uint64_t Read(void* destination, uint64_t n) override {
      uint64_t count = std::min<uint64_t>({n, 1000, bytes.size() - position});
      bytes.copy(static_cast<char*>(destination), count, position);
      position += count;
      return count;
    }
    void Fill() override {}

   private:
    const std::string& bytes;
    size_t position = 0;
  };

  Trickle a(stream);
  CountedString raw;
  a.ReadRaw(raw);
  EXPECT_EQ(Bytes(raw), value);
  EXPECT_EQ(a.NextTag(), 4u);

  Trickle b(stream);
  MemoryBuffer buffer;
  b.ReadBuffer(buffer);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), value);
  EXPECT_EQ(b.NextTag(), 4u);
}
