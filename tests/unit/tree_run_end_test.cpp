/*
 * Checks how endOf turns the facts of a finished run into one line and a verdict. The run's own
 * log line is shown without its line feed; otherwise a text in parentheses says what happened. A
 * log line does not make a success: a run killed after its "ok" keeps the line but fails.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "run_end.h"

namespace {

// Every way a run can end, and the line and outcome each gets.
TEST(TreeRunEndTest, EveryEndingItsLine) {
  const struct {
    const char* what;
    // By position: whether a signal ended the run, that signal or the exit status, and its output
    // or an error's text; then, if given, output unreadable, time limit reached, and the signal of
    // a stop. A stop counts only if it ended the run: with exit status 0 the run's own line
    // stands.
    RunFacts facts;
    std::string line;
    bool succeeded;
  } cases[] = {
      {"success", {false, 0, "2026-12-18 06:00:00 - ok\n"}, "2026-12-18 06:00:00 - ok", true},
      {"failure",
       {false, 1, "2026-12-18 06:00:00 Error - x\n"},
       "2026-12-18 06:00:00 Error - x",
       false},
      {"status 0 without a line", {false, 0, ""}, "(no log line, exit status 0)", true},
      {"another status, no line", {false, 3, ""}, "(no log line, exit status 3)", false},
      {"not entered",
       {false, kRunNotStarted, "cannot enter: No such file or directory"},
       "(cannot enter: No such file or directory)",
       false},
      {"killed", {true, SIGSEGV, ""}, "(no log line, killed by SIGSEGV)", false},
      {"killed after its line",
       {true, SIGKILL, "2026-12-18 06:00:00 - ok\n"},
       "2026-12-18 06:00:00 - ok",
       false},
      {"time limit", {true, SIGTERM, "", false, true}, "(stopped after the 1.5 s limit)", false},
      {"stopped", {true, SIGINT, "", false, false, SIGINT}, "(stopped by SIGINT)", false},
      {"stopped, but it had ended", {false, 0, "t - ok\n", false, false, SIGTERM}, "t - ok", true},
      {"output lost",
       {false, 0, "Input/output error", true},
       "(cannot read its output: Input/output error)",
       false},
      {"an unknown signal", {true, 64, ""}, "(no log line, killed by signal 64)", false},
  };
  for (const auto& c : cases) {
    // The limit's text, shown only in the time limit row.
    const RunEnd end = endOf(c.facts, "1.5");
    EXPECT_EQ(end.line, c.line) << c.what;
    EXPECT_EQ(end.succeeded, c.succeeded) << c.what;
  }
}

}  // namespace
