// Every call the real binary makes on files, failed in turn: fixed runs (two
// inputs, and one with enough keys that lines are placed a batch at a
// time, tests/support/sweep.h), and for each kind of call seen in an undisturbed
// run of one (opens and inspections, the directory's lock, reads, writes,
// closes, truncations, stats, the directory listing, the log line's write)
// the first such call fails, then the second, and so on to the last. Each
// outcome is held to the split model (tests/support/split_model.h): the one log
// line and the status, every entry of the working directory, what was
// called after the failure. The same sweep interrupts and shortens every
// read and write, which must change nothing, and kills the process at
// every call, after which a plain rerun must produce the full outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "run_keysplit.h"
#include "split_model.h"
#include "sweep.h"
#include "test_util.h"
#include "workspace.h"

namespace {

const std::string kEio = std::strerror(EIO);

std::string rule(const std::string& word, size_t n, const std::string& effect) {
  return word + "|*|" + std::to_string(n) + "|1|" + effect;
}

// After a failure the program only winds down: it releases what it holds,
// may look again at what failed, and writes its line. Everything it opened
// is closed.
void expectWindDown(const std::vector<std::string>& calls, size_t at, const std::string& failed) {
  for (size_t i = at + 1; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    const bool ok =
        c.word == "close" || c.word == "uninspect" || c.word == "closedir" ||
        ((c.word == "write" || c.word == "writev") && c.path == "<stdout>") ||
        ((c.word == "stat" || c.word == "fstat" || c.word == "inspect") && c.path == failed);
    EXPECT_TRUE(ok) << "after the failure: " << calls[i];
  }
  std::map<std::string, int> held;
  for (const std::string& line : calls) {
    const CallLine c = parseCall(line);
    if (c.rest.find("-> ") != std::string::npos && c.word != "close") continue;  // failed
    if (c.word == "open" || c.word == "inspect" || c.word == "opendir") ++held[c.path];
    if (c.word == "close" || c.word == "uninspect" || c.word == "closedir") --held[c.path];
  }
  for (const auto& [path, count] : held) EXPECT_EQ(count, 0) << path << " left open";
}

using FaultSweepTest = SweepTest;

// Every call fails with EIO in turn, and every write moves nothing in turn.
TEST_P(FaultSweepTest, EveryCallFailsInTurn) {
  const auto start = std::chrono::steady_clock::now();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    struct Effect {
      std::string rule;
      std::string cause;   // in the log line
      std::string result;  // of the failing call in the call log
    };
    std::vector<Effect> effects = {{"EIO", kEio, kEio}};
    if (word == "write" || word == "writev")
      effects.push_back({"short=0", "no bytes written", "0"});
    for (const Effect& effect : effects) {
      for (size_t n = 0; n < at.size(); ++n) {
        const size_t p = at[n];
        if (!swept(p)) continue;
        SCOPED_TRACE(effect.rule + " at call " + std::to_string(n + 1) + " of kind " + word + ": " +
                     baseline_.calls[p]);
        ++points;
        failing.start();
        const SweepRun r = runWith(rule(word, n, effect.rule));
        const ModelOutcome want = model().failingAt(baseline_.calls, p, effect.cause);
        expectOutcome(r.result, want);
        ASSERT_GT(r.calls.size(), p);
        const CallLine failed = parseCall(baseline_.calls[p]);
        expectSameCalls(
            std::vector(r.calls.begin(), r.calls.begin() + static_cast<long>(p)),
            std::vector(baseline_.calls.begin(), baseline_.calls.begin() + static_cast<long>(p)));
        EXPECT_TRUE(r.calls[p].starts_with(failed.word + " " + failed.path) &&
                    r.calls[p].ends_with("-> " + effect.result))
            << r.calls[p];
        if (want.status == 0) {
          // Not examined: the run goes on exactly as without the failure.
          std::vector<std::string> rest(r.calls.begin() + static_cast<long>(p) + 1, r.calls.end());
          expectSameCalls(rest, std::vector(baseline_.calls.begin() + static_cast<long>(p) + 1,
                                            baseline_.calls.end()));
          expectSameFiles(r.tree, baseline_.tree);
        } else {
          expectWindDown(r.calls, p, failed.path);
          expectSameFiles(r.tree,
                          withFiles(treeBefore(), "in", model().outputsBefore(baseline_.calls, p)));
        }
        if (failing.tooMany()) break;
      }
    }
    // And there is no further call of the kind to fail.
    SCOPED_TRACE("one call of kind " + word + " more than the run makes");
    const SweepRun r = runWith(rule(word, at.size(), "EIO"));
    EXPECT_EQ(r.result.err,
              "fault injection: rule never fired: " + rule(word, at.size(), "EIO") + "\n");
  }
  reportSweep(s().name + ", fault sweep (EIO at every call, nothing moved at every write)", points,
              start);
}

TEST_P(FaultSweepTest, InterruptedAndShortCallsChangeNothing) {
  const auto start = std::chrono::steady_clock::now();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    if (word != "read" && word != "write" && word != "writev") continue;
    for (size_t n = 0; n < at.size(); ++n) {
      const size_t p = at[n];
      if (!swept(p)) continue;
      for (const char* effect : {"EINTR", "short=1"}) {
        SCOPED_TRACE(std::string(effect) + " at call " + std::to_string(n + 1) + " of kind " +
                     word + ": " + baseline_.calls[p]);
        ++points;
        failing.start();
        const SweepRun r = runWith(rule(word, n, effect));
        expectOutcome(r.result, {0, kOk, false});
        expectSameFiles(r.tree, baseline_.tree);
        if (std::string(effect) == "EINTR") {
          // Made again at once, and the run goes on as it would have.
          std::vector<std::string> want = baseline_.calls;
          const CallLine c = parseCall(baseline_.calls[p]);
          want.insert(want.begin() + static_cast<long>(p),
                      c.word + " " + c.path + " " + c.rest.substr(0, c.rest.find(" -> ")) + " -> " +
                          std::strerror(EINTR));
          expectSameCalls(r.calls, want);
        }
        if (failing.tooMany()) break;
      }
    }
  }
  reportSweep(s().name + ", fault sweep (EINTR and short count at every read and write)", points,
              start);
}

TEST_P(FaultSweepTest, KilledAtEveryCallThenRerun) {
  const auto start = std::chrono::steady_clock::now();
  const ModelScenario& m = model();
  int points = 0;
  for (const auto& [word, at] : kinds()) {
    FailingPoints failing;
    for (size_t n = 0; n < at.size(); ++n) {
      const size_t p = at[n];
      if (!swept(p)) continue;
      SCOPED_TRACE("killed at call " + std::to_string(n + 1) + " of kind " + word + ": " +
                   baseline_.calls[p]);
      ++points;
      failing.start();
      Workspace w;
      fill(w);
      const SweepRun killed = runIn(w, rule(word, n, "kill"), 10, false);
      EXPECT_EQ(killed.result.exitStatus, -1) << "not killed";
      EXPECT_EQ(killed.result.out, "");
      EXPECT_EQ(killed.result.err, "");

      // What an operator finds: every output as it was before the run, or a
      // byte prefix of what the input that last opened it gives it.
      const Tree found = readFiles(w.dir / "in");
      for (const auto& [name, bytes] : found) {
        if (m.isInput("in/" + name)) continue;
        // What it held before the open that came last, and who opened it.
        auto old = m.before().find(name);
        std::string held = old == m.before().end() ? "" : old->second;
        std::string opener;
        std::string input;
        for (size_t i = 0; i < p; ++i) {
          const CallLine c = parseCall(baseline_.calls[i]);
          if (c.word == "open" && m.isInput(c.path)) input = c.path;
          if (c.word != "open" || c.path != "in/" + name) continue;
          if (!opener.empty()) held = m.split(opener).contents.at(name);
          opener = input;
        }
        EXPECT_TRUE(bytes == held ||
                    (!opener.empty() && m.split(opener).contents.at(name).starts_with(bytes)))
            << name << " holds neither what it held nor a prefix of its new content";
      }
      // Exactly what the calls made before the kill leave, and nothing else
      // changed.
      expectSameFiles(killed.tree,
                      withFiles(treeBefore(), "in", m.outputsBefore(baseline_.calls, p)));

      // A plain rerun repairs everything.
      expectOutcome(w.run(nullptr), {0, kOk, false});
      expectSameFiles(readFiles(w.dir / "in"), m.run().files);
      if (failing.tooMany()) break;
    }
  }
  reportSweep(s().name + ", crash sweep (SIGKILL at every call, then a rerun)", points, start);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweepTest, ::testing::Values(twoInputs(), manyOutputs()),
                         [](const auto& info) { return info.param->name; });

// Emptying an empty file changes nothing in it, but on ext4 it marks the
// file as replaced by truncation, and its close then writes all its data
// back at once: a run took twice as long as a copy of its input. So only an
// output that holds something is truncated; the model leaves this out.
TEST(FaultSweepTruncationTest, OnlyOutputsThatHoldDataAreTruncated) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  Workspace w;
  w.put("in/A.TXT", "full;1\nempty;2\nnew;3\n");
  w.put("in/TR_full.txt", "old\n");
  w.put("in/TR_empty.txt", "");
  w.expectSuccess(w.runWith(""));
  std::vector<std::string> truncated;
  for (const std::string& line : w.interposer.calls()) {
    if (line.starts_with("ftruncate ")) truncated.push_back(line);
  }
  EXPECT_EQ(truncated, (std::vector<std::string>{"ftruncate in/TR_full.txt 0"}));
  EXPECT_EQ(w.outputs(), (Outputs{{"TR_full.txt", "full;1\n"},
                                  {"TR_empty.txt", "empty;2\n"},
                                  {"TR_new.txt", "new;3\n"}}));
}

}  // namespace
