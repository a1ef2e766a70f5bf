#include "env_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EnvValueTest, ExpandReferences) {
  const EnvEntries known = {{"A", "1"}, {"D1", "in"}, {"X", "$A"}};
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"${A}x", "1x"},
      {"$A", "1"},
      {"$A}", "1"},
      {"${A", "1"},
      {"$A$A", "11"},
      {"$Ab", "1b"},
      {"[$A_B]", "[]"},
      {"$MISSING", ""},
      {"${D1}/$D1", "in/in"},
      {"$X", "$A"},  // not scanned again
      {"\\$A", "$A"},
      {"\\${A}", "${A}"},
      {"a\\b", "a\\b"},
      {"${a}", "${a}"},
      {"$a", "$a"},
      {"$ ${} $}", "$ ${} $}"},
      {"$(A) $($A)", "$(A) $(1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandReferences(c.value, known), c.want) << c.value;
  }
}

TEST(EnvValueTest, UnescapeDoubleQuoted) {
  const struct {
    std::string inner;
    std::string want;
  } cases[] = {
      {R"(a\nb\rc\td\\e\"f)", "a\nb\rctd\\e\"f"},
      {R"(x\\n)", "x\\n"},
      {"a\\\nb", "a\nb"},
      {R"(\$A \\$)", R"(\$A \$)"},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescapeDoubleQuoted(c.inner), c.want) << c.inner;
  }
}

TEST(EnvValueTest, UnquotedValue) {
  const EnvEntries known = {{"A", "1"}, {"H", "a #b"}};
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"/data/in   # input directory", "/data/in"},
      {"/data/my dir", "/data/my dir"},
      {" \t x \t", "x"},
      {"# note", "# note"},
      {"a #b #c", "a #b"},
      {"a#b", "a#b"},
      {"\xc2\xa0x\xc2\x85#c\xc2\xa0", "x"},
      {"", ""},
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\xac \xdf\xbf\xe0\xa0\x80", "\xe2\x82\xac \xdf\xbf\xe0\xa0\x80"},
      {"${A}/in # c", "1/in"},
      {"$H", "a #b"},  // expanded after the comment is cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unquotedValue(c.raw, known), c.want) << testing::PrintToString(c.raw);
  }
}

}  // namespace
