#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

TEST(Utf8Test, DecodeRejectsWhatIsNotUtf8) {
  const struct {
    std::string bytes;
    char32_t codePoint;
    unsigned length;  // not size_t: the table packs without padding
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},  // the first character that takes three bytes
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xc0\x80", 0xFFFD, 1, false},     // overlong
      {"\xe0\x80\x80", 0xFFFD, 1, false},
      {"\xf0\x80\x80\x80", 0xFFFD, 1, false},
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xc3", 0xFFFD, 1, false},              // cut short
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    Utf8Char d = decodeUtf8(c.bytes, 0);
    EXPECT_EQ(d.codePoint, c.codePoint) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
    if (c.valid) {
      std::string encoded;
      appendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.bytes);
      Utf8Char last = decodeLastUtf8("x" + c.bytes);
      EXPECT_EQ(last.codePoint, c.codePoint);
      EXPECT_EQ(last.length, c.length);
    } else {
      EXPECT_FALSE(decodeLastUtf8("x" + c.bytes).valid) << c.bytes;
    }
  }
}

TEST(Utf8Test, WhiteSpaceIsExactlyUnicodes) {
  for (const std::string& space : unicodeWhiteSpaceBeyondAscii()) {
    const Utf8Char c = decodeUtf8(space, 0);
    ASSERT_TRUE(c.valid && c.length == space.size());
    EXPECT_TRUE(isUnicodeSpace(c.codePoint)) << std::hex << static_cast<unsigned>(c.codePoint);
  }
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '}) EXPECT_TRUE(isUnicodeSpace(c));
  // Neighbours and look-alikes that are not white space.
  for (char32_t c : {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                     0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                     0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Utf8Test, TrimOnlyUnicodeWhiteSpace) {
  EXPECT_EQ(trimUnicodeSpace("\xe2\x80\xa8 a b\xe3\x80\x80\n"), "a b");
  EXPECT_EQ(trimUnicodeSpace("\xc2\xa0"), "");
  EXPECT_EQ(trimUnicodeSpace("\xa0 a \xa0"), "\xa0 a \xa0");
  EXPECT_EQ(trimUnicodeSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero width space is not white
}

TEST(Utf8Test, TrimTrailingKeepsTheStart) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {" a \xe3\x80\x80\n", " a"},
      {"a\xc2\xa0\xc2\x85", "a"},
      {"a \xa0 ", "a \xa0"},               // a lone A0 byte is not white space and stops it
      {"\x80\xe2\x80\x83", "\x80"},        // a stray byte before a space does not hide it
      {"\xe2\x80\x8b\t", "\xe2\x80\x8b"},  // zero width space is not white
      {"\t\xe2\x80\xa9 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimTrailingUnicodeSpace(c.text), c.want) << testing::PrintToString(c.text);
  }
}
