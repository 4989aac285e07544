// Injected allocation failures: a site fails after its skip count for count passes and then works
// again, sites are independent, malformed descriptions arm nothing; and a receive block that could
// not be had leaves the blocks usable.
#include "server/allocation_faults.h"

#include <gtest/gtest.h>

#include <new>

#include "server/receive_blocks.h"

namespace {

class AllocationFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearAllocationFaults(); }

  // Which of n passes of the site failed, as "." and "x".
  static std::string Passes(AllocationSite site, int n) {
    std::string seen;
    for (int i = 0; i < n; ++i) {
      try {
        AllocationPoint(site);
        seen += '.';
      } catch (const std::bad_alloc&) {
        seen += 'x';
      }
    }
    return seen;
  }
};

TEST_F(AllocationFaultsTest, SkipThenCountThenNormalAgain) {
  ASSERT_TRUE(InjectAllocationFaults("reply:2:3;request:0:1"));
  EXPECT_EQ(Passes(AllocationSite::kReply, 7), "..xxx..");
  EXPECT_EQ(Passes(AllocationSite::kRequest, 3), "x..");
  EXPECT_EQ(Passes(AllocationSite::kReceiveBlock, 3), "...");
  ClearAllocationFaults();
  ASSERT_TRUE(InjectAllocationFaults("item:0:1;"));
  EXPECT_EQ(Passes(AllocationSite::kItem, 2), "x.");
}

TEST_F(AllocationFaultsTest, MalformedDescriptionsArmNothing) {
  for (const char* bad : {"reply:1", "heap:0:1", "reply:x:1", "reply:0:-1", "reply:0:1:2",
                          "receive:0:1;reply", "reply::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(InjectAllocationFaults(bad));
    EXPECT_EQ(Passes(AllocationSite::kReceiveBlock, 1) + Passes(AllocationSite::kReply, 1), "..");
  }
}

TEST_F(AllocationFaultsTest, ReceiveBlocksGoOnAfterAFailure) {
  ReceiveBlocks blocks;
  NioQueueTaggedReader reader;
  InjectAllocationFault(AllocationSite::kReceiveBlock, 0, 1);
  EXPECT_THROW(blocks.block(), std::bad_alloc);
  InjectAllocationFault(AllocationSite::kItem, 0, 1);
  char* block = blocks.block();
  ASSERT_NE(block, nullptr);
  block[0] = 6;
  block[1] = 0;
  EXPECT_THROW(blocks.queue(reader, block, 2), std::bad_alloc);
  EXPECT_EQ(blocks.held(), 0u);
  blocks.queue(reader, block, 2);
  EXPECT_NE(reader.NextTag(), nullptr);
}

}  // namespace
