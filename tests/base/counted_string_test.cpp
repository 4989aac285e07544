/*
 * Checks how CountedString shares its character blocks, by comparing CStr() pointers for identity
 * and RefCount() for the number of holders. The tests go from the common empty block through
 * copying, detaching and resizing to copies made on several threads. Inner scopes end the life of
 * the copies, so that the count after them shows whether each hold was given back.
 */
#include "base/counted_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

TEST(CountedStringTest, EmptyFormsShareOneRepresentationAndCountIt) {
  CountedString probe;
  // Other empty strings alive in the process may hold this block too, so the test compares against
  // a starting count and not a fixed number.
  const int32_t before = probe.RefCount();
  EXPECT_GE(before, 10000);
  {
    CountedString a, b(nullptr), c(""), d("x", 0), e("x", -3);
    for (const CountedString* s : {&a, &b, &c, &d, &e}) {
      EXPECT_EQ(s->CStr(), CountedString::EmptyRepresentation());
      EXPECT_EQ(s->Length(), 0);
      EXPECT_STREQ(s->CStr(), "");
    }
    // The null pointer, the zero length and the negative length each add one hold, as the default
    // string does.
    EXPECT_EQ(probe.RefCount(), before + 5);
  }
  EXPECT_EQ(probe.RefCount(), before);
}

TEST(CountedStringTest, CopiesShareAndReleaseRestoresTheCount) {
  CountedString a("hello");
  EXPECT_EQ(a.RefCount(), 1);
  {
    CountedString b(a);
    CountedString c;
    // The assignment moves c from the empty block to the one a and b share, which makes three
    // holders.
    c = a;
    EXPECT_EQ(a.CStr(), b.CStr());
    EXPECT_EQ(a.RefCount(), 3);
    c = c;  // self-assignment is safe
    EXPECT_EQ(a.RefCount(), 3);
  }
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(a.Length(), 5);
}

TEST(CountedStringTest, HoldsZeroBytesAndReportsLengthFromTheBlock) {
  const char bytes[] = {'a', 0, 'b'};
  CountedString s(bytes, 3);
  EXPECT_EQ(s.Length(), 3);
  EXPECT_EQ(std::memcmp(s.CStr(), bytes, 3), 0);
  EXPECT_EQ(s.CStr()[3], 0);
  // the length lives in the 4 bytes before the characters
  int32_t stored;
  std::memcpy(&stored, s.CStr() - 4, 4);
  EXPECT_EQ(stored, 3);
}

TEST(CountedStringTest, DetachGivesPrivateCopyOnlyWhenShared) {
  CountedString a("abc");
  CountedString b(a);
  b.Detach();
  EXPECT_NE(a.CStr(), b.CStr());
  EXPECT_EQ(a.RefCount(), 1);
  EXPECT_EQ(b.RefCount(), 1);
  const char* before = b.CStr();
  b.Detach();  // sole owner: nothing happens
  EXPECT_EQ(b.CStr(), before);
  CountedString empty;
  empty.Detach();
  EXPECT_EQ(empty.CStr(), CountedString::EmptyRepresentation());
}

TEST(CountedStringTest, ResizeKeepsPrefixAndNeverTouchesOtherHolders) {
  CountedString six("abcdef");
  six.Resize(3);
  EXPECT_EQ(six.Length(), 3);
  EXPECT_STREQ(six.CStr(), "abc");

  CountedString two("xy");
  CountedString other(two);
  // The block is shared here, so growing must move two to its own block and leave the other
  // holder's text and length alone.
  char* p = two.Resize(5);
  EXPECT_NE(two.CStr(), other.CStr());
  EXPECT_EQ(std::memcmp(p, "xy", 2), 0);
  EXPECT_EQ(two.Length(), 5);
  EXPECT_EQ(two.RefCount(), 1);
  EXPECT_STREQ(other.CStr(), "xy");
  EXPECT_EQ(other.RefCount(), 1);

  CountedString e;
  char* q = e.Resize(2);
  q[0] = 'o';
  q[1] = 'k';
  EXPECT_STREQ(e.CStr(), "ok");
  e.Resize(0);
  EXPECT_EQ(e.CStr(), CountedString::EmptyRepresentation());
}

TEST(CountedStringTest, CountsStayExactAcrossThreads) {
  CountedString shared("shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The copy and the assignment each take a hold on the shared block, 160000 in all over four
      // threads; one lost update would leave a final count other than 1.
      for (int i = 0; i < 20000; ++i) {
        CountedString copy(shared);
        CountedString again;
        again = copy;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.RefCount(), 1);
}
