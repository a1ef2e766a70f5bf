/*
 * Checks that appendEscaped doubles a backslash, turns a line feed into a backslash and an n,
 * copies other bytes, NUL included, and keeps what the string already held.
 */
#include <gtest/gtest.h>

#include "line_escape.h"

namespace {

TEST(TreeLineEscapeTest, OnlyBackslashesAndLineFeedsChange) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"", ""},
      {"plain name", "plain name"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\n", "\\\\n"},
      {"\n\n\\", "\\n\\n\\\\"},
      {std::string("cr\r tab\t nul\0 ff\xff", 16), std::string("cr\r tab\t nul\0 ff\xff", 16)},
  };
  for (const auto& c : cases) {
    std::string out = "x: ";
    appendEscaped(out, c.text);
    EXPECT_EQ(out, "x: " + c.escaped);
  }
}

}  // namespace
