#include "tree_run.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The exit status of every combination that matters: a stop wins over
// everything, a file or log line not written over a failed directory, and
// only a full success is 0.
TEST(TreeRunTest, TheExitStatusOfEachOutcome) {
  const auto outcome = [](int stop, bool ok, bool halted, bool files, bool log, bool out) {
    TreeOutcome o;
    o.stopSignal = stop;
    o.allSucceeded = ok;
    o.halted = halted;
    o.filesWritten = files;
    o.logLost = log;
    o.outputLost = out;
    return o;
  };
  const struct {
    TreeOutcome outcome;
    int status;
  } cases[] = {
      {outcome(0, true, false, true, false, false), 0},
      {outcome(0, false, false, true, false, false), 1},
      {outcome(0, true, true, true, false, false), 1},
      {outcome(0, true, false, true, false, true), 1},
      {outcome(0, true, false, false, false, false), 2},
      {outcome(0, true, false, true, true, false), 2},
      {outcome(0, false, true, false, true, true), 2},
      {outcome(SIGTERM, true, false, true, false, false), 143},
      {outcome(SIGINT, false, true, false, true, true), 130},
      {outcome(SIGHUP, true, false, true, false, false), 129},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(treeExitStatus(c.outcome), c.status)
        << c.outcome.stopSignal << c.outcome.allSucceeded << c.outcome.halted
        << c.outcome.filesWritten << c.outcome.logLost << c.outcome.outputLost;
  }
}

}  // namespace
