// The bound on the settings history: which names are entries, which entries go, and that a change
// past the bound removes the oldest while the baseline and the change just made stay.
#include "server/history_pruner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "server/settings_exchange.h"

namespace fs = std::filesystem;

namespace {

TEST(HistoryPrunerTest, WhichNamesAreEntriesOfTheSettingsFile) {
  const struct {
    const char* file;
    bool entry;
    uint64_t stamp;
    int64_t index;
  } cases[] = {
      {"larchd-20261217-043000.ini", true, 20261217043000, -1},
      {"larchd-20261217-043000-0.ini", true, 20261217043000, 0},
      {"larchd-20261217-043000-59998.ini", true, 20261217043000, 59998},
      {"larchd.ini_original", false, 0, 0},
      {"larchd-20261217-043000.ini.tmp123_4", false, 0, 0},  // a temporary file
      {"larchd-2026121-043000.ini", false, 0, 0},
      {"larchd-20261217-043000-.ini", false, 0, 0},
      {"larchd-20261217-043000.txt", false, 0, 0},
      {"other-20261217-043000.ini", false, 0, 0},
      {"larchdx-20261217-043000.ini", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    HistoryEntry entry;
    EXPECT_EQ(parseHistoryName(c.file, CountedString("larchd.ini"), &entry), c.entry);
    if (!c.entry) continue;
    EXPECT_EQ(entry.stamp, c.stamp);
    EXPECT_EQ(entry.index, c.index);
  }
}

HistoryEntry Entry(const char* name, uint64_t stamp, int64_t index, int64_t size) {
  HistoryEntry entry;
  entry.name = name;
  entry.stamp = stamp;
  entry.index = index;
  entry.size = size;
  return entry;
}

std::string Names(const std::vector<HistoryEntry>& entries) {
  std::string names;
  for (const HistoryEntry& entry : entries) names += entry.name + " ";
  return names;
}

TEST(HistoryPrunerTest, TheOldestGoFirstButNeverTheNewest) {
  // Listed out of order; within one second the unnumbered name came first, then -0, -1, ... -10.
  const std::vector<HistoryEntry> entries = {
      Entry("c10", 2, 10, 100), Entry("a", 1, -1, 100), Entry("c", 2, -1, 100),
      Entry("c2", 2, 2, 100),   Entry("b", 1, 0, 100),  Entry("d", 3, -1, 100),
  };
  const struct {
    HistoryLimits limits;
    const char* newest;
    const char* pruned;
  } cases[] = {
      {{6, 0}, "d", ""},
      {{4, 0}, "d", "a b "},
      {{1, 0}, "d", "a b c c2 c10 "},
      {{0, 0}, "d", ""},  // no bound
      // bytes: 600 in all; a bound of 0 MiB is no bound, so sizes are made large below
      {{2, 0}, "a", "b c c2 c10 "},  // the newest by name stays even when it sorts first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.keep) + " " + c.newest);
    EXPECT_EQ(Names(entriesToPrune(entries, c.newest, c.limits)), c.pruned);
  }
  const int64_t mib = 1024 * 1024;
  const std::vector<HistoryEntry> large = {Entry("x", 1, -1, 2 * mib), Entry("y", 2, -1, 2 * mib),
                                           Entry("z", 3, -1, 2 * mib)};
  EXPECT_EQ(Names(entriesToPrune(large, "z", {0, 4})), "x ");
  EXPECT_EQ(Names(entriesToPrune(large, "z", {0, 1})), "x y ");  // the newest alone may be larger
  EXPECT_EQ(Names(entriesToPrune(large, "z", {2, 6})), "x ");    // whichever bound is tighter
}

TEST(HistoryPrunerTest, ChangesPastTheBoundRemoveTheOldestEntries) {
  fs::path dir =
      fs::temp_directory_path() /
      ("larch_pruner_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "larchd.ini").string();
  std::ofstream(path) << "[common]\n";
  ChangeOrigin origin{"user", "pc", "1.0", "127.0.0.1:1"};
  HistoryLimits limits{3, 0};
  uint32_t version = 0;
  CountedString current;
  readSettingsFile(path.c_str(), current, version);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string text = "[common]\n# change " + std::to_string(i) + "\n";
    replaceSettingsFile(path.c_str(), CountedString(text.c_str()), version, origin, CountedString(),
                        {}, limits);
  }
  std::vector<std::string> entries;
  bool baseline = false;
  for (const auto& file : fs::directory_iterator(dir / "log" / ".history")) {
    std::string name = file.path().filename().string();
    if (name == "larchd.ini_original") {
      baseline = true;
      continue;
    }
    std::ifstream in(file.path());
    std::string header, line1, line2;
    std::getline(in, header);
    std::getline(in, line1);
    std::getline(in, line2);
    entries.push_back(line2);
  }
  EXPECT_TRUE(baseline);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"# change 5", "# change 6", "# change 7"}));
  fs::remove_all(dir);
}

}  // namespace
