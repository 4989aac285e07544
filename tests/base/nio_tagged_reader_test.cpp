/*
 * Tests a tagged reader that is fed blocks as they arrive and must never wait: NextTag returns
 * null until a whole item is buffered. Encode builds a byte stream and remembers where each item
 * ends, the tests cut it into blocks and hand them over with PushBlock, and Drain takes whatever
 * is complete. Pushed blocks belong to the reader, and CountedBuffer counts their destruction so
 * that leaks and double frees show. The last two tests use the underlying NioQueueReader directly.
 */
#include "base/nio_tagged_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "diag/exception.h"

namespace {

// A received block that counts its destruction.
class CountedBuffer : public Buffer {
 public:
  // The base class is initialized before the members, so the size is read while content still
  // holds its bytes and is moved away only afterwards.
  CountedBuffer(std::string content, int* counter)
      : Buffer(0, static_cast<uint32_t>(content.size())),
        bytes(std::move(content)),
        destroyed(counter) {}
  ~CountedBuffer() override { ++*destroyed; }
  void Rewind() override { position = 0; }
  char* Data() override { return bytes.data(); }

 private:
  std::string bytes;
  int* destroyed;
};

struct Item {
  uint8_t tag;
  std::string value;
  bool operator==(const Item& other) const = default;
};

// Prints the size in place of the bytes to keep failure messages short. The tag is cast because a
// uint8_t would print as a character.
std::ostream& operator<<(std::ostream& out, const Item& item) {
  return out << "{" << int(item.tag) << ", " << item.value.size() << " bytes}";
}

// An encoded stream and the offset at which each of its items ends.
struct Stream {
  std::string bytes;
  std::vector<Item> items;
  std::vector<size_t> ends;
};

Stream Encode(const std::vector<Item>& items) {
  Stream s;
  MemoryBuffer buffer;
  for (const Item& item : items) {
    {
      // One writer per item in a scope of its own, so the end offset is taken after the writer is
      // destroyed and includes whatever it has written by then.
      TaggedBufferWriter writer(buffer);
      writer.WriteBytes(item.tag, item.value.data(), item.value.size());
    }
    s.ends.push_back(buffer.Size());
  }
  s.bytes.assign(buffer.Data(), buffer.Size());
  s.items = items;
  return s;
}

// Neighbouring bytes differ by 31 and the seed shifts the whole run, so lost, shifted or mixed-up
// bytes make the comparison fail.
std::string Pattern(size_t size, int seed) {
  std::string value(size, '\0');
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>(i * 31 + seed);
  return value;
}

// Items of every header shape: empty, short, the 240/241 boundary, long, and long with a size
// whose bytes differ so a misassembled size shows.
std::vector<Item> MixedItems() {
  return {{1, ""},
          {2, "abc"},
          {3, Pattern(240, 1)},
          {4, Pattern(241, 2)},
          {5, ""},
          {6, Pattern(300, 3)},
          {7, "x"},
          {8, Pattern(0x0102, 4)},
          {9, Pattern(5, 5)}};
}

// Takes every complete item; values are read through ReadValue and the tag's reader by turns.
std::vector<Item> Drain(NioTaggedReader& reader) {
  std::vector<Item> items;
  while (NioTag* tag = reader.NextTag()) {
    Item item{tag->tag, std::string(tag->size, '\0')};
    if (items.size() % 2 == 0) {
      tag->ReadValue(item.value.data(), tag->size);
    } else if (tag->size != 0) {
      uint32_t half = tag->size / 2;  // the reader's own Read, size kept up by hand
      tag->reader->Read(item.value.data(), half);
      // The tag's size tells how much of the value is unread, and NextTag discards that much. Read
      // does not lower it, so leaving it alone would cost bytes of the next item. For "abc" the
      // halves are 1 and 2 bytes.
      tag->size -= half;
      tag->reader->Read(item.value.data() + half, tag->size);
      tag->size = 0;
    }
    EXPECT_EQ(tag->size, 0u);
    items.push_back(std::move(item));
  }
  return items;
}

// The reader takes ownership of the block; the caller keeps only the counter.
void PushBlock(NioQueueTaggedReader& reader, const std::string& bytes, int* destroyed) {
  reader.Push(new CountedBuffer(bytes, destroyed));
}

template <typename F>
void ExpectReaderError(F&& f, const std::string& text) {
  try {
    f();
    // Without this an action that raises nothing would pass unnoticed.
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const TaggedReaderException& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace

// Splits the stream at each offset, both ends included. The first two items end at 2 and 7, so a
// cut at 6 must give one item before the second push and the other eight after it.
TEST(NioTaggedReaderTest, EveryPrefixYieldsOnlyTheCompleteItems) {
  Stream s = Encode(MixedItems());
  for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    int destroyed = 0;
    size_t pushed = 0;
    {
      NioQueueTaggedReader reader;
      size_t complete = 0;
      while (complete < s.ends.size() && s.ends[complete] <= cut) ++complete;
      // The comma keeps the push and the count together under the if. No block is pushed for an
      // empty side, so the two extreme cuts use a single block.
      if (cut != 0) PushBlock(reader, s.bytes.substr(0, cut), &destroyed), ++pushed;
      std::vector<Item> first = Drain(reader);
      ASSERT_EQ(first, std::vector<Item>(s.items.begin(), s.items.begin() + complete));
      EXPECT_EQ(reader.NextTag(), nullptr);  // still "not yet"

      if (cut != s.bytes.size()) PushBlock(reader, s.bytes.substr(cut), &destroyed), ++pushed;
      std::vector<Item> rest = Drain(reader);
      ASSERT_EQ(rest, std::vector<Item>(s.items.begin() + complete, s.items.end()));
      EXPECT_EQ(reader.Total(), 0u);
      EXPECT_EQ(reader.CurrentState(), NioTaggedReader::kExpectHeader);
    }
    // Checked after the reader's scope closes, since it may still hold its current block until
    // then.
    EXPECT_EQ(destroyed, static_cast<int>(pushed));  // nothing leaked, nothing freed twice
  }
}

TEST(NioTaggedReaderTest, EveryBlockWidthYieldsTheSameItems) {
  Stream s = Encode(MixedItems());
  // The values alone add up to 1048 bytes, so even the widest blocks split the stream.
  for (size_t width : {1, 2, 3, 4, 5, 6, 7, 11, 64, 241, 1000}) {
    SCOPED_TRACE("width " + std::to_string(width));
    int destroyed = 0;
    size_t blocks = 0;
    std::vector<Item> items;
    {
      NioQueueTaggedReader reader;
      for (size_t at = 0; at < s.bytes.size(); at += width, ++blocks) {
        PushBlock(reader, s.bytes.substr(at, width), &destroyed);
        // Draining after each push makes the reader stop and resume in the middle of headers and
        // values, not just run over a full queue.
        std::vector<Item> got = Drain(reader);
        items.insert(items.end(), got.begin(), got.end());
      }
      EXPECT_EQ(items, s.items);
    }
    EXPECT_EQ(destroyed, static_cast<int>(blocks));
  }
}

TEST(NioTaggedReaderTest, LongHeaderSplitAtEveryByte) {
  // 0xFF | tag | four size bytes | value: every way of cutting the header into three blocks.
  Stream s = Encode({{4, Pattern(0x0203, 7)}, {2, "ok"}});
  // The header is six bytes long, so a and b run through all 15 ways to place two cuts with the
  // second at or before its end.
  for (size_t a = 1; a < 6; ++a) {
    for (size_t b = a + 1; b <= 6; ++b) {
      SCOPED_TRACE("cuts " + std::to_string(a) + "," + std::to_string(b));
      int destroyed = 0;
      NioQueueTaggedReader reader;
      PushBlock(reader, s.bytes.substr(0, a), &destroyed);
      EXPECT_EQ(reader.NextTag(), nullptr);
      PushBlock(reader, s.bytes.substr(a, b - a), &destroyed);
      EXPECT_EQ(reader.NextTag(), nullptr);
      // At b == 6 the two blocks hold the whole header and nothing of the value. NextTag still
      // returns null, but the parsed header can already be looked at.
      if (b == 6) {
        EXPECT_EQ(reader.CurrentState(), NioTaggedReader::kExpectValue);
        EXPECT_EQ(reader.Item().size, 0x0203u);  // declared size known before the value is here
      }
      PushBlock(reader, s.bytes.substr(b), &destroyed);
      EXPECT_EQ(Drain(reader), s.items);
    }
  }
}

TEST(NioTaggedReaderTest, OneByteBlocksAreDestroyedOnceReadPast) {
  int destroyed = 0;
  // The literal is split because "a", "b" and "c" are hex digits and would otherwise be read as
  // part of the escape before them.
  const std::string item(
      "\x05\x03"
      "abc",
      5);
  {
    NioQueueTaggedReader reader;
    for (size_t i = 0; i < 4; ++i) {
      PushBlock(reader, item.substr(i, 1), &destroyed);
      EXPECT_EQ(reader.NextTag(), nullptr) << "after block " << i;
    }
    PushBlock(reader, item.substr(4, 1), &destroyed);
    NioTag* tag = reader.NextTag();
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->tag, 5);
    CountedString text;
    tag->ReadString(text);
    EXPECT_STREQ(text.CStr(), "abc");
    EXPECT_EQ(tag->size, 0u);
    EXPECT_EQ(destroyed, 4);  // the last block stays current until a read needs more

    PushBlock(reader, std::string("\x06\x00", 2), &destroyed);
    tag = reader.NextTag();
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->tag, 6);
    // Looking for the next header needs bytes beyond the fifth block, and that is when it is
    // released.
    EXPECT_EQ(destroyed, 5);
    PushBlock(reader, "\x07", &destroyed);
    EXPECT_EQ(reader.NextTag(), nullptr);
  }
  // Five single-byte blocks, the two-byte one and the unfinished header make 7.
  EXPECT_EQ(destroyed, 7);  // the rest go with the reader
}

TEST(NioTaggedReaderTest, UnreadValueIsDiscardedByTheNextCall) {
  int destroyed = 0;
  Stream s = Encode({{3, Pattern(100, 9)}, {4, "next"}});
  NioQueueTaggedReader reader;
  PushBlock(reader, s.bytes, &destroyed);
  NioTag* tag = reader.NextTag();
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->size, 100u);
  // The reader must step over the 100 unread bytes itself; taking them for a header would lose the
  // second item.
  tag = reader.NextTag();  // the consumer read nothing of the 100 bytes
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->tag, 4);
  char value[4];
  tag->ReadValue(value, 4);
  EXPECT_EQ(std::string(value, 4), "next");
  EXPECT_EQ(tag->size, 0u);
  EXPECT_EQ(reader.Total(), 0u);
  EXPECT_EQ(reader.NextTag(), nullptr);  // discards nothing, finds nothing
  EXPECT_EQ(reader.NextTag(), nullptr);
}

TEST(NioTaggedReaderTest, EmptyItemIsReturnedWithItsHeader) {
  int destroyed = 0;
  NioQueueTaggedReader reader;
  PushBlock(reader, "\x67", &destroyed);
  EXPECT_EQ(reader.NextTag(), nullptr);
  // The length is needed because a string built from "\x00" alone would be empty and the block
  // would bring no size byte.
  PushBlock(reader, std::string("\x00", 1), &destroyed);
  NioTag* tag = reader.NextTag();
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->tag, 0x67);
  EXPECT_EQ(tag->size, 0u);
  EXPECT_EQ(tag->reader, &reader);
  // Starts with text in it, so that an empty value has to clear the string and not just leave it
  // untouched.
  CountedString text("stale");
  tag->ReadString(text);
  EXPECT_STREQ(text.CStr(), "");
}

TEST(NioTaggedReaderTest, WrongSizeAndWireText) {
  int destroyed = 0;
  MemoryBuffer buffer;
  {
    TaggedBufferWriter writer(buffer);
    writer.WriteString(5, "abc");
    // The last character does not exist in Windows-1251, so this text cannot travel in that
    // encoding and has to come back whole all the same.
    writer.WriteString(6, "Привет \u65E5");
  }
  NioQueueTaggedReader reader;
  PushBlock(reader, std::string(buffer.Data(), buffer.Size()), &destroyed);
  NioTag* tag = reader.NextTag();
  ASSERT_NE(tag, nullptr);
  char four[4];
  ExpectReaderError([&] { tag->ReadValue(four, 4); }, "Invalid tag size(5) [need:4, but:3]");
  // The size is compared before any byte is taken, so all three bytes remain for NextTag to
  // discard and the next item is found intact.
  EXPECT_EQ(tag->size, 3u);  // nothing consumed by the refused read
  tag = reader.NextTag();
  ASSERT_NE(tag, nullptr);
  CountedString text;
  tag->ReadString(text);
  EXPECT_STREQ(text.CStr(), "Привет \u65E5");
}

// 0x7FFFFFFF is the largest size accepted and 0x80000000 (2147483648) the first refused. The
// refusal comes as soon as the header is complete, with no value byte received, wherever the
// header was cut.
TEST(NioTaggedReaderTest, RefusesDeclaredSizesAboveTheSignedLimit) {
  struct Row {
    std::string header;
    std::string text;  // empty: accepted and awaited
  } rows[] = {
      {std::string("\xFF\x04\x00\x00\x00\x80", 6), "Tag size too long: 2147483648"},
      {std::string("\xFF\x04\xFF\xFF\xFF\xFF", 6), "Tag size too long: 4294967295"},
      {std::string("\xFF\x04\xFF\xFF\xFF\x7F", 6), ""},
  };
  for (const Row& row : rows) {
    for (size_t cut = 1; cut < row.header.size(); ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      int destroyed = 0;
      NioQueueTaggedReader reader;
      PushBlock(reader, row.header.substr(0, cut), &destroyed);
      EXPECT_EQ(reader.NextTag(), nullptr);
      PushBlock(reader, row.header.substr(cut), &destroyed);
      if (row.text.empty()) {
        EXPECT_EQ(reader.NextTag(), nullptr);
        EXPECT_EQ(reader.CurrentState(), NioTaggedReader::kExpectValue);
        EXPECT_EQ(reader.Item().size, 0x7FFFFFFFu);
      } else {
        ExpectReaderError([&] { reader.NextTag(); }, row.text);
      }
    }
  }
}

TEST(NioQueueReaderTest, ReadsAcrossBlocksAndDiscardsWithoutDestination) {
  int destroyed = 0;
  NioQueueReader queue;
  EXPECT_TRUE(queue.Available(0));
  EXPECT_FALSE(queue.Available(1));
  queue.Push(new CountedBuffer("abc", &destroyed));
  queue.Push(new CountedBuffer("", &destroyed));  // an empty block is passed over
  auto* partly = new CountedBuffer("XXdefg", &destroyed);
  partly->position = 2;  // only the unread bytes count
  queue.Push(partly);
  // The count is 3 + 0 + 4, because the two bytes before the third block's position are left out.
  EXPECT_EQ(queue.Total(), 7u);
  EXPECT_TRUE(queue.Available(7));
  EXPECT_FALSE(queue.Available(8));

  char out[8] = {};
  queue.Read(out, 2);
  EXPECT_EQ(std::string(out, 2), "ab");
  // A null destination drops the bytes but moves on just as a copying read does.
  queue.Read(nullptr, 3);  // "c", then "de" across the empty block
  // The first block and the empty one are used up; the third still holds "fg".
  EXPECT_EQ(destroyed, 2);
  queue.Read(out, 2);
  EXPECT_EQ(std::string(out, 2), "fg");
  EXPECT_EQ(queue.Total(), 0u);
  // More than Available confirmed is refused, not read from nothing.
  EXPECT_THROW(queue.Read(out, 1), TaggedReaderException);
}

TEST(NioQueueReaderTest, RefusesMoreThan4GiBBuffered) {
  // Blocks whose bytes are never read: only their counts matter here.
  int destroyed = 0;
  NioQueueReader queue;
  auto* first = new CountedBuffer("", &destroyed);
  // Only the count is raised and no bytes stand behind it, so nothing may be read from these
  // blocks.
  first->end = 0xF0000000u;
  queue.Push(first);
  auto* second = new CountedBuffer("", &destroyed);
  // The two counts add up to 0x100000000, one more than 32 bits can hold; an unchecked sum would
  // wrap to 0.
  second->end = 0x10000000u;
  EXPECT_THROW(queue.Push(second), TaggedReaderException);
  EXPECT_EQ(destroyed, 1);  // the refused block is not leaked
  // The refused push leaves the total, and the block already queued, as they were.
  EXPECT_EQ(queue.Total(), 0xF0000000u);
}
