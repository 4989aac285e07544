/*
 * Checks conversions between UTF-8, Windows-1251 and UTF-16 units, and the wire text form built on
 * them. Small helpers wrap each conversion in std::string so that the tests can compare whole byte
 * sequences. Wire text uses one byte per character when that can be turned back without loss, and
 * otherwise a two-byte marker followed by the UTF-8 text.
 */
#include "base/text_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string Bytes(const CountedString& s) {
  return std::string(s.CStr(), s.Length());
}
std::string ToAnsi(const std::string& utf8) {
  CountedString out;
  Utf8ToAnsi(CountedString(utf8.data(), static_cast<int32_t>(utf8.size())), out);
  return Bytes(out);
}
std::string ToUtf8(const std::string& ansi) {
  CountedString out;
  AnsiToUtf8(CountedString(ansi.data(), static_cast<int32_t>(ansi.size())), out);
  return Bytes(out);
}
std::string Encode(const std::string& utf8) {
  CountedString out;
  EncodeWireText(CountedString(utf8.c_str()), out);
  return Bytes(out);
}
std::string Decode(const std::string& wire) {
  CountedString out;
  DecodeWireText(CountedString(wire.data(), static_cast<int32_t>(wire.size())), out);
  return Bytes(out);
}
}  // namespace

TEST(TextConvertTest, Utf8ToAnsiVectors) {
  struct Row {
    std::string utf8, ansi;
  } rows[] = {
      {"Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"\u20AC", "\x88"},    // euro sign
      {"\u65E5", "?"},       // no Windows-1251 form
      {"\U0001F600", "?"},   // above U+FFFF
      {"\uFFFD", "\x98"},    // replacement character
      {"\xC2\x98", "\x98"},  // U+0098 and back
      {"ab\xD0", "ab"},      // cut-off 2-byte sequence ends the text
      {"a\x80z", "a?z"},     // stray continuation: code point 0x80, no byte
      {"a\xA0z", "a\xA0z"},  // stray byte 0xA0 = U+00A0, which has a byte
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(ToAnsi(r.utf8), r.ansi) << r.utf8;
}

TEST(TextConvertTest, AnsiToUtf8Vectors) {
  EXPECT_EQ(ToUtf8("\x98"), "\xC2\x98");
  EXPECT_EQ(ToUtf8("\xB9"), "\u2116");  // numero sign
  EXPECT_EQ(ToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(ToUtf8("plain"), "plain");
  CountedString out("old");
  // The cast makes the argument a null text pointer. The result is cleared, not left at "old".
  AnsiToUtf8(static_cast<const char*>(nullptr), out);
  EXPECT_EQ(out.Length(), 0);
  // every byte survives the round trip
  for (int b = 1; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ToAnsi(ToUtf8(one)), one) << b;
  }
}

TEST(TextConvertTest, WideToUtf8EncodesEachUnitAlone) {
  const char16_t pair[] = {0xD83D, 0xDE00};
  CountedString out;
  WideToUtf8(pair, 2, out);
  EXPECT_EQ(out.Length(), 6);
  // The two halves of a surrogate pair are encoded separately, 3 bytes each, instead of being
  // joined into one 4-byte character.
  EXPECT_EQ(Bytes(out), "\xED\xA0\xBD\xED\xB8\x80");
  const char16_t mixed[] = {u'a', 0x0416, 0x20AC};
  WideToUtf8(mixed, 3, out);
  EXPECT_EQ(Bytes(out), "a\u0416\u20AC");
}

TEST(TextConvertTest, WireTextUsesAnsiWhenReversibleElseMarker) {
  EXPECT_EQ(Encode("Ключ"), ToAnsi("Ключ"));
  EXPECT_EQ(Encode("Ключ").size(), 4u);
  std::string smiley = "Ключ \u263A";
  std::string wire = Encode(smiley);
  EXPECT_EQ(wire, std::string("\x07\x0B", 2) + smiley);
  // 2 marker bytes, 8 for the four Cyrillic letters, 1 for the blank and 3 for the symbol.
  EXPECT_EQ(wire.size(), 14u);
  EXPECT_EQ(Encode(""), "");
  // U+0098 has a byte that converts back to it, while the unconvertible character would come back
  // as '?' and so needs the marker.
  for (const std::string& text : {std::string("Ключ"), smiley, std::string("a\xC2\x98"),
                                  std::string("x\u65E5y"), std::string("")})
    EXPECT_EQ(Decode(Encode(text)), text);
  EXPECT_EQ(Decode(std::string("\x07\x0B", 2)), "");
  // One byte can't be the marker, so it is kept as text.
  EXPECT_EQ(Decode("\x07"), "\x07");
}
