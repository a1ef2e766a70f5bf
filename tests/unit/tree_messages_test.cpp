#include "tree_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "manual_page.h"

namespace {

// keysplit-tree(1) shows every text keysplit-tree writes: its OUTPUT what
// stands in a directory's line and the closing count, its DIAGNOSTICS what
// goes to standard error, so that an operator can look up any line.
TEST(TreeMessagesTest, EveryTextIsInTheManualPage) {
  const std::string page =
      collapseSpace(renderedManualPage(KEYSPLIT_SOURCE_DIR "/man/keysplit-tree.1"));
  ASSERT_NE(page, "") << "mandoc could not render keysplit-tree(1)";
  for (const std::string_view text : kTreeMessageTexts) {
    for (const std::string& piece : fixedPieces(text)) {
      EXPECT_NE(page.find(piece), std::string::npos) << "keysplit-tree(1) lacks: " << piece;
    }
  }
}

}  // namespace
