/*
 * Checks quoteText case by case: the result is wrapped in double quotes, printable characters keep
 * their bytes, and the rest become escapes. Many rows put an escaped character next to a printable
 * neighbour, which pins the edges of the unprintable ranges.
 */
#include "quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(QuotedTextTest, EscapesWhatIsNotPrintable) {
  const struct {
    const char* what;
    // A std::string, because one case starts with a NUL byte, at which a plain C string would end.
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain text and the other quote", "a b'c", R"("a b'c")"},
      {"quote and backslash", R"(say "\")", R"("say \"\\\"")"},
      {"C escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", "\0\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
      {"bytes outside UTF-8, each on its own", "\xff\xe2\x82\xc0\x80", R"("\xff\xe2\x82\xc0\x80")"},
      {"a real U+FFFD is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"Latin-1 controls, no-break space and soft hyphen", "\xc2\x80\xc2\x85\xc2\xa0\xc2\xad",
       R"("\u0080\u0085\u00a0\u00ad")"},
      {"printable Latin-1 around them", "\xc2\xa1\xc2\xac\xc2\xae\xc3\xbf",
       "\"\xc2\xa1\xc2\xac\xc2\xae\xc3\xbf\""},
      // Characters that are not printable, each beside a printable neighbour.
      {"Arabic number mark above, then cube root", "\xd8\x85\xd8\x86", "\"\\u0605\xd8\x86\""},
      {"right-to-left mark, then a hyphen", "\xe2\x80\x8f\xe2\x80\x90", "\"\\u200f\xe2\x80\x90\""},
      {"narrow no-break space, then per mille", "\xe2\x80\xaf\xe2\x80\xb0",
       "\"\\u202f\xe2\x80\xb0\""},
      {"nominal digit shapes, then superscript zero", "\xe2\x81\xaf\xe2\x81\xb0",
       "\"\\u206f\xe2\x81\xb0\""},
      {"ideographic space and byte-order mark", "\xe3\x80\x80\xef\xbb\xbf", R"("\u3000\ufeff")"},
      {"private use, then a compatibility ideograph", "\xee\x80\x80\xef\xa3\xbf\xef\xa4\x80",
       "\"\\ue000\\uf8ff\xef\xa4\x80\""},
      {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xf0\x9f\xbf\xbf", R"("\ufdd0\ufffe\U0001ffff")"},
      {"last of the noncharacter block, then a printable ligature", "\xef\xb7\xaf\xef\xb7\xb0",
       "\"\\ufdef\xef\xb7\xb0\""},
      {"beyond the first plane", "\xf0\x9f\x98\x80\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf",
       "\"\xf0\x9f\x98\x80\\U000e0001\\U0010ffff\""},
      {"accented letters and symbols kept", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.want) << c.what;
}

}  // namespace
