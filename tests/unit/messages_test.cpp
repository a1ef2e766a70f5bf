#include "messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "manual_page.h"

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

// The manual page's DIAGNOSTICS section shows every message and cause the
// program writes, so that an operator can look up any log line.
TEST(MessagesTest, EveryMessageIsInTheManualsDiagnostics) {
  const std::string diagnostics = collapseSpace(
      manualSection(renderedManualPage(KEYSPLIT_SOURCE_DIR "/man/keysplit.1"), "DIAGNOSTICS"));
  ASSERT_NE(diagnostics, "") << "mandoc could not render the manual page, or it has no DIAGNOSTICS";
  for (std::string_view text : kMessageTexts) {
    for (const std::string& piece : fixedPieces(text)) {
      EXPECT_NE(diagnostics.find(piece), std::string::npos) << "DIAGNOSTICS lacks: " << piece;
    }
  }
}

}  // namespace
