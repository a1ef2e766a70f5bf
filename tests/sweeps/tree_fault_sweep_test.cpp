// Every call keysplit-tree itself makes on a two-directory run, failed in
// turn with the interposer (tests/preload/fault_injection.cpp): its walk, its lists,
// its log and metrics, its forks, pipes and the reads of its runs' lines,
// and its lines. Each run must end with an honest status, a line that says
// what went wrong, lists that never name as succeeded a directory whose
// work is not done, and nothing left behind; never a success that did not
// happen. The runs themselves, forked children, are not touched: their
// calls are keysplit's, swept by fault_sweep_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "patterns.h"
#include "split_model.h"
#include "tree_workspace.h"

namespace {

const std::vector<std::string> kDirs = {"./t/a", "./t/b"};

struct Scenario {
  std::string name;
  std::vector<std::string> args;
  bool cron;      // with --log and --metrics
  bool fromRuns;  // only the calls from the first run's pipe on: those
                  // before it are the other scenario's as well
};

// The name GoogleTest looks for, to print a scenario in its messages.
void PrintTo(const Scenario& s, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << s.name;
}

class TreeFaultSweepTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ws_.workdir("t/a");
    ws_.workdir("t/b");
  }

  // A run under the interposer's `rules`, its calls logged when `logCalls`.
  RunResult run(const std::string& rules, bool logCalls = false) {
    for (const char* d : {"t/a/in/TR_k.txt", "t/b/in/TR_k.txt", "failed", "ok", "log", "m"}) {
      std::remove((ws_ / d).c_str());
    }
    return ws_.run(GetParam().args, interposer_.with(rules, {}, logCalls));
  }

  // What one run must show, whatever failed in it.
  void expectHonest(const RunResult& r, const std::string& rule) {
    SCOPED_TRACE(rule);
    ASSERT_TRUE(r.exitStatus >= 0 && r.exitStatus <= 2) << r.exitStatus << "\n" << r.err;
    EXPECT_EQ(r.err.find("fault injection:"), std::string::npos) << r.err;
    std::set<std::string> done;
    for (const std::string& d : kDirs) {
      const std::string out = ws_ / (d.substr(2) + "/in/TR_k.txt");
      if (pathExists(out) && readFile(out) == "k;1\n") done.insert(d);
    }
    const std::vector<std::string> failed = readList(ws_ / "failed");
    const std::vector<std::string> succeeded = readList(ws_ / "ok");
    for (const auto* list : {&failed, &succeeded}) {
      EXPECT_TRUE(list->empty() || list->back() != "<no final NUL>");
    }
    // Nothing is listed as succeeded that is not done, and what is not done
    // is listed as failed, itself or a directory above it that could not be
    // searched, once there is a list at all.
    for (const std::string& d : kDirs) {
      if (done.contains(d)) continue;
      EXPECT_EQ(std::count(succeeded.begin(), succeeded.end(), d), 0) << d;
      if (failed != std::vector<std::string>{"<no file>"}) {
        const bool covered = std::any_of(failed.begin(), failed.end(), [&d](const std::string& f) {
          // A name with a slash at its end is searched again, itself and
          // all below it.
          return f == d || f == d + "/" || d.starts_with(f.ends_with('/') ? f : f + "/");
        });
        EXPECT_TRUE(covered) << d << " is not in the failed list";
      }
    }
    // No new file of a list, the log or the metrics is left behind.
    for (const std::string& name : listDir(ws_.dir.path())) {
      EXPECT_TRUE(name == "t" || name == "failed" || name == "ok" || name == "log" || name == "m")
          << name;
    }
    const std::string lines =
        GetParam().cron && pathExists(ws_ / "log") ? readFile(ws_ / "log") : r.out;
    if (r.exitStatus == 0) {
      EXPECT_EQ(done.size(), 2u);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(failed, std::vector<std::string>{});
      EXPECT_EQ(succeeded, kDirs);
      EXPECT_EQ(maskedLines(lines),
                (std::vector<std::string>{"./t/a: TS " + kOk, "./t/b: TS " + kOk}));
      if (GetParam().cron) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(
            containsMatch(readFile(ws_ / "m"), "\nkeysplit_tree_last_run_success\\{.*\\} 1\n"));
      }
      return;
    }
    // A failure says what went wrong: on standard error, or in a line of
    // its own where a directory's line would be.
    bool said = !r.err.empty();
    for (const std::string& line : maskedLines(r.out + lines)) said |= !line.ends_with(kOk);
    EXPECT_TRUE(said) << "status " << r.exitStatus << " and nothing says why:\n" << r.out;
  }

  TreeWorkspace ws_;
  Interposer interposer_;
};

// The errno each kind of call is failed with: what it meets for real.
std::string errnoFor(const std::string& word) {
  if (word == "fork") return "EAGAIN";
  if (word == "pipe") return "EMFILE";
  return "EIO";
}

TEST_P(TreeFaultSweepTest, EveryCallFailsInTurn) {
  const RunResult clean = run("", true);
  ASSERT_EQ(clean.exitStatus, 0) << clean.err;
  const std::vector<std::string> calls = interposer_.calls();
  ASSERT_GT(calls.size(), 50u);

  // A list's new file has a random name: its rule names all such files.
  std::map<std::pair<std::string, std::string>, int> seen;
  int swept = 0;
  int noticed = 0;
  int mustShowCount = 0;
  bool sweeping = !GetParam().fromRuns;
  for (const std::string& line : calls) {
    const CallLine c = parseCall(line);
    sweeping |= c.word == "pipe";
    const std::string path = matchesWhole(c.path, R"((failed|ok|m)\.[A-Za-z0-9]{6})")
                                 ? c.path.substr(0, c.path.find('.') + 1) + "*"
                                 : c.path;
    // Counted as the interposer counts them, the calls left out too.
    const int nth = seen[{c.word, path}]++;
    // A read that found the pipe empty for now changes nothing when failed
    // otherwise than the next read would.
    if (c.word == "opendir" || c.rest.ends_with("Resource temporarily unavailable")) continue;
    if (!sweeping) continue;
    // Calls after the runs' forks come in the order the runs end, which
    // may differ from the clean run's: the rule may find no such call.
    const std::string rule =
        c.word + "|" + path + "|" + std::to_string(nth) + "|1|" + errnoFor(c.word) + "?";
    const RunResult r = run(rule);
    expectHonest(r, rule);
    ++swept;
    // The rules find their calls: every failure of a call that writes or
    // makes a file shows. Others need not: a failed close loses nothing, a
    // standard stream not opened again is written as it is, a pipe or fork
    // that fails while a run is under way is tried again once it ends, and
    // the reads of the runs' pipes come in the order the runs end, which
    // differs from run to run, so that a rule may meet a read at a pipe's
    // end, with nothing left to lose.
    const bool mustShow = c.word == "write" || c.word == "writev" || c.word == "rename" ||
                          c.word == "fsync" ||
                          (c.word == "open" && path != "/dev/null" && !path.starts_with("<"));
    if (!mustShow) continue;
    ++mustShowCount;
    if (r.exitStatus != 0 || !r.err.empty()) {
      ++noticed;
    } else {
      ADD_FAILURE() << rule << " failed unnoticed";
    }
  }
  EXPECT_GT(swept, 15);
  EXPECT_GT(mustShowCount, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TreeFaultSweepTest,
    ::testing::Values(
        Scenario{"Plain", {"-j", "2", "--failed", "failed", "--succeeded", "ok", "t"}, false, true},
        Scenario{"Cron",
                 {"-j", "2", "--failed", "failed", "--succeeded", "ok", "--log", "log", "--metrics",
                  "m", "t"},
                 true,
                 false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
