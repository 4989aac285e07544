// What received bytes cost: the memory held for a connection's reads must stay close to the bytes
// received however the peer cuts them (one byte per read, many mid-sized reads, a random mix), and
// the bytes must come out of the reader exactly as they went in.
#include "server/receive_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One partly filled small block with its bookkeeping.
constexpr uint64_t kOneSmallBlock = ReceiveBlocks::kSmallBlockSize + 256;

// One read of the given bytes, delivered the way libuv does: into the shared block.
void Receive(ReceiveBlocks& blocks, NioQueueTaggedReader& reader, const std::string& bytes) {
  char* block = blocks.block();
  ASSERT_LE(bytes.size(), ReceiveBlocks::kBlockSize);
  std::memcpy(block, bytes.data(), bytes.size());
  blocks.queue(reader, block, static_cast<uint32_t>(bytes.size()));
}

// A long-header item header declaring size value bytes.
std::string LongHeader(uint8_t tag, uint32_t size) {
  std::string h = {'\xff', static_cast<char>(tag)};
  for (int i = 0; i < 4; ++i) h += static_cast<char>(size >> (8 * i));
  return h;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

struct Cut {
  const char* name;
  std::vector<uint32_t> reads;  // sizes of the reads, repeated until the item is sent
  double slack;                 // allowed held/received above 1 (beside one small block)
                                // besides the blocks' own bookkeeping, a few per cent
};

class ReceiveBlocksTest : public ::testing::TestWithParam<Cut> {};

TEST_P(ReceiveBlocksTest, HeldStaysNearReceivedAndBytesArriveIntact) {
  const Cut& cut = GetParam();
  const uint32_t valueSize = 3 * 1024 * 1024;
  std::string stream =
      LongHeader(40, valueSize) + Pattern(valueSize, 7) + std::string("\x06\x00", 2);
  ReceiveBlocks blocks;
  {
    NioQueueTaggedReader reader;
    size_t sent = 0;
    size_t next = 0;
    while (sent < stream.size()) {
      size_t n = std::min<size_t>(cut.reads[next++ % cut.reads.size()], stream.size() - sent);
      Receive(blocks, reader, stream.substr(sent, n));
      sent += n;
      if (sent < 6 + valueSize) {  // the item is still unfinished: nothing comes out yet
        ASSERT_EQ(reader.NextTag(), nullptr);
      }
      // What is held never runs far ahead of what came in.
      ASSERT_LE(blocks.held(),
                sent + static_cast<uint64_t>(sent * (cut.slack + 0.03)) + kOneSmallBlock)
          << "after " << sent << " bytes";
    }
    NioTag* item = reader.NextTag();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->tag, 40);
    ASSERT_EQ(item->size, valueSize);
    std::string value(valueSize, '\0');
    item->ReadValue(value.data(), valueSize);
    EXPECT_TRUE(value == Pattern(valueSize, 7)) << "value bytes differ";
    item = reader.NextTag();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->tag, 6);
    // Read past: everything but the last block is released.
    EXPECT_LE(blocks.held(), ReceiveBlocks::kBlockSize);
  }
  EXPECT_EQ(blocks.held(), 0u);  // the reader released every block
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ReceiveBlocksTest,
    ::testing::Values(
        // a byte per read: appended to the room of the last block, not a block each
        Cut{"OneByte", {1}, 0.0}, Cut{"FewBytes", {3, 1, 7, 2}, 0.0},
        // just under the size from which the block is kept: copied into blocks filled up
        Cut{"JustBelowKept", {ReceiveBlocks::kKeepAtLeast - 1}, 0.0},
        // kept blocks are cut to the bytes received
        Cut{"Kept", {ReceiveBlocks::kKeepAtLeast}, 0.0},
        Cut{"Whole", {ReceiveBlocks::kBlockSize}, 0.0},
        // small reads between kept blocks leave at most one partly filled block each
        Cut{"Alternating",
            {1, ReceiveBlocks::kKeepAtLeast, 2000, ReceiveBlocks::kKeepAtLeast},
            0.25}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ReceiveBlocks, RandomCutsKeepTheBoundAndTheBytes) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<uint32_t> small(1, 64);
  std::uniform_int_distribution<uint32_t> any(1, ReceiveBlocks::kBlockSize);
  ReceiveBlocks blocks;
  NioQueueTaggedReader reader;
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    uint32_t size = 1 + random() % 100000;
    stream += LongHeader(static_cast<uint8_t>(i), size) + Pattern(size, static_cast<uint32_t>(i));
  }
  size_t sent = 0, items = 0, consumed = 0;
  while (sent < stream.size()) {
    size_t n =
        std::min<size_t>(random() % 4 == 0 ? any(random) : small(random), stream.size() - sent);
    Receive(blocks, reader, stream.substr(sent, n));
    sent += n;
    while (NioTag* item = reader.NextTag()) {
      std::string value(item->size, '\0');
      consumed += 6 + item->size;
      item->ReadValue(value.data(), item->size);
      ASSERT_EQ(item->tag, static_cast<uint8_t>(items));
      ASSERT_TRUE(value == Pattern(value.size(), static_cast<uint32_t>(items))) << "item " << items;
      ++items;
    }
    // Held: the unread bytes with a quarter of slack, one small block, and the block being read.
    uint64_t unread = sent - consumed;
    ASSERT_LE(blocks.held(),
              unread + unread * 28 / 100 + kOneSmallBlock + ReceiveBlocks::kBlockSize);
  }
  EXPECT_EQ(items, 40u);
}

}  // namespace

namespace {

// A connection that has read everything it received holds no block while it waits (an idle
// connection costs its own bookkeeping only); the bytes of an item not yet complete stay.
TEST(ReceiveBlocks, ReaderThatHasReadEverythingHoldsNothing) {
  ReceiveBlocks blocks;
  NioQueueTaggedReader reader;
  Receive(blocks, reader, std::string("\x06\x00\x09\x00", 4));  // two complete empty items
  ASSERT_NE(reader.NextTag(), nullptr);
  ASSERT_NE(reader.NextTag(), nullptr);
  ASSERT_EQ(reader.NextTag(), nullptr);
  EXPECT_GT(blocks.held(), 0u);
  reader.ReleaseRead();
  EXPECT_EQ(blocks.held(), 0u);

  Receive(blocks, reader,
          std::string("\x28\x04"
                      "ab",
                      4));  // item 40 of 4 bytes, half of it
  EXPECT_EQ(reader.NextTag(), nullptr);
  reader.ReleaseRead();
  EXPECT_GT(blocks.held(), 0u) << "unread bytes were released";
  Receive(blocks, reader, "cd");
  NioTag* item = reader.NextTag();
  ASSERT_NE(item, nullptr);
  char value[4];
  item->ReadValue(value, sizeof value);
  EXPECT_EQ(std::string(value, sizeof value), "abcd");
  reader.ReleaseRead();
  EXPECT_EQ(blocks.held(), 0u);

  // Reading goes on after a release as before.
  Receive(blocks, reader, std::string("\x06\x00", 2));
  item = reader.NextTag();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->tag, 6);
}

}  // namespace
