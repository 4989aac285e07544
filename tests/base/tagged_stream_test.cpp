/*
 * Runs a tagged binary stream through its writers and readers and compares exact bytes, values and
 * error texts. An item is a header with tag and size, followed by the value. Written builds the
 * bytes and requires two writers to agree on them; ReadersOf then lets a test repeat the same
 * reads over different sources. Reading only moves forward, so the reads in a test follow the
 * order of the writes. NextTag takes a header and skips a value left unread, and a typed read
 * takes the next header itself when none is pending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_buffer.h"
#include "base/tagged_reader.h"
#include "base/tagged_writer.h"
#include "diag/exception.h"

namespace {

// The length is passed on because values may hold zero bytes, which would otherwise end the text
// early.
std::string Str(const CountedString& s) {
  return std::string(s.CStr(), s.Length());
}

// Everything one writer produced, as a string of bytes.
std::string Written(const std::function<void(TaggedWriter&)>& write) {
  // The callback runs twice, once for each writer, so it must produce the same items on both runs.
  MemoryTaggedWriter writer;
  write(writer);
  std::string viaMemory(writer.Data() == nullptr ? "" : std::string(writer.Data(), writer.Size()));
  MemoryBuffer buffer;
  {
    // The writer's scope ends before the buffer is compared, so anything it does on destruction is
    // part of the result.
    TaggedBufferWriter bufferWriter(buffer);
    write(bufferWriter);
  }
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), viaMemory) << "the two writers differ";
  return viaMemory;
}

// A source that exposes at most chunk bytes per Fill and hands out at most chunk bytes per Read,
// so headers, values and skips cross the window's edge everywhere.
class ChunkedReader : public TaggedReader {
 public:
  // The reader keeps its own copy of the stream, because the window set by Fill points into it. A
  // chunk must be at least 1, or neither method would ever advance.
  ChunkedReader(std::string stream, size_t chunkSize)
      : bytes(std::move(stream)), chunk(chunkSize) {}

 protected:
  // May return less than was asked: with chunk 3, a request for 8 bytes yields 3 and the base
  // class has to ask again. At the end of the stream the count is 0, which is the sign that no
  // more will come.
  uint64_t Read(void* destination, uint64_t n) override {
    size_t count = std::min({static_cast<size_t>(n), chunk, bytes.size() - offset});
    std::memcpy(destination, bytes.data() + offset, count);
    offset += count;
    return count;
  }
  // Exposes the next piece without copying it. Offset moves past the whole piece at once, so Read
  // continues behind the window and not at the byte last consumed from it. At the end available
  // becomes 0.
  void Fill() override {
    size_t count = std::min(chunk, bytes.size() - offset);
    window = bytes.data() + offset;
    available = count;
    offset += count;
  }

 private:
  std::string bytes;
  size_t chunk;
  size_t offset = 0;
};

// Every reader over the same bytes: the two real ones and chunked ones of several widths.
std::vector<std::pair<std::string, std::unique_ptr<TaggedReader>>> ReadersOf(
    const std::string& bytes) {
  std::vector<std::pair<std::string, std::unique_ptr<TaggedReader>>> readers;
  readers.emplace_back("buffer", std::make_unique<TaggedBufferReader>(bytes.data(), bytes.size()));
  readers.emplace_back("memory", std::make_unique<MemoryTaggedReader>(
                                     bytes.data(), static_cast<uint32_t>(bytes.size())));
  // Width 1 splits every header, 2 matches a short header, and 3 and 5 cut the 6-byte long header
  // at different places. Width 1000 holds small streams whole but still splits the larger values.
  for (size_t chunk : {1, 2, 3, 5, 7, 1000}) {
    readers.emplace_back("chunk " + std::to_string(chunk),
                         std::make_unique<ChunkedReader>(bytes, chunk));
  }
  return readers;
}

// Compares the whole message, not a part of it. An exception of another type isn't caught here and
// fails the test by leaving it.
template <typename F>
void ExpectReaderError(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const TaggedReaderException& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace

TEST(TaggedWriterTest, HeaderFormAndByteLayout) {
  // Sizes up to 240 fit the two-byte header of tag and size. From 241 on the header is 0xFF, the
  // tag and the size in four bytes, lowest first: 300 is 0x012C, hence 2C 01 00 00. Expected texts
  // with zero bytes need an explicit length, as a zero would end the literal.
  struct Row {
    uint8_t tag;
    uint32_t size;
    std::string header;
  } rows[] = {
      {4, 0, std::string("\x04\x00", 2)},
      {4, 240, "\x04\xF0"},
      {4, 241, std::string("\xFF\x04\xF1\x00\x00\x00", 6)},
      {4, 255, std::string("\xFF\x04\xFF\x00\x00\x00", 6)},
      {4, 300, std::string("\xFF\x04\x2C\x01\x00\x00", 6)},
      {9, 70000, std::string("\xFF\x09\x70\x11\x01\x00", 6)},
  };
  for (const Row& row : rows) {
    std::string value(row.size, 'v');
    std::string bytes =
        Written([&](TaggedWriter& w) { w.WriteBytes(row.tag, value.data(), value.size()); });
    EXPECT_EQ(bytes, row.header + value) << "size " << row.size;
  }
}

TEST(TaggedWriterTest, ValueKindLayouts) {
  // Integers are stored lowest byte first, so -2 becomes FE FF FF FF. The size counts encoded
  // bytes and not characters: the text of "a" and one three-byte character has size 6, made of 2
  // marker bytes, 1 and 3.
  struct Row {
    std::function<void(TaggedWriter&)> write;
    std::string bytes;
  } rows[] = {
      {[](TaggedWriter& w) { w.WriteInt32(2, 10); }, std::string("\x02\x04\x0A\x00\x00\x00", 6)},
      {[](TaggedWriter& w) { w.WriteInt32(2, -2); }, "\x02\x04\xFE\xFF\xFF\xFF"},
      {[](TaggedWriter& w) { w.WriteUInt64(3, 0x0102030405060708ull); },
       "\x03\x08\x08\x07\x06\x05\x04\x03\x02\x01"},
      {[](TaggedWriter& w) { w.WriteString(1, "abc"); },
       "\x01\x03"
       "abc"},
      {[](TaggedWriter& w) { w.WriteString(1, ""); }, std::string("\x01\x00", 2)},
      {[](TaggedWriter& w) { w.WriteBytes(103, nullptr, 0); }, std::string("\x67\x00", 2)},
      // Cyrillic survives Windows-1251: one byte per character, no marker.
      {[](TaggedWriter& w) { w.WriteString(5, "Да"); }, "\x05\x02\xC4\xE0"},
      // A character outside Windows-1251: the marker and the UTF-8 bytes.
      {[](TaggedWriter& w) { w.WriteString(5, "a\u65E5"); },
       "\x05\x06\x07\x0B"
       "a\xE6\x97\xA5"},
      // The ANSI writer converts without marker, '?' for what has no form.
      {[](TaggedWriter& w) { w.WriteAnsiString(5, "Да\u65E5"); }, "\x05\x03\xC4\xE0?"},
  };
  for (const Row& row : rows) EXPECT_EQ(Written(row.write), row.bytes);
}

TEST(TaggedWriterTest, RefusesValuesAboveTheSignedLimit) {
  MemoryTaggedWriter writer;
  static const char byte = 0;
  try {
    // The size is 2147483648, one more than a signed 32-bit number can hold. Only one byte exists
    // behind the pointer, so copying first would read far outside it.
    writer.WriteBytes(4, &byte, 0x80000000ull);  // refused before the data is touched
    ADD_FAILURE() << "no exception";
  } catch (const TaggedWriterException& e) {
    EXPECT_STREQ(e.what(), "Tag size too long");
  }
  // The size is checked before the header goes out; otherwise a refused value would leave a header
  // without its data in the stream.
  EXPECT_EQ(writer.Size(), 0u);
}

TEST(TaggedWriterTest, BufferWriterGrowsEmptyBufferTo256AndAppends) {
  MemoryBuffer buffer;
  {
    TaggedBufferWriter writer(buffer);
    writer.WriteInt32(2, 10);
    EXPECT_EQ(buffer.Capacity(), 256u);
  }
  {
    TaggedBufferWriter writer(buffer);  // a second writer appends behind the first's bytes
    writer.WriteString(1, "abc");
  }
  // The 11 bytes are 6 for the integer item and 5 for the string item. A second writer that
  // started at the front would have overwritten the first item.
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()),
            std::string("\x02\x04\x0A\x00\x00\x00\x01\x03"
                        "abc",
                        11));
}

TEST(TaggedWriterTest, MemoryWriterGrowth) {
  MemoryTaggedWriter writer;
  EXPECT_EQ(writer.Size(), 0u);
  writer.WriteInt32(2, 1);  // header 2 bytes: 2 + 0 + 256; the value then fits
  EXPECT_EQ(writer.Capacity(), 258u);
  // After the 6-byte integer item and a 6-byte long header, 12 of 258 bytes are used. The 246 left
  // can't hold 300, so the block grows; 24 in the sum is twice the 12 used bytes.
  std::string value(300, 'x');
  writer.WriteBytes(4, value.data(), value.size());  // header fits (used 12); value: 300 + 24 + 256
  EXPECT_EQ(writer.Capacity(), 580u);
  EXPECT_EQ(writer.Size(), 312u);
}

namespace {
// Records what reaches the sink and in how many calls.
class RecordingWriter : public TaggedWriter {
 public:
  void Write(const void* data, uint32_t size) override {
    bytes.append(static_cast<const char*>(data), size);
  }
  // Counts the call and leaves the work to the base class. Since bytes is filled only in Write,
  // the pieces have to arrive there, in order, for the test to see them.
  void WriteVector(const Piece* pieces, uint32_t count) override {
    ++vectorCalls;
    TaggedWriter::WriteVector(pieces, count);
  }
  std::string bytes;
  int vectorCalls = 0;
};
}  // namespace

TEST(TaggedWriterTest, StagingCollectsSmallItemsAndKeepsOrder) {
  RecordingWriter writer;
  EXPECT_EQ(writer.vectorCalls, 0);
  writer.WriteInt32(2, 10);
  EXPECT_EQ(writer.vectorCalls, 1);  // without staging every item goes straight through

  // Each integer item takes 6 bytes, so two fit in 16 and a third would make 18. The third
  // therefore leaves together with the 12 staged bytes, which must go first to keep the stream in
  // order.
  writer.SetStaging(16);
  writer.WriteInt32(2, 11);  // 6 bytes staged
  writer.WriteInt32(2, 12);  // 12 bytes staged
  EXPECT_EQ(writer.vectorCalls, 1);
  writer.WriteInt32(2, 13);  // does not fit: staged bytes lead, one call
  EXPECT_EQ(writer.vectorCalls, 2);
  writer.WriteString(1, "ab");  // staged again
  // The last item is still staged and would be missing from bytes without this call. The second
  // Flush must not send it again, which the comparison below would show as a duplicate.
  writer.Flush();
  writer.Flush();  // nothing left to flush
  std::string expected;
  for (int v : {10, 11, 12, 13})
    expected += std::string("\x02\x04", 2) + char(v) + std::string(3, '\0');
  expected +=
      "\x01\x02"
      "ab";
  EXPECT_EQ(writer.bytes, expected);
}

TEST(TaggedWriterTest, MemoryWriterReportsStagedBytesOrFlushesThem) {
  MemoryTaggedWriter writer;
  writer.SetStaging(64);
  writer.WriteString(1, "abc");
  // Size and Data must account for staged bytes as well: 2 for the header and 3 for the text,
  // although no explicit Flush was made.
  ASSERT_EQ(writer.Size(), 5u);  // only staged so far
  EXPECT_EQ(std::string(writer.Data(), writer.Size()),
            "\x01\x03"
            "abc");
  // With its 2-byte header this item needs 102 bytes, more than the 64 of staging. The 5 bytes
  // staged earlier must still come before it.
  std::string big(100, 'b');
  writer.WriteBytes(7, big.data(), big.size());  // goes past the staging into the block
  std::string expected = std::string(
                             "\x01\x03"
                             "abc") +
                         "\x07\x64" + big;
  EXPECT_EQ(std::string(writer.Data(), writer.Size()), expected);
}

TEST(TaggedReaderTest, RoundTripOfEveryValueKindOverEveryReader) {
  std::string raw240(240, 'r'), raw241(241, 's'), raw5000(5000, 't');
  // Multiplying by 7 runs through all 256 byte values before repeating, so zero bytes occur and a
  // shift of a few bytes at a window's edge changes the result.
  for (size_t i = 0; i < raw5000.size(); ++i) raw5000[i] = static_cast<char>(i * 7);
  // A nested stream is just the bytes of an ordinary value; the outer format has no special mark
  // for it.
  std::string nested = Written([](TaggedWriter& w) {
    w.WriteInt32(1, 42);
    w.WriteString(2, "внутри");
  });
  std::string stream = Written([&](TaggedWriter& w) {
    w.WriteInt32(2, -123456);
    w.WriteInt64(3, -5000000000ll);
    w.WriteUInt32(4, 0xFFFFFFFFu);
    w.WriteString(5, "Привет, мир");
    w.WriteString(6, "emoji \U0001F600 and \u65E5");
    w.WriteString(7, "");
    w.WriteBytes(8, raw240.data(), raw240.size());
    w.WriteBytes(9, raw241.data(), raw241.size());
    w.WriteBytes(10, raw5000.data(), raw5000.size());
    w.WriteBytes(11, nested.data(), nested.size());
    w.WriteBytes(12, nullptr, 0);
  });
  for (auto& [name, reader] : ReadersOf(stream)) {
    SCOPED_TRACE(name);
    TaggedReader& r = *reader;
    // This leaves a header pending, and ReadInt32 must use that one instead of taking another.
    EXPECT_EQ(r.NextTag(), 2u);
    EXPECT_EQ(r.ReadInt32(), -123456);
    EXPECT_EQ(r.ReadInt64(), -5000000000ll);  // takes its header itself
    EXPECT_EQ(r.Tag(), 3u);
    EXPECT_EQ(r.ReadUInt32(), 0xFFFFFFFFu);
    CountedString text;
    r.ReadString(text);
    EXPECT_EQ(Str(text), "Привет, мир");
    r.ReadString(text);
    EXPECT_EQ(Str(text), "emoji \U0001F600 and \u65E5");
    // The same string object serves several reads, so an empty value has to replace the previous
    // text rather than leave it standing.
    r.ReadString(text);
    EXPECT_EQ(r.Tag(), 7u);
    EXPECT_EQ(Str(text), "");
    CountedString raw;
    r.ReadRaw(raw);
    EXPECT_EQ(Str(raw), raw240);
    r.ReadRaw(raw);
    EXPECT_EQ(Str(raw), raw241);
    MemoryBuffer buffer;
    r.ReadBuffer(buffer);
    EXPECT_EQ(r.Tag(), 10u);
    EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), raw5000);
    r.ReadRaw(raw);
    // The inner reader works on the bytes in raw, so raw isn't reused until the inner stream has
    // been read to its end.
    TaggedBufferReader inner(raw);
    EXPECT_EQ(inner.ReadInt32(), 42);
    inner.ReadString(text);
    EXPECT_EQ(Str(text), "внутри");
    EXPECT_EQ(inner.NextTag(), 0u);
    // The outer reader continues at its own next item, unaffected by the inner one. Tag 0 reports
    // the end of the stream.
    EXPECT_EQ(r.NextTag(), 12u);
    EXPECT_EQ(r.Size(), 0);
    EXPECT_EQ(r.NextTag(), 0u);
    EXPECT_EQ(r.NextTag(), 0u);  // stays at the end
  }
}

TEST(TaggedReaderTest, ShortHeadersWithSizesAbove240AreRead) {
  // The first byte alone selects the header form. At size 255 the size byte and the whole value
  // are 0xFF, so a reader that looked for the long form's mark anywhere else would go astray. Item
  // 10 shows that exactly the declared bytes were consumed.
  for (int size = 241; size <= 255; ++size) {
    std::string value(size, static_cast<char>(size));
    // Another producer's short header: tag 9, size byte 241-255; then an empty item 10.
    std::string stream =
        std::string(1, '\x09') + static_cast<char>(size) + value + std::string("\x0A\x00", 2);
    for (auto& [name, reader] : ReadersOf(stream)) {
      SCOPED_TRACE(name + " size " + std::to_string(size));
      EXPECT_EQ(reader->NextTag(), 9u);
      EXPECT_EQ(reader->Size(), size);
      CountedString raw;
      reader->ReadRaw(raw);
      EXPECT_EQ(Str(raw), value);
      EXPECT_EQ(reader->NextTag(), 10u);
      EXPECT_EQ(reader->NextTag(), 0u);
    }
  }
}

TEST(TaggedReaderTest, WireTextWithAndWithoutMarker) {
  struct Row {
    std::string value, text;
  } rows[] = {
      {"\xC4\xE0", "Да"},  // Windows-1251
      {"\x07\x0B"
       "\xE6\x97\xA5",
       "\u65E5"},                        // marker, then UTF-8
      {std::string("\x07\x0B", 2), ""},  // the marker alone is the empty text
      {"\x07", "\a"},                    // one byte: no marker
      {"\x07\x0C", "\a\f"},              // not the marker
      {"", ""},
  };
  // The value is written with WriteBytes, not WriteString, so that the reader meets exactly these
  // bytes with no encoding step before it.
  for (const Row& row : rows) {
    std::string stream =
        Written([&](TaggedWriter& w) { w.WriteBytes(1, row.value.data(), row.value.size()); });
    TaggedBufferReader reader(stream.data(), stream.size());
    CountedString text;
    reader.ReadString(text);
    EXPECT_EQ(Str(text), row.text);
  }
}

TEST(TaggedReaderTest, TruncatedStreams) {
  const std::string eof = "Tag stream unexpected eof";
  struct Row {
    std::string bytes;
    uint32_t tag;       // what NextTag gives (0: it raises)
    bool valueMissing;  // the following ReadValue of the declared size raises
  } rows[] = {
      {"\xFF", 0, false},
      {"\xFF\x04", 0, false},
      {std::string("\xFF\x04\x2C\x01\x00", 5), 0, false},
      {"\x05", 0, false},
      {"\x05\x03", 5, true},
      {"\x05\x03"
       "ab",
       5, true},
      {std::string("\xFF\x04\x2C\x01\x00\x00", 6) + "abc", 4, true},
  };
  for (const Row& row : rows) {
    for (auto& [name, reader] : ReadersOf(row.bytes)) {
      SCOPED_TRACE(name + " on " + std::to_string(row.bytes.size()) + " bytes");
      if (row.tag == 0) {
        ExpectReaderError([&] { reader->NextTag(); }, eof);
        // Without a complete header there is no declared size to continue with.
        continue;
      }
      EXPECT_EQ(reader->NextTag(), row.tag);
      // A complete header is accepted even if its value is cut off; the error comes only when the
      // value is fetched. The last row declares 300 bytes and supplies 3.
      std::string value(static_cast<size_t>(reader->Size()), '\0');
      ExpectReaderError([&] { reader->ReadValue(value.data(), value.size()); }, eof);
    }
  }
}

TEST(TaggedReaderTest, EmptySourceIsACleanEnd) {
  // Ending before any byte of a header is a normal end and gives 0, whereas a header cut after its
  // first byte raises.
  for (auto& [name, reader] : ReadersOf("")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reader->NextTag(), 0u);
    EXPECT_EQ(reader->NextTag(), 0u);
  }
}

TEST(TaggedReaderTest, NextTagSkipsUnreadValuesOfAnySize) {
  // Nothing reads item 4, so the second NextTag must drop its value, in many steps for the narrow
  // chunks. Reading 77 afterwards proves that the skip stopped exactly at the next header.
  for (size_t size : {0, 1, 100, 1023, 1024, 1025, 3000, 5000}) {
    std::string value(size, 'q');
    std::string stream = Written([&](TaggedWriter& w) {
      w.WriteBytes(4, value.data(), value.size());
      w.WriteInt32(7, 77);
    });
    for (auto& [name, reader] : ReadersOf(stream)) {
      SCOPED_TRACE(name + " size " + std::to_string(size));
      EXPECT_EQ(reader->NextTag(), 4u);
      EXPECT_EQ(reader->NextTag(), 7u);
      EXPECT_EQ(reader->ReadInt32(), 77);
      EXPECT_EQ(reader->NextTag(), 0u);
    }
  }
}

TEST(TaggedReaderTest, SkipPastTheEndRaisesEof) {
  std::string value(3000, 'q');
  std::string stream = Written([&](TaggedWriter& w) { w.WriteBytes(4, value.data(), 3000); });
  // The header still declares 3000 bytes but 2999 follow. The first NextTag succeeds; the second
  // must raise while skipping, because returning 0 would make a cut stream look complete.
  stream.resize(stream.size() - 1);
  for (auto& [name, reader] : ReadersOf(stream)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reader->NextTag(), 4u);
    ExpectReaderError([&] { reader->NextTag(); }, "Tag stream unexpected eof");
  }
}

TEST(TaggedReaderTest, WrongSizeAndWrongTagTexts) {
  std::string stream = Written([](TaggedWriter& w) { w.WriteInt64(2, 1); });
  TaggedBufferReader reader(stream.data(), stream.size());
  // The item holds 8 bytes and ReadInt32 accepts only 4. The message gives the item's tag in
  // parentheses, then both sizes.
  ExpectReaderError([&] { reader.ReadInt32(); }, "Invalid tag size(2) [need:4, but:8]");
  ExpectReaderError([] { ThrowInvalidTag(7, 9); }, "Invalid tag [need:7, but:9]");
  ExpectReaderError([] { ThrowInvalidTagSize(255, 4, 0x7FFFFFFF); },
                    "Invalid tag size(255) [need:4, but:2147483647]");
}

TEST(TaggedReaderTest, RefusesDeclaredSizesAboveTheSignedLimit) {
  struct Row {
    std::string header;
    std::string text;  // empty: accepted
  } rows[] = {
      {std::string("\xFF\x04\x00\x00\x00\x80", 6), "Tag size too long: 2147483648"},
      {std::string("\xFF\x04\xFF\xFF\xFF\xFF", 6), "Tag size too long: 4294967295"},
      {std::string("\xFF\x04\xFF\xFF\xFF\x7F", 6), ""},
  };
  // The limit is 2147483647, the largest value the signed Size can return. That size is accepted
  // although no value follows, so NextTag checks the limit but not whether the bytes are there.
  for (const Row& row : rows) {
    for (auto& [name, reader] : ReadersOf(row.header)) {
      SCOPED_TRACE(name);
      if (row.text.empty()) {
        EXPECT_EQ(reader->NextTag(), 4u);
        EXPECT_EQ(reader->Size(), 0x7FFFFFFF);
      } else {
        ExpectReaderError([&] { reader->NextTag(); }, row.text);
      }
    }
  }
}

TEST(TaggedReaderTest, MemoryReaderCopiesItsSource) {
  // A value of 4090 bytes with its 6-byte header makes a stream of exactly 4096; the neighbouring
  // sizes go past that.
  for (size_t size : {10, 4090, 4096, 4097, 20000}) {
    std::string value(size, 'm');
    std::string stream = Written([&](TaggedWriter& w) { w.WriteBytes(3, value.data(), size); });
    auto reader =
        std::make_unique<MemoryTaggedReader>(stream.data(), static_cast<uint32_t>(stream.size()));
    std::fill(stream.begin(), stream.end(), '\0');  // the reader must not depend on it
    CountedString raw;
    reader->ReadRaw(raw);
    EXPECT_EQ(reader->Tag(), 3u) << size;
    EXPECT_EQ(Str(raw), value) << size;
    EXPECT_EQ(reader->NextTag(), 0u);
  }
}

TEST(TaggedReaderTest, ReadBufferGivesReferringBufferItsOwnBlock) {
  std::string stream = Written([](TaggedWriter& w) { w.WriteString(1, "fresh"); });
  std::string outside = "untouchable";
  MemoryBuffer buffer;
  // The buffer now points at bytes it doesn't own. ReadBuffer has to give it a block of its own,
  // since writing through the old pointer would change outside.
  buffer.Refer(outside.data(), outside.size());
  TaggedBufferReader reader(stream.data(), stream.size());
  reader.ReadBuffer(buffer);
  EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), "fresh");
  EXPECT_TRUE(buffer.Owns());
  EXPECT_EQ(outside, "untouchable");
}
