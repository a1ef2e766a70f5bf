// The fixed runs that the fault, crash and race sweeps take apart call by
// call, and the fixture they share: each test first makes the undisturbed
// run, under the interposer, and holds it to the model before it disturbs
// a run at each of its calls in turn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"
#include "workspace.h"

struct SweepScenario {
  std::string name;
  ModelScenario model;
  // From the undisturbed run's calls, the range [first, last) that is swept.
  std::pair<size_t, size_t> (*swept)(const std::vector<std::string>& calls);
};

// Two inputs that cross every boundary the buffering has.
const SweepScenario* twoInputs();
// One input with enough keys that lines are placed a batch at a time.
const SweepScenario* manyOutputs();

// Names a scenario in the test's messages; GoogleTest looks for this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const SweepScenario* s, std::ostream* os);

// A run of a scenario, and what it left: the calls the interposer saw and
// every entry of the working directory.
struct SweepRun {
  RunResult result;
  std::vector<std::string> calls;
  Tree tree;
};

class SweepTest : public ::testing::TestWithParam<const SweepScenario*> {
 protected:
  void SetUp() override;

  static const SweepScenario& s() { return *GetParam(); }
  static const ModelScenario& model() { return s().model; }

  // The working directory of the scenario before a run: .env, the input
  // directory "in", and outside it what races use (kVictimFile and the
  // like), which no run may change.
  static void fill(Workspace& w);
  // The entries fill() makes.
  static Tree treeBefore();

  // Runs the scenario in a fresh working directory with the interposer's
  // `rules`; without `logCalls`, the run's calls are not recorded, which
  // spares it a write per call.
  static SweepRun runWith(const std::string& rules, int timeoutSeconds = 10, bool logCalls = true);
  // The same in `w`, which fill() has made, for a caller that goes on with
  // the files the run left.
  static SweepRun runIn(Workspace& w, const std::string& rules, int timeoutSeconds = 10,
                        bool logCalls = true);

  // Positions in the undisturbed run's calls, by kind, kinds in the order
  // they first appear.
  std::vector<std::pair<std::string, std::vector<size_t>>> kinds() const;

  // Whether position `p` of the undisturbed run's calls is swept.
  bool swept(size_t p) const { return p >= swept_.first && p < swept_.second; }

  SweepRun baseline_;
  std::pair<size_t, size_t> swept_;
};

// `tree` with the files of the input directory `dir` set to `files`, as
// they are once a run has made them so.
Tree withFiles(Tree tree, const std::string& dir, const Files& files);

// A sweep goes on past a failing point, so that one fault does not hide
// the others, and leaves a kind of call after a few: those tell the story.
class FailingPoints {
 public:
  void start();
  bool tooMany();

 private:
  int before_ = 0;
  int count_ = 0;
};

// Prints a figure for the record of the run: `points` points of `what`
// since `since`.
void reportSweep(const std::string& what, int points, std::chrono::steady_clock::time_point since);
