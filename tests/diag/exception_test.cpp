/*
 * Checks the texts and codes carried by the diagnostic exceptions, and the helpers that shorten
 * source paths and resolve host names. An error code is either passed in or taken from the
 * thread's last error, which the tests then set just before the call. Wording that belongs to the
 * system comes from testsupport::ErrorText, while the program's own parts are spelled out.
 */
#include "diag/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/file_system.h"
#include "platform/system_error.h"
#include "support/process.h"

TEST(ExceptionTest, LastErrorTexts) {
  EXPECT_EQ(std::string(LastError(2, "CreateFileA").what()),
            "CreateFileA => [2]" + testsupport::ErrorText(2));
  // With a null operation the " => " goes too, and the text starts at the bracketed code.
  EXPECT_EQ(std::string(LastError(2, nullptr).what()), "[2]" + testsupport::ErrorText(2));
  // a code the system has no text for
  EXPECT_EQ(std::string(LastError(123456, "X").what()), "X => [123456]");
#ifdef _WIN32
  // The system's own text for the service error (Wine words it differently from Windows).
  const std::string exists = testsupport::ErrorText(1073);
#else
  const std::string exists = "The specified service already exists.";
#endif
  EXPECT_EQ(std::string(LastError(1073, "RegisterService:CreateService").what()),
            "RegisterService:CreateService => [1073]" + exists);
  // The constructor without a code reads the thread's last error, so nothing that could change it
  // may come between these two lines.
  platform::SetLastErrorCode(13);
  LastError fromThread("open");
  EXPECT_EQ(fromThread.code, 13u);
  EXPECT_EQ(std::string(fromThread.what()), "open => [13]" + testsupport::ErrorText(13));
}

TEST(ExceptionTest, RaiseIOErrorQuotesTheName) {
  platform::SetLastErrorCode(platform::kErrorNotFound);
  try {
    RaiseIOError("/x/y.ini");
    FAIL();
  } catch (const IOException& e) {
    EXPECT_EQ(std::string(e.what()), "\"/x/y.ini\": " + testsupport::ErrorText(2));
  }
  platform::SetLastErrorCode(platform::kErrorNotFound);
  try {
    // A null name is quoted like an empty one, so the message keeps its shape.
    RaiseIOError(nullptr);
    FAIL();
  } catch (const IOException& e) {
    EXPECT_EQ(std::string(e.what()), "\"\": " + testsupport::ErrorText(2));
  }
  // an over-long name is cut, the message still raised
  std::string longName(5000, 'n');
  platform::SetLastErrorCode(platform::kErrorNotFound);
  try {
    RaiseIOError(longName.c_str());
  } catch (const IOException& e) {
    EXPECT_LT(std::strlen(e.what()), 2048u);
  }
}

TEST(ExceptionTest, SystemExceptionTexts) {
  struct Row {
    uint32_t code;
    // For an access violation info0 selects the word (0 read, 1 write, another value as "?" and
    // the number) and info1 is the address, printed as 16 hex digits. The other rows' texts show
    // neither. Codes print as unsigned decimal: 0xC0000005 gives 3221225477.
    uint64_t info0, info1;
    const char* text;
  } rows[] = {
      {0xC0000005, 0, 0,
       "Access Violation(read of address 0x0000000000000000) [error code:  3221225477]"},
      {0xC0000005, 1, 0x10,
       "Access Violation(write of address 0x0000000000000010) [error code:  3221225477]"},
      {0xC0000005, 8, 0x10,
       "Access Violation(?8 of address 0x0000000000000010) [error code:  3221225477]"},
      {0xC0000094, 0, 0, "Divide by zero (int) [error code:  3221225620]"},
      {0xC000008E, 0, 0, "Divide by zero (float) [error code:  3221225614]"},
      {0xC00000FD, 0, 0, "Stack overflow [error code:  3221225725]"},
      {0x80000003, 0, 0, "EXCEPTION_BREAKPOINT [error code:  2147483651]"},
      {0xC000001D, 0, 0, "EXCEPTION_ILLEGAL_INSTRUCTION [error code:  3221225501]"},
      {0x12345678, 0, 0, "System exception [error code:  305419896]"},
  };
  for (const Row& r : rows) {
    uint64_t info[2] = {r.info0, r.info1};
    SystemException e(r.code, 0x1234, info);
    EXPECT_STREQ(e.what(), r.text);
    EXPECT_STREQ(e.what(), r.text);  // composed once, same text again
    EXPECT_EQ(e.SkipFrames(), 8);
    EXPECT_EQ(e.Stack().exceptionAddress, 0x1234u);
  }
  // Null info counts as two zeros, hence a read of address 0.
  SystemException nullInfo(0xC0000005, 0, nullptr);
  EXPECT_STREQ(nullInfo.what(),
               "Access Violation(read of address 0x0000000000000000) [error code:  3221225477]");
}

TEST(ExceptionTest, DetailedExceptionComposesOnFirstWhat) {
  // The line break appears only between two non-empty parts. Each temporary lives until its
  // comparison is done, so the pointer from what() is still valid there.
  EXPECT_STREQ(DetailedException("text", "detail").what(), "text\ndetail");
  EXPECT_STREQ(DetailedException("", "detail").what(), "detail");
  EXPECT_STREQ(DetailedException("text", "").what(), "text");
  EXPECT_STREQ(DetailedException(nullptr, nullptr).what(), "");
}

TEST(ExceptionTest, TreeAndCopies) {
  try {
    throw TaggedReaderException("Tag stream unexpected eof");
  } catch (const IOException& e) {
    EXPECT_STREQ(e.what(), "Tag stream unexpected eof");
    IOException copy(e);
    EXPECT_STREQ(copy.what(), e.what());
  }
  HostNotFoundSocketException h(CountedString("nohost"));
  EXPECT_STREQ(h.what(), "Хост с именем \"nohost\" не найден");
  EXPECT_EQ(h.code, 0);
  EXPECT_STREQ(Exception(nullptr).what(), "");
}

TEST(ExceptionTest, ReportOfForeignExceptionsIsTheirText) {
  EXPECT_STREQ(ExceptionReport(std::bad_alloc()).CStr(), std::bad_alloc().what());
  // The report of one of the program's own exceptions may go on after its text, so only the
  // beginning is compared.
  EXPECT_EQ(std::string(ExceptionReport(IOException("x")).CStr()).substr(0, 1), "x");
}

// The path is kept from its src directory on, with either kind of separator. Without such a
// directory it stays whole, and null gives an empty text.
TEST(ExceptionTest, TrimSourcePath) {
  EXPECT_STREQ(TrimSourcePath("D:\\build\\proj\\src\\io\\conn.cpp"), "src\\io\\conn.cpp");
  EXPECT_STREQ(TrimSourcePath("/home/u/src/a.c"), "src/a.c");
  EXPECT_STREQ(TrimSourcePath("a.c"), "a.c");
  EXPECT_STREQ(TrimSourcePath(nullptr), "");
}

TEST(ExceptionTest, ResolveHostIPv4) {
  EXPECT_EQ(ResolveHostIPv4(CountedString("10.0.0.1")), 0x0100000Au);
  // An octet above 255 gives the all-ones value, not an exception, so a caller has to handle both
  // kinds of failure.
  EXPECT_EQ(ResolveHostIPv4(CountedString("10.0.0.300")), 0xFFFFFFFFu);
  EXPECT_EQ(ResolveHostIPv4(CountedString("localhost")), 0x0100007Fu);
  try {
    // The .invalid domain is reserved, so this name is never registered.
    ResolveHostIPv4(CountedString("no-such-host.invalid"));
    FAIL();
  } catch (const HostNotFoundSocketException& e) {
    EXPECT_STREQ(e.what(), "Хост с именем \"no-such-host.invalid\" не найден");
  }
}
