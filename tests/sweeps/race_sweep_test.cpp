// What someone else does to the files while a run works, at the worst
// moment, every time: in the fixed runs of the sweeps (tests/support/sweep.h), at
// each call where the program looks at a name or acts on it (the looks at
// .env and at each input and their opens, the open of the input directory
// and its lock, each output's look, its open or creation, the check of its
// name before its close, and its first write of the run), the test
// interposer changes that name right before the call: exchanged with a file or
// directory outside, moved aside for a symbolic link to it, replaced by a
// hard link to a file outside, a FIFO, a directory or a new file, removed,
// or the input directory renamed. Each outcome is held to the model
// (raceOutcome in tests/support/split_model.h): the exact line and status, and
// every entry of the working directory as the change left it with only
// the run's own outputs written, beside the input being read. No run may
// outlast a few seconds.
//
// A race is written in three places that change together: the interposer's
// action that makes it ("Actions" in tests/preload/fault_injection.cpp), apply()
// below, which makes the same change to the tree the test expects, and
// raceOutcome() (tests/support/split_model.cpp), what the run must do after it. A
// new kind of change needs all three; a new call to race at needs
// racePoints() below and raceOutcome().

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_keysplit.h"
#include "split_model.h"
#include "sweep.h"
#include "test_util.h"
#include "workspace.h"

namespace {

// A change to the file system as the interposer makes it (see "Actions" in
// tests/preload/fault_injection.cpp).
struct Action {
  std::string verb;
  std::string name;
  std::string second;  // the other name, link target or file, where the verb takes one
};

// What stands at a name at the point of a race.
enum class Nature { kFile, kMissing, kDirectory };

// `target` as a symbolic link at `name` names it: relative to the link's
// directory.
std::string fromLink(const std::string& name, const std::string& target) {
  std::string up;
  for (char c : name) {
    if (c == '/') up += "../";
  }
  return up + target;
}

// The actions that make `kind` happen to `name`; none when it cannot
// happen to what stands there (nothing to exchange or remove, a directory
// that is not empty). The input directory is first moved aside where
// something takes its place.
std::vector<Action> actionsFor(RaceKind kind, const std::string& name, Nature nature) {
  const bool dir = nature == Nature::kDirectory;
  std::vector<Action> actions;
  if (dir && kind != RaceKind::kExchange && kind != RaceKind::kRenameDirectory &&
      kind != RaceKind::kRemove) {
    actions.push_back({"rename", name, kMovedDir});
  }
  switch (kind) {
    case RaceKind::kExchange:
      if (nature != Nature::kMissing)
        actions.push_back({"exchange", name, dir ? kSwapDir : kSwapFile});
      break;
    case RaceKind::kSymlink:
      if (nature == Nature::kFile) actions.push_back({"rename", name, kMovedFile});
      actions.push_back({"symlink", name, dir ? kMovedDir : fromLink(name, kMovedFile)});
      break;
    case RaceKind::kHardLink:
      actions.push_back({"link", name, kVictimFile});
      break;
    case RaceKind::kFifo:
      actions.push_back({"fifo", name, ""});
      break;
    case RaceKind::kDirectory:
      actions.push_back({"dir", name, ""});
      break;
    case RaceKind::kFile:
      if (nature == Nature::kFile) actions.push_back({"rename", name, kMovedFile});
      actions.push_back({"file", name, ""});
      break;
    case RaceKind::kRemove:
      if (nature == Nature::kFile) actions.push_back({"remove", name, ""});
      break;
    case RaceKind::kRenameDirectory:
      actions.push_back({"rename", "in", kMovedDir});
      break;
  }
  return actions;
}

// The entries at `name` and below it, taken out of `tree`.
Tree takeOut(Tree& tree, const std::string& name) {
  Tree taken;
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == name || it->first.starts_with(name + "/")) {
      taken[it->first.substr(name.size())] = it->second;
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void putIn(Tree& tree, const std::string& name, const Tree& entries) {
  for (const auto& [rest, entry] : entries) tree[name + rest] = entry;
}

// `a` applied to `tree` as the interposer applies it to the file system.
void apply(const Action& a, Tree& tree) {
  if (a.verb == "exchange") {
    const Tree first = takeOut(tree, a.name), second = takeOut(tree, a.second);
    putIn(tree, a.name, second);
    putIn(tree, a.second, first);
  } else if (a.verb == "rename") {
    putIn(tree, a.second, takeOut(tree, a.name));
  } else {
    const std::string linked = a.verb == "link" ? tree.at(a.second) : "";
    takeOut(tree, a.name);
    if (a.verb == "symlink") tree[a.name] = "-> " + a.second;
    if (a.verb == "link") tree[a.name] = linked;
    if (a.verb == "fifo") tree[a.name] = "<fifo>";
    if (a.verb == "dir") tree[a.name] = "<dir>";
    if (a.verb == "file") tree[a.name] = kPlantedBytes;
  }
}

// A call of the undisturbed run at which a race is run.
struct RacePoint {
  size_t at;  // its position in the undisturbed run's calls
  RaceSite site;
  Nature nature;
  std::string call;  // "<word>|<path>|<how many such calls came before>"
  std::string name;  // what the program looks at or acts on there
};

std::vector<RacePoint> racePoints(const ModelScenario& m, const std::vector<std::string>& calls,
                                  std::pair<size_t, size_t> swept) {
  std::vector<RacePoint> points;
  std::map<std::string, int> seen;  // calls so far by word and path
  bool missing = false;             // what the last look at an output found
  std::set<std::string> written;    // outputs written to so far
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    const std::string call = c.word + "|" + c.path + "|" + std::to_string(seen[c.word + c.path]++);
    RacePoint p{i, RaceSite::kEnvLook, Nature::kFile, call, c.path};
    if (c.word == "stat" && m.isCheck(calls, i)) {
      p.site = RaceSite::kOutputCheck;
    } else if (c.word == "write" && m.isOutput(c.path)) {
      if (!written.insert(c.path).second) continue;
      p.site = RaceSite::kOutputWrite;
    } else if (c.word == "stat" && m.isOutput(c.path)) {
      missing = c.rest == "-> " + std::string(std::strerror(ENOENT));
      p.site = RaceSite::kOutputLook;
      p.nature = missing ? Nature::kMissing : Nature::kFile;
    } else if (c.word == "open" && m.isOutput(c.path)) {
      p.site = missing ? RaceSite::kOutputCreate : RaceSite::kOutputOpen;
      p.nature = missing ? Nature::kMissing : Nature::kFile;
    } else if ((c.word == "inspect" || c.word == "open") && m.isInput(c.path)) {
      p.site = c.word == "inspect" ? RaceSite::kInputLook : RaceSite::kInputOpen;
    } else if ((c.word == "open" || c.word == "flock") && c.path == m.dir()) {
      p.site = c.word == "open" ? RaceSite::kDirOpen : RaceSite::kDirLock;
      p.nature = Nature::kDirectory;
    } else if ((c.word == "inspect" || c.word == "open") && c.path == ".env") {
      p.site = c.word == "inspect" ? RaceSite::kEnvLook : RaceSite::kEnvOpen;
    } else {
      continue;
    }
    if (i >= swept.first && i < swept.second) points.push_back(p);
  }
  return points;
}

// Where the directory the run works in stands once `actions` are made: for
// a race before its open, wherever its name leads then; after it, wherever
// the directory that was opened has gone.
std::string workingDirectory(const RacePoint& p, const std::vector<Action>& actions,
                             const Tree& tree) {
  if (p.site == RaceSite::kEnvLook || p.site == RaceSite::kEnvOpen ||
      p.site == RaceSite::kDirOpen) {
    const auto entry = tree.find("in");
    return entry != tree.end() && entry->second.starts_with("-> ") ? entry->second.substr(3) : "in";
  }
  for (const Action& a : actions) {
    if ((a.verb == "rename" || a.verb == "exchange") && a.name == "in") return a.second;
  }
  return "in";
}

// The first call after `at` of `calls` that is a `word` call on the path of
// call `at`.
size_t nextCall(const std::vector<std::string>& calls, size_t at, const std::string& word) {
  const std::string path = parseCall(calls.at(at)).path;
  for (size_t i = at + 1; i < calls.size(); ++i) {
    const CallLine c = parseCall(calls[i]);
    if (c.word == word && c.path == path) return i;
  }
  throw std::logic_error("no " + word + " of " + path + " after " + calls.at(at));
}

// The outputs `run` wrote, as it left them.
Files outputsOf(const ModelRun& run) {
  Files outputs;
  for (const std::string& name : run.opened) outputs[name] = run.files.at(name);
  return outputs;
}

const RaceKind kKinds[] = {RaceKind::kExchange, RaceKind::kSymlink,        RaceKind::kHardLink,
                           RaceKind::kFifo,     RaceKind::kDirectory,      RaceKind::kFile,
                           RaceKind::kRemove,   RaceKind::kRenameDirectory};

const char* kindName(RaceKind kind) {
  static const char* const kNames[] = {"exchanged", "symbolic link",    "hard link",
                                       "FIFO",      "directory",        "new file",
                                       "removed",   "directory renamed"};
  return kNames[static_cast<int>(kind)];
}

using RaceSweepTest = SweepTest;

TEST_P(RaceSweepTest, EveryLookAndActMeetsEveryChange) {
  const auto start = std::chrono::steady_clock::now();
  const ModelScenario& m = model();
  const std::vector<RacePoint> points = racePoints(m, baseline_.calls, swept_);
  ASSERT_FALSE(points.empty());
  int races = 0;
  double longest = 0;
  for (const RacePoint& p : points) {
    FailingPoints failing;
    for (RaceKind kind : kKinds) {
      const std::vector<Action> actions = actionsFor(kind, p.name, p.nature);
      if (actions.empty()) continue;
      std::string rules;
      for (const Action& a : actions) {
        rules += p.call + "|1|before:" + a.verb + "=" + a.name;
        rules += (a.second.empty() ? "" : "," + a.second) + "\n";
      }
      SCOPED_TRACE(std::string(kindName(kind)) + " before " + baseline_.calls[p.at] + "\n" + rules);
      ++races;
      failing.start();
      const auto runStart = std::chrono::steady_clock::now();
      const SweepRun r = runWith(rules, 5, false);
      longest = std::max(
          longest,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count());

      // Where a failing run stops: at that call, or at a later one. The change
      // is made to the files as the run left them there: it moved or removed
      // names, and what the run wrote after it through its descriptors went
      // to the files wherever they then were.
      const RaceOutcome outcome = raceOutcome(p.site, kind);
      const size_t stop = outcome.kind == RaceOutcome::Kind::kFails && !outcome.word.empty()
                              ? nextCall(baseline_.calls, p.at, outcome.word)
                              : p.at;
      Tree want = withFiles(treeBefore(), "in", m.outputsBefore(baseline_.calls, stop));
      for (const Action& a : actions) apply(a, want);
      const std::string dir = workingDirectory(p, actions, want);
      ModelOutcome line{0, kOk, false};
      switch (outcome.kind) {
        case RaceOutcome::Kind::kUndisturbed:
          want = withFiles(std::move(want), dir, outputsOf(m.run()));
          break;
        case RaceOutcome::Kind::kInputReadsAs: {
          Inputs inputs = m.inputs();
          for (auto& [name, bytes] : inputs) {
            if ("in/" + name == p.name) bytes = outcome.text;
          }
          const ModelRun run = modelRun("in", m.before(), inputs);
          ASSERT_EQ(run.error, "") << "the race fixture's inputs split without failure";
          want = withFiles(std::move(want), dir, outputsOf(run));
          break;
        }
        case RaceOutcome::Kind::kFails:
          line = m.failingAt(baseline_.calls, stop, outcome.text);
          break;
        case RaceOutcome::Kind::kEnds:
          line = {1, outcome.text, false};
          break;
      }
      expectOutcome(r.result, line);
      expectSameFiles(r.tree, want);
      if (failing.tooMany()) break;
    }
  }
  reportSweep(s().name + ", race sweep (" + std::to_string(races) + " races, the longest run " +
                  std::to_string(longest).substr(0, 4) + " s)",
              static_cast<int>(points.size()), start);
}

INSTANTIATE_TEST_SUITE_P(Runs, RaceSweepTest, ::testing::Values(twoInputs(), manyOutputs()),
                         [](const auto& info) { return info.param->name; });

}  // namespace
