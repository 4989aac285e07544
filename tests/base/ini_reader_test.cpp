/*
 * Checks how IniReader splits text into sections, keys, values and comments. Parse gives a string
 * to a new reader through SetContents, and Tokens calls NextToken until End or BadSection,
 * flattening what it sees and the final line count into one string that a table can hold. Tests
 * that need more than this string, such as comments, token lines or the cursor, call the reader
 * directly. In both styles the accessors are read right after the NextToken call they belong to.
 */
#include "base/ini_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "diag/exception.h"
#include "platform/file_system.h"
#include "support/process.h"

namespace {

// Every token up to End or BadSection, one per line: "[name]", "key|value|raw" (raw "-" when
// there is none), "BAD" or "END", then "lines=N".
std::string Tokens(IniReader& r) {
  std::string out;
  for (;;) {
    IniReader::Token t = r.NextToken();
    if (t == IniReader::End || t == IniReader::BadSection) {
      out += t == IniReader::End ? "END" : "BAD";
      break;
    }
    if (t == IniReader::Section) {
      out += "[" + std::string(r.GetSection().CStr()) + "]\n";
    } else {
      // The raw value is taken by pointer and length, as it may run on past the value into a
      // comment. A null pointer prints as "-", which tells "no raw value" from an empty value: "k=
      // # c" gives "k||# c", but "k=# c" gives "k||-".
      out += std::string(r.GetKey().CStr()) + "|" + r.GetValue().CStr() + "|" +
             (r.RawValue() ? std::string(r.RawValue(), r.RawValueLength()) : "-") + "\n";
    }
  }
  return out + " lines=" + std::to_string(r.Line());
}

std::string Parse(const std::string& text) {
  IniReader r;
  r.SetContents(text.data(), static_cast<int64_t>(text.size()));
  return Tokens(r);
}

struct Case {
  const char* name;
  // A std::string, so that a row can hold a zero byte inside its text.
  std::string text;
  const char* tokens;
};

// The line count is the number of line feeds passed, not of lines: the row of comments and blanks
// has five lines but four line feeds, and gives 4. A value stops before " # " while the raw value
// goes on, so "key = value # note" yields "value" and "value # note".
TEST(IniReaderTest, LineRules) {
  const Case cases[] = {
      {"empty file", "", "END lines=0"},
      {"comments and blanks only", "# one\n\n   \n\t# two\r\n#three", "END lines=4"},
      {"comment after value", "key = value # note\n", "key|value|value # note\nEND lines=1"},
      {"hash without a space is content", "color=#FF0000", "color|#FF0000|#FF0000\nEND lines=0"},
      {"hash at the end of the data", "a=b #", "a|b #|b #\nEND lines=0"},
      {"hash before a line end", "a=b #\nc=d", "a|b|b #\nc|d|d\nEND lines=1"},
      {"indented comment", "  # x\nk=v", "k|v|v\nEND lines=1"},
      {"indented #note is a key", "  #note", "#note||-\nEND lines=0"},
      {"section with blanks", "  [ name ] tail\nk=v", "[name]\nk|v|v\nEND lines=1"},
      {"empty section", "[]\nk=v", "[]\nk|v|v\nEND lines=1"},
      {"section comment", "[a] # c", "[a]\nEND lines=0"},
      {"lone bracket", "[\nk=v", "BAD lines=1"},
      {"unterminated section", "k=v\n[name\nx=y", "k|v|v\nBAD lines=2"},
      {"byte-order mark before the first section", "\xEF\xBB\xBF[common]\nk=v",
       "[common]\nk|v|v\nEND lines=1"},
      {"byte-order mark before a key", "\xEF\xBB\xBFk=v", "k|v|v\nEND lines=0"},
      {"byte-order mark elsewhere is content", "k=v\n\xEF\xBB\xBF[s]",
       "k|v|v\n\xEF\xBB\xBF[s]||-\nEND lines=1"},
      {"bracket hidden in the comment", "[a # b]", "BAD lines=0"},
      {"no separator", "  just a line  \n", "just a line||-\nEND lines=1"},
      {"empty key", "=x", "|x|x\nEND lines=0"},
      {"blank value runs into the comment", "k= # c", "k||# c\nEND lines=0"},
      {"only a comment after =", "k=# c", "k||-\nEND lines=0"},
      {"second separator is value", "a=b=c", "a|b=c|b=c\nEND lines=0"},
      {"trailing tab kept", "k=v\t\n", "k|v\t|v\t\nEND lines=1"},
      {"front trims control bytes", "k=\t\x01v", "k|v|v\nEND lines=0"},
      {"high bytes are not blanks", "k=\xC3\xA9 ", "k|\xC3\xA9|\xC3\xA9\nEND lines=0"},
      {"quotes are plain", "\"k\" = \"v\"", "\"k\"|\"v\"|\"v\"\nEND lines=0"},
      {"zero byte ends the data", std::string("a=1\nb=2\0c=3\n", 12), "a|1|1\nb|2|2\nEND lines=1"},
      {"case kept", "[Users]\nAdmin=X", "[Users]\nAdmin|X|X\nEND lines=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.tokens) << c.name;
}

// A lone carriage return separates lines but does not advance the count. The seven lines therefore
// give lines=7 with either ending that has a line feed and lines=0 with "\r", while the tokens
// stay the same.
TEST(IniReaderTest, LineEndsGiveTheSameTokens) {
  const char* lines[] = {
      "[common]", "", "client_port = 4997 # port", "# c", "  ip_mask=10.*", "[users]", "admin=abc"};
  const char* expected =
      "[common]\nclient_port|4997|4997 # port\nip_mask|10.*|10.*\n[users]\nadmin|abc|abc\nEND";
  for (std::string end : {"\r\n", "\n", "\r"}) {
    std::string text;
    for (const char* l : lines) text += std::string(l) + end;
    std::string lf = end.find('\n') != std::string::npos ? " lines=7" : " lines=0";
    EXPECT_EQ(Parse(text), expected + lf) << "line end " << end.size();
  }
}

TEST(IniReaderTest, CommentAndEndAreStable) {
  IniReader r;
  std::string text = "a = 1 # first\nb=2\n";
  r.SetContents(text.data(), static_cast<int64_t>(text.size()));
  ASSERT_EQ(r.NextToken(), IniReader::KeyValue);
  EXPECT_EQ(std::string(r.Comment(), r.CommentLength()), "# first");
  ASSERT_EQ(r.NextToken(), IniReader::KeyValue);
  // The second pair has no comment, and the one from the first pair must not linger.
  EXPECT_EQ(r.Comment(), nullptr);
  EXPECT_EQ(r.NextToken(), IniReader::End);
  // Asking again after the end repeats End and leaves the line count alone.
  EXPECT_EQ(r.NextToken(), IniReader::End);
  EXPECT_EQ(r.Line(), 2);
}

TEST(IniReaderTest, SlashCommentsWhenAsked) {
  IniReader r;
  std::string text = "url=http://x // note\n";
  r.SetContents(text.data(), static_cast<int64_t>(text.size()));
  r.SetSlashComments(true);
  ASSERT_EQ(r.NextToken(), IniReader::KeyValue);
  EXPECT_STREQ(r.GetValue().CStr(), "http:");
  // Parse uses a new reader, where slash comments are off, so the same text now keeps "//" as part
  // of the value.
  EXPECT_EQ(Parse(text), "url|http://x // note|http://x // note\nEND lines=1");
}

TEST(IniReaderTest, OpenReadsTheFile) {
  namespace fs = std::filesystem;
  fs::path path =
      fs::temp_directory_path() / ("larch_ini_" + std::to_string(std::random_device()()) + ".ini");
  // 32 bytes are the first line with its ending (10), the pair (16), the zero byte, "junk" (4) and
  // the literal's own closing zero. The reader has to stop at the first zero, so "junk" never
  // shows.
  std::ofstream(path, std::ios::binary) << std::string("[common]\r\nclient_port=5000\0junk", 32);
  IniReader r;
  r.Open(path.string().c_str());
  EXPECT_EQ(Tokens(r), "[common]\nclient_port|5000|5000\nEND lines=1");
  // Removing the file lets the same reader and path serve for the failure case below.
  fs::remove(path);
  try {
    r.Open(path.string().c_str());
    FAIL() << "a missing file must raise";
  } catch (const IOException& e) {
    EXPECT_EQ(std::string(e.what()),
              "\"" + path.string() + "\": " + testsupport::ErrorText(platform::kErrorNotFound));
  }
}

// Where each token stands, and whether a zero byte ended the data before its end.
TEST(IniReaderTest, TokenLinesAndEarlyEnd) {
  // The zero byte is appended as a single char, because a string built from a plain literal would
  // end at it.
  const std::string text = std::string("\xEF\xBB\xBF# c\n\n[a]\r\nk=v\nx=1") + '\0' + "\ny=2\n";
  IniReader r;
  r.SetContents(text.data(), static_cast<int64_t>(text.size()));
  ASSERT_EQ(r.NextToken(), IniReader::Section);
  EXPECT_EQ(r.TokenLine(), 3);
  EXPECT_EQ(std::string(r.TokenLineStart(), 3), "[a]");
  ASSERT_EQ(r.NextToken(), IniReader::KeyValue);
  EXPECT_EQ(r.TokenLine(), 4);
  ASSERT_EQ(r.NextToken(), IniReader::KeyValue);
  EXPECT_EQ(r.TokenLine(), 5);
  EXPECT_EQ(r.NextToken(), IniReader::End);
  EXPECT_TRUE(r.StoppedBeforeEnd());  // "y=2" lies behind the zero byte
  // The cursor rests on the zero byte itself, at offset 20 in this text, not behind it.
  EXPECT_EQ(r.Cursor() - r.Data(), static_cast<std::ptrdiff_t>(text.find('\0')));

  IniReader whole;
  // Length 7 leaves out the literal's closing zero, so the reader meets the real end of the data
  // and not an early stop.
  whole.SetContents("a=1\nb=2", 7);
  while (whole.NextToken() != IniReader::End) {
  }
  EXPECT_FALSE(whole.StoppedBeforeEnd());
  EXPECT_EQ(whole.Cursor(), whole.DataEnd());
}

}  // namespace
