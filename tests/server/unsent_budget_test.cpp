// The server-wide budget for replies not taken: what it counts as connections queue and finish
// writes or close, and which connections are closed when it is passed (the largest backlogs not
// logged in first, never a logged-in connection waiting for one reply).
#include "server/unsent_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Backlog = UnsentBudget::Backlog;

UnsentBudget WithBudget(uint64_t bytes) {
  UnsentBudget budget;
  UnsentLimits limits;
  limits.memory = bytes;
  budget.setLimits(limits);
  return budget;
}

TEST(UnsentBudget, CountsWhatConnectionsHoldUntilDoneOrClosed) {
  UnsentBudget budget = WithBudget(1000);
  uint64_t a = 0, b = 0;
  budget.add(a, 600);
  budget.add(b, 300);
  EXPECT_FALSE(budget.over());
  budget.add(b, 200);
  EXPECT_EQ(budget.held(), 1100u);
  EXPECT_TRUE(budget.over());
  budget.remove(a, 100);  // a write done
  EXPECT_FALSE(budget.over());
  budget.release(b);  // b closing: its writes no longer count, whenever they end
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(budget.held(), 500u);
  budget.remove(b, 200);  // one of b's writes ends after the release: nothing more is taken off
  EXPECT_EQ(budget.held(), 500u);
  budget.release(a);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(WithBudget(0).over()) << "0: no budget";
}

TEST(UnsentBudget, ChoosesTheLargestBacklogsNotLoggedInFirst) {
  const struct {
    const char* name;
    uint64_t budget;
    std::vector<Backlog> backlogs;
    std::vector<size_t> chosen;
  } cases[] = {
      {"within the budget", 1000, {{400, 3, false}, {500, 2, false}}, {}},
      {"the largest one suffices", 1000, {{300, 3, false}, {500, 2, false}, {400, 9, false}}, {1}},
      {"largest first until within",
       100,
       {{300, 3, false}, {500, 2, false}, {60, 9, false}},
       {1, 0}},
      {"not logged in before a larger logged-in one",
       950,
       {{900, 5, true}, {200, 2, false}, {100, 1, false}},
       {1, 2}},
      {"then logged-in ones, largest first",
       100,
       {{300, 5, true}, {50, 2, false}, {400, 2, true}},
       {1, 2, 0}},
      {"a logged-in peer waiting for one reply is never chosen",
       100,
       {{5000, 1, true}, {30, 4, false}},
       {1}},
      {"empty backlogs are never chosen", 10, {{0, 0, false}, {20, 1, false}}, {1}},
      {"no budget", 0, {{5000, 9, false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t held = 0;
    for (const Backlog& backlog : c.backlogs) held += backlog.bytes;
    EXPECT_EQ(WithBudget(c.budget).chooseVictims(c.backlogs, held), c.chosen);
  }
}

TEST(UnsentBudget, SendTimeoutCheckInterval) {
  const struct {
    uint32_t seconds;
    uint64_t interval;
  } cases[] = {{0, 0}, {1, 250}, {2, 500}, {60, 1000}};
  for (const auto& c : cases) {
    UnsentBudget budget;
    UnsentLimits limits;
    limits.sendTimeout = c.seconds;
    budget.setLimits(limits);
    EXPECT_EQ(budget.checkInterval(), c.interval) << c.seconds;
  }
}

}  // namespace
