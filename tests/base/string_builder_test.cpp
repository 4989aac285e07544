/*
 * Checks the text builder by exact capacities, free bytes and text. Each test starts with a new
 * builder and chains appends on it, so the numbers expected at one step depend on the appends
 * before it. Capacity counts the characters used, the free bytes and one byte for the terminator,
 * so 300 characters in 602 bytes leave 301 free.
 */
#include "base/string_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(StringBuilderTest, NewBuilderAllocatesNothing) {
  StringBuilder b;
  EXPECT_EQ(b.Capacity(), 0);
  EXPECT_STREQ(b.CStr(), "");
  // A null pointer, a zero length and a negative length all append nothing, and none of them
  // causes a first block to be allocated.
  b.Append(nullptr).Append("", 0).Append("abc", -1);
  EXPECT_EQ(b.Capacity(), 0);
}

struct GrowthCase {
  int32_t first;     // characters appended to a new builder
  int32_t second;    // then appended (0: none)
  int32_t capacity;  // bytes allocated afterwards
  int32_t free;
};

TEST(StringBuilderTest, GrowthFollowsTheDoublingRule) {
  const GrowthCase cases[] = {
      {1, 0, 128, 126},    // one character: the 128-byte floor
      {300, 0, 602, 301},  // 2 * 300 + 2
      {63, 64, 128, 0},    // fills the first block exactly
      {63, 65, 258, 129},  // one more: 2 * 128 + 2
  };
  for (const GrowthCase& c : cases) {
    StringBuilder b;
    b.Append(std::string(c.first, 'a').c_str());
    if (c.second) b.Append(std::string(c.second, 'b').c_str());
    EXPECT_EQ(b.Capacity(), c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(b.Free(), c.free) << c.first << "+" << c.second;
    EXPECT_EQ(b.Length(), c.first + c.second);
  }
}

TEST(StringBuilderTest, BuilderWithOneFreeByteGrowsTo406) {
  // 200 characters with 1 free byte, then 2 more: capacity 2 * 202 + 2.
  StringBuilder b;
  b.Append(std::string(100, 'x').c_str());  // capacity 202, free 101
  b.Append(std::string(100, 'y').c_str());  // 200 used, free 1
  ASSERT_EQ(b.Free(), 1);
  b.Append("zz");
  EXPECT_EQ(b.Capacity(), 406);
  EXPECT_EQ(b.Length(), 202);
  EXPECT_EQ(std::string(b.CStr()).substr(198), "yyzz");
}

TEST(StringBuilderTest, NumbersAndFormats) {
  StringBuilder b;
  b.AppendInt(-42).Append(' ').AppendUInt(4294967295u).Append(' ');
  b.AppendFormat("%016llx", 0x10ULL).Append(' ').AppendFormat("%s", std::string(100, 'q').c_str());
  EXPECT_EQ(std::string(b.CStr()), "-42 4294967295 0000000000000010 " + std::string(100, 'q'));
  EXPECT_EQ(b.ToString().Length(), b.Length());
}

TEST(StringBuilderTest, NumbersAtTheirExtremesAndPadded) {
  StringBuilder b;
  // INT64_MIN has no positive counterpart in 64 signed bits, so its digits can't come from simply
  // negating it.
  b.AppendInt(INT64_MIN).Append(' ').AppendInt(0).Append(' ').AppendUInt(UINT64_MAX).Append(' ');
  // The width is a minimum: 7 at width 3 gains two zeros, while 2026 at width 2 keeps all four
  // digits.
  b.AppendPadded(7, 3).Append(' ').AppendPadded(2026, 2).Append(' ').AppendPadded(0, 2);
  EXPECT_STREQ(b.CStr(), "-9223372036854775808 0 18446744073709551615 007 2026 00");
}
