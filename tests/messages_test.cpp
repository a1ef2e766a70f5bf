#include "messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(MessagesTest, FillReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fillMessage(MessageFormat<3>("a %s b %v c %q"), "1", "2", "\"3\""), "a 1 b 2 c \"3\"");
  EXPECT_EQ(fillMessage(kInputFailed, "in/A.TXT", std::string("why")),
            "Error - procesando archivo in/A.TXT: why");
  // Inserted text is not looked at again, and other percent signs stay.
  EXPECT_EQ(fillMessage(MessageFormat<2>("%s and %v"), "%v", "x"), "%v and x");
  EXPECT_EQ(fillMessage(MessageFormat<1>("100% %d %s"), "x"), "100% %d x");
  EXPECT_EQ(fillMessage(kSuccess), kSuccess.text);
}

// A call with another number of values than the format's placeholders does
// not build.
template <typename... Values>
constexpr bool kFills = requires(Values... values) {
  fillMessage(kInputFailed, values...);
};
static_assert(kFills<std::string_view, std::string_view>);
static_assert(!kFills<std::string_view>);
static_assert(!kFills<std::string_view, std::string_view, std::string_view>);
static_assert(countPlaceholders("%s %v %q %d 100%") == 3);

// Runs of white space (line breaks and no-break spaces included) as one blank.
std::string collapseSpace(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool nbsp = text.compare(i, 2, "\xc2\xa0") == 0;
    if (nbsp || text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
      if (nbsp) ++i;
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The manual page as text, on lines too long to wrap, without the
// overstriking that marks bold and underlined words.
std::string renderedManualPage() {
  const std::string command =
      "mandoc -T utf8 -O width=1000 '" KEYSPLIT_SOURCE_DIR "/man/keysplit.1' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string raw;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) raw.append(buf, n);
  if (::pclose(pipe) != 0) return "";
  std::string text;
  for (char c : raw) {
    if (c != '\b') {
      text.push_back(c);
      continue;
    }
    // "x\bx" is bold, "_\bx" underlined: drop what the backspace takes back,
    // a whole UTF-8 character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.pop_back();
    }
    if (!text.empty()) text.pop_back();
  }
  return text;
}

// The fixed pieces of a message format, between its placeholders; pieces of
// punctuation alone say nothing and are left out.
std::vector<std::string> fixedPieces(std::string_view format) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= format.size(); ++i) {
    if (i < format.size() && !isPlaceholder(format, i)) continue;
    std::string piece = collapseSpace(std::string(format.substr(start, i - start)));
    while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (piece.size() > 2) pieces.push_back(piece);
    start = i + 2;
    ++i;
  }
  return pieces;
}

// The section of the rendered manual page headed `name`: its lines up to the
// next heading, which starts at the left margin.
std::string manualSection(const std::string& page, const std::string& name) {
  const size_t head = page.find("\n" + name + "\n");
  if (head == std::string::npos) return "";
  size_t end = head + name.size() + 2;
  while (end < page.size() && (page[end] == ' ' || page[end] == '\n')) {
    end = std::min(page.find('\n', end), page.size()) + 1;
  }
  return page.substr(head, end - head);
}

// The manual page's DIAGNOSTICS section shows every message and cause the
// program writes, so that an operator can look up any log line.
TEST(MessagesTest, EveryMessageIsInTheManualsDiagnostics) {
  const std::string diagnostics = collapseSpace(manualSection(renderedManualPage(), "DIAGNOSTICS"));
  ASSERT_NE(diagnostics, "") << "mandoc could not render the manual page, or it has no DIAGNOSTICS";
  for (std::string_view text : kMessageTexts) {
    for (const std::string& piece : fixedPieces(text)) {
      EXPECT_NE(diagnostics.find(piece), std::string::npos) << "DIAGNOSTICS lacks: " << piece;
    }
  }
}

}  // namespace
