// A service entry's command line is split by the started program's own rules: on Windows the C
// runtime's, where a backslash is literal unless it precedes a double quote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace {

TEST(EntryCommandLineTest, TextIsWhatTheStartedProgramSplitsBack) {
  struct Row {
    std::vector<std::string> arguments;
    std::string text;
  };
  const Row rows[] = {
      {{"C:/Larch/larchd.exe", "--log", "D:/logs/x.log"},
       "C:/Larch/larchd.exe --log D:/logs/x.log"},
      {{"C:/Program Files/Larch/larchd.exe", "--config", "a b.ini"},
       "\"C:/Program Files/Larch/larchd.exe\" --config \"a b.ini\""},
      {{"x", "say \"hi\""}, "x \"say \\\"hi\\\"\""},
#ifdef _WIN32
      // Backslashes stay single, except before a double quote.
      {{"C:\\Program Files\\Larch\\larchd.exe", "C:\\logs\\"},
       "\"C:\\Program Files\\Larch\\larchd.exe\" C:\\logs\\"},
      {{"x", "a\\ b\\", "c\\\"d"}, "x \"a\\ b\\\\\" \"c\\\\\\\"d\""},
#else
      {{"/x", "a\\b"}, "/x \"a\\\\b\""},
#endif
      {{"x", ""}, "x \"\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(svcmgr::FormatCommandLine(row.arguments), row.text);
    EXPECT_EQ(svcmgr::SplitCommandLine(row.text), row.arguments) << row.text;
  }
}

}  // namespace
