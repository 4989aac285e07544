/*
 * Pins down when MemoryBuffer allocates, how large its block becomes and who owns it, by watching
 * Data, Size, Capacity and Owns around each call. Append grows with room to spare, while Assign
 * and Reserve take the exact size. Bytes taken in through Refer belong to someone else, so a later
 * write has to move to an owned block first. The closing test deletes queue and list items through
 * base pointers to show that their virtual destructors run.
 */
#include "base/memory_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/buffer.h"
#include "base/list_item.h"

namespace {
std::string Contents(const MemoryBuffer& b) {
  return std::string(b.Data(), b.Size());
}
}  // namespace

// The new capacity is the larger of the bytes needed and twice the old capacity plus 256. For 200
// + 100 bytes in 256, that is max(300, 768) = 768; for 100 + 1000 it is max(1100, 768) = 1100.
TEST(MemoryBufferTest, AppendGrowsToMaxOfNeededAndTwiceCapacityPlus256) {
  struct Row {
    uint64_t startSize, startCapacity, append, capacityAfter;
  } rows[] = {
      {0, 0, 10, 256},                              // first small append: the 256-byte floor
      {100, 256, 1000, 1100},                       // needed exceeds 2 x 256 + 256
      {200, 256, 100, 768},                         // doubling plus 256
      {700, 768, 100, 1792},  {10, 256, 246, 256},  // fits exactly: no growth
      {10, 256, 0, 256},                            // nothing to add
  };
  for (const Row& row : rows) {
    MemoryBuffer b;
    // Reserve gives exactly the capacity asked for, so the setup append fits without growing and
    // the row starts from a known state.
    if (row.startCapacity != 0) b.Reserve(row.startCapacity);
    std::string before(row.startSize, 'a');
    b.Append(before.data(), before.size());
    ASSERT_EQ(b.Capacity(), row.startCapacity) << "setup for append of " << row.append;
    std::string added(row.append, 'b');
    b.Append(added.data(), added.size());
    EXPECT_EQ(b.Capacity(), row.capacityAfter) << row.startSize << "+" << row.append;
    EXPECT_EQ(Contents(b), before + added);
  }
}

// The pointer passed in is valid; the zero length alone must prevent the first allocation.
TEST(MemoryBufferTest, AppendOfNothingToEmptyBufferAllocatesNothing) {
  MemoryBuffer b;
  b.Append("x", 0);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_FALSE(b.Owns());
}

TEST(MemoryBufferTest, AssignReplacesAndGrowsOnlyWhenNeeded) {
  MemoryBuffer b;
  b.Assign("hello", 5);
  EXPECT_EQ(Contents(b), "hello");
  // Exactly 5, with none of the 256-byte floor that a first Append would give.
  EXPECT_EQ(b.Capacity(), 5u);
  b.Assign("hi", 2);
  EXPECT_EQ(Contents(b), "hi");
  EXPECT_EQ(b.Capacity(), 5u);
  std::string longer(300, 'z');
  b.Assign(longer.data(), longer.size());
  EXPECT_EQ(Contents(b), longer);
  EXPECT_EQ(b.Capacity(), 300u);
}

TEST(MemoryBufferTest, ReferredBytesAreCopiedNotOverwritten) {
  const std::string outside = "outside bytes";
  MemoryBuffer b;
  b.Refer(outside.data(), outside.size());
  EXPECT_FALSE(b.Owns());
  EXPECT_EQ(b.Data(), outside.data());
  b.Append("!", 1);
  EXPECT_TRUE(b.Owns());
  EXPECT_EQ(Contents(b), "outside bytes!");
  // Appending copies the 13 referred bytes to a new block first, so the source string stays as it
  // was.
  EXPECT_EQ(outside, "outside bytes");

  MemoryBuffer c;
  c.Refer(outside.data(), outside.size());
  // Three bytes would fit over the thirteen referred ones, so the decision to allocate must rest
  // on ownership and not on size.
  c.Assign("new", 3);  // must not write into the referred bytes
  EXPECT_TRUE(c.Owns());
  EXPECT_EQ(Contents(c), "new");
  EXPECT_EQ(outside, "outside bytes");
}

TEST(MemoryBufferTest, ReserveKeepsBytesAndOwns) {
  MemoryBuffer b;
  b.Append("abc", 3);
  b.Reserve(1000);
  EXPECT_EQ(Contents(b), "abc");
  EXPECT_EQ(b.Capacity(), 1000u);
  b.Reserve(2);  // shrinking keeps what fits
  EXPECT_EQ(Contents(b), "ab");
}

TEST(MemoryBufferTest, MoveTransfersOwnedBlockAndEmptiesSource) {
  MemoryBuffer a;
  a.Append("payload", 7);
  const char* block = a.Data();
  MemoryBuffer b(std::move(a));
  // The same address shows that the block changed hands and was not copied.
  EXPECT_EQ(b.Data(), block);
  EXPECT_EQ(Contents(b), "payload");
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Capacity(), 0u);
  EXPECT_FALSE(a.Owns());

  MemoryBuffer c;
  c.Append("old", 3);
  // The target already owns a block here, so the assignment has to replace it and not just fill an
  // empty buffer.
  c = std::move(b);
  EXPECT_EQ(Contents(c), "payload");
  EXPECT_EQ(b.Size(), 0u);

  // A source that owns nothing leaves the destination empty.
  const char outside[] = "x";
  MemoryBuffer d;
  d.Refer(outside, 1);
  // The reference is not passed on: c loses "payload" and ends up empty, not pointing at the
  // outside bytes.
  c = std::move(d);
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_FALSE(c.Owns());
}

TEST(MemoryBufferTest, ClearZeroesEveryField) {
  MemoryBuffer b;
  b.Append("abc", 3);
  b.Clear();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_FALSE(b.Owns());
  b.Append("d", 1);  // usable again
  EXPECT_EQ(Contents(b), "d");
}

namespace {
// The counter lives with the caller, because the item's own memory is gone when the count is
// checked.
struct CountingItem : ListItem {
  explicit CountingItem(int* counter) : destroyed(counter) {}
  ~CountingItem() override { ++*destroyed; }
  int* destroyed;
};
}  // namespace

TEST(BufferTest, DynamicBufferRewindsAndFreesThroughBase) {
  DynamicBuffer* copy = DynamicBuffer::Copy("abcdef", 6);
  EXPECT_EQ(std::string(copy->Data(), copy->end), "abcdef");
  EXPECT_EQ(copy->position, 0u);
  copy->position = 4;
  // Unread is the distance from position to end: 6 - 4 = 2.
  EXPECT_EQ(copy->Unread(), 2u);
  copy->Rewind();
  EXPECT_EQ(copy->position, 0u);
  EXPECT_EQ(copy->next, nullptr);
  Queue<Buffer>::Item* asItem = copy;
  delete asItem;  // frees the block through the virtual destructor (checked under ASan)

  int destroyed = 0;
  ListItem* item = new CountingItem(&destroyed);
  EXPECT_EQ(item->next, nullptr);
  EXPECT_EQ(item->previous, nullptr);
  delete item;
  EXPECT_EQ(destroyed, 1);
}
