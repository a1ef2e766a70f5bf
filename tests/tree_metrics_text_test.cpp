/*
 * Checks the exact text metricsText makes of a TreeMetrics, comment lines, order and number
 * formats included, for a failed run and then for the success flag alone.
 */
#include <gtest/gtest.h>

#include "metrics_text.h"

namespace {

TEST(TreeMetricsTextTest, EveryFigureAsAGauge) {
  TreeMetrics m;
  m.directories = 1000;
  m.failed = 3;
  // Four decimals, to show rounding to three: 12.3456 becomes 12.346, where cutting off would give
  // 12.345.
  m.seconds = 12.3456;
  // Ten digits before the point must all be printed, and the half second padded to .500; a
  // stream's default six significant digits would lose both.
  m.endTime = 1797500000.5;
  m.success = false;
  EXPECT_EQ(metricsText(m),
            "# HELP keysplit_tree_directories Working directories of the last run.\n"
            "# TYPE keysplit_tree_directories gauge\n"
            "keysplit_tree_directories 1000\n"
            "# HELP keysplit_tree_failed_directories Directories of the last run that did not "
            "succeed, those never run included.\n"
            "# TYPE keysplit_tree_failed_directories gauge\n"
            "keysplit_tree_failed_directories 3\n"
            "# HELP keysplit_tree_duration_seconds How long the last run took.\n"
            "# TYPE keysplit_tree_duration_seconds gauge\n"
            "keysplit_tree_duration_seconds 12.346\n"
            "# HELP keysplit_tree_last_run_timestamp_seconds When the last run ended, in seconds "
            "since the epoch.\n"
            "# TYPE keysplit_tree_last_run_timestamp_seconds gauge\n"
            "keysplit_tree_last_run_timestamp_seconds 1797500000.500\n"
            "# HELP keysplit_tree_last_run_success 1 when every directory of the last run "
            "succeeded, else 0.\n"
            "# TYPE keysplit_tree_last_run_success gauge\n"
            "keysplit_tree_last_run_success 0\n");
  // Only the flag changes, so the end of the text is enough, its closing line feed included.
  m.success = true;
  EXPECT_TRUE(metricsText(m).ends_with("keysplit_tree_last_run_success 1\n"));
}

}  // namespace
