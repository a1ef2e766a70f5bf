// keysplit-tree stopped the ways its callers stop it: a shell loop and a
// terminal's interrupt, a signal while standard output takes nothing, a
// stop or a kill in the middle of a long search, runs that will not stop
// and the graces that end them, all with the times bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "split_model.h"
#include "tree_workspace.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits up to `seconds` for `done`; false when the time ran out.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits, without reaping it, until process `pid` has ended; false when it
// was still going after `seconds`.
bool waitForEnd(pid_t pid, double seconds) {
  return waitUntil(
      [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               info.si_pid == pid;
      },
      seconds);
}

// More time for the bounds above the expected times under a wrapper
// (valgrind), which slows every step around the waits.
double wrapperSlack() { return testWrapper().empty() ? 0 : 3; }

// For RunOptions::beforeExec: keysplit-tree starts with SIGTERM blocked and
// gives its runs that mask back, so that they are runs that never stop on
// SIGTERM; keysplit-tree itself still takes it from its queue.
bool blockSigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return ::sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

// The figure of metric `name` in the metrics text `text`, or -1.
long metric(const std::string& text, const std::string& name) {
  std::vector<std::string> m;
  return containsMatch(text, "\n" + name + "\\{[^}]*\\} ([0-9]+)", &m) ? std::stol(m[1]) : -1;
}

class TreeStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs that keysplit-tree leaves behind when killed come to this test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  TreeWorkspace ws_;
};

std::string bashPath() {
  for (const char* path : {"/bin/bash", "/usr/bin/bash"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// bash running `script`, with keysplit-tree as $0, in a process group of
// its own as a terminal's foreground job is.
RunOptions inBash(const TreeWorkspace& ws, const std::string& bash, const std::string& script) {
  RunOptions o;
  o.binary = bash;
  o.cwd = ws.dir.path();
  o.env = {"TZ=UTC"};
  o.args = {"-c", script, KEYSPLIT_TREE_BINARY};
  o.beforeExec = [] { return ::setpgid(0, 0) == 0; };
  return o;
}

// A terminal's ^C goes to the whole foreground process group: bash, the
// keysplit-tree it waits for and its runs. bash goes on with its loop after
// a command that exits, even with status 130, and stops only when the
// command died of the signal.
TEST_F(TreeStopTest, AShellLoopStopsAtTheFirstInterrupt) {
  const std::string bash = bashPath();
  if (bash.empty()) GTEST_SKIP() << "no bash here to run the loop";
  ws_.waitingWorkdir("a/w");
  ws_.workdir("b/w");
  ws_.workdir("c/w");
  RunOptions o = inBash(ws_, bash, "for d in a b c; do \"$0\" \"$d\"; done; echo loop ended");
  bool running = false;
  o.whileRunning = [&](pid_t shell) {
    const std::vector<pid_t> tree = waitForChildren(shell, 1);
    running = tree.size() == 1 && waitForChildren(tree[0], 1).size() == 1;
    ::kill(-shell, SIGINT);
  };
  const RunResult r = runKeysplit(o);
  ASSERT_TRUE(running);
  EXPECT_EQ(r.signal, SIGINT) << r.out << r.err;
  EXPECT_EQ(r.out.find("loop ended"), std::string::npos) << r.out;
  EXPECT_FALSE(pathExists(ws_ / "b/w/in/TR_k.txt"));
  EXPECT_FALSE(pathExists(ws_ / "c/w/in/TR_k.txt"));
}

// The status a shell shows for a command that a signal ended.
TEST_F(TreeStopTest, TheShellSeesTheSignalsStatus) {
  const std::string bash = bashPath();
  if (bash.empty()) GTEST_SKIP() << "no bash here to show the status";
  ws_.waitingWorkdir("w/a");
  for (const auto& [sig, status] : {std::pair(SIGINT, 130), {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    RunOptions o = inBash(ws_, bash, "\"$0\" w; echo \"status $?\"");
    o.whileRunning = [&, sig = sig](pid_t shell) {
      const std::vector<pid_t> tree = waitForChildren(shell, 1);
      ASSERT_EQ(tree.size(), 1u);
      ASSERT_EQ(waitForChildren(tree[0], 1).size(), 1u);
      ::kill(tree[0], sig);
    };
    const RunResult r = runKeysplit(o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nstatus " + std::to_string(status) + "\n")) << r.out;
  }
}

// Standard output that nobody reads takes none of the lines: the runs go
// on, their lists and metrics are written, and after five seconds of
// waiting the lines are given up with a line that says so.
TEST_F(TreeStopTest, LinesNobodyReadsAreGivenUpAfterFiveSeconds) {
  ws_.workdir("t/a");
  ws_.workdir("t/b");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kNeverRead;
  o.timeoutSeconds = 15;
  const auto start = Clock::now();
  const RunResult r =
      ws_.run({"--failed", "failed", "--succeeded", "ok", "--metrics", "m", "t"}, o);
  const double elapsed = secondsSince(start);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "keysplit-tree: cannot write to standard output: 2 lines not taken within 5 s\n");
  EXPECT_GT(elapsed, 4.9);
  EXPECT_LT(elapsed, 7 + wrapperSlack());
  EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{});
  EXPECT_EQ(readList(ws_ / "ok"), (std::vector<std::string>{"./t/a", "./t/b"}));
  EXPECT_EQ(readFile(ws_ / "t/b/in/TR_k.txt"), "k;1\n");
  // Every directory succeeded, yet the report did not go out.
  const std::string metrics = readFile(ws_ / "m");
  EXPECT_EQ(metric(metrics, "keysplit_tree_failed_directories"), 0) << metrics;
  EXPECT_EQ(metric(metrics, "keysplit_tree_last_run_success"), 0) << metrics;
}

// While standard output takes nothing, the loop still keeps the time limit
// and a stop ends it at once: the run past its limit is stopped on time,
// SIGTERM during the next one ends keysplit-tree without waiting for the
// lines, and the directory never started counts as failed.
TEST_F(TreeStopTest, AStopEndsItAtOnceWhileStandardOutputTakesNothing) {
  ws_.waitingWorkdir("w/1slow");
  ws_.waitingWorkdir("w/2held");
  ws_.workdir("w/3never");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kNeverRead;
  double slowEnded = -1, stopTook = -1;
  o.whileRunning = [&](pid_t pid) {
    const auto start = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
          return pathExists(ws_ / "log") &&
                 readFile(ws_ / "log").find("./w/1slow:") != std::string::npos;
        },
        5));
    slowEnded = secondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopped = Clock::now();
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitForEnd(pid, 8));
    stopTook = secondsSince(stopped);
  };
  const RunResult r = ws_.run({"-j", "1", "--timeout", "0.5", "--log", "log", "--failed", "failed",
                               "--succeeded", "ok", "--metrics", "m", "w"},
                              o);
  EXPECT_GT(slowEnded, 0.45);
  EXPECT_LT(slowEnded, 1.5 + wrapperSlack());
  EXPECT_LT(stopTook, 1 + wrapperSlack());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(matchesWhole(r.err,
                           "keysplit-tree: cannot write to standard output: [0-9]+ lines? not "
                           "taken before keysplit-tree was stopped\n"))
      << r.err;
  EXPECT_EQ(maskedLines(readFile(ws_ / "log")),
            (std::vector<std::string>{"./w/1slow: (stopped after the 0.5 s limit)",
                                      "./w/2held: (stopped by SIGTERM)"}));
  EXPECT_EQ(readList(ws_ / "failed"),
            (std::vector<std::string>{"./w/1slow", "./w/2held", "./w/3never"}));
  EXPECT_EQ(readList(ws_ / "ok"), std::vector<std::string>{});
  const std::string metrics = readFile(ws_ / "m");
  EXPECT_EQ(metric(metrics, "keysplit_tree_directories"), 3) << metrics;
  EXPECT_EQ(metric(metrics, "keysplit_tree_failed_directories"), 3) << metrics;
  EXPECT_EQ(metric(metrics, "keysplit_tree_last_run_success"), 0) << metrics;
}

// A run that does not stop on SIGTERM is killed once the grace runs out:
// after its time limit, and after a stop signal passed on to it. Not at
// once, not never, and not a limit or a grace other than the one given.
TEST_F(TreeStopTest, ARunThatIgnoresSigtermIsKilledWhenTheGraceRunsOut) {
  ws_.waitingWorkdir("w/a");
  const struct {
    std::string name;
    std::vector<std::string> args;
    int stop;       // the signal sent to keysplit-tree, or 0
    double killAt;  // seconds from the run's start
    std::string line;
  } cases[] = {
      {"time limit",
       {"--timeout", "0.3", "--kill-after", "0.5"},
       0,
       0.8,
       "./w/a: (stopped after the 0.3 s limit)"},
      {"stop", {"--kill-after", "0.5"}, SIGTERM, 0.5, "./w/a: (stopped by SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.beforeExec = blockSigterm;
    double took = -1;
    o.whileRunning = [&](pid_t pid) {
      ASSERT_EQ(waitForChildren(pid, 1, 5).size(), 1u);
      const auto start = Clock::now();
      if (c.stop != 0) ::kill(pid, c.stop);
      ASSERT_TRUE(waitForEnd(pid, 8));
      took = secondsSince(start);
    };
    std::vector<std::string> args = c.args;
    args.push_back("w");
    const RunResult r = ws_.run(args, o);
    EXPECT_GT(took, c.killAt - 0.05);
    EXPECT_LT(took, c.killAt + 0.7 + wrapperSlack());
    EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{c.line});
    EXPECT_EQ(r.signal, c.stop);
  }
}

// Without --kill-after, the grace after the time limit is five seconds.
TEST_F(TreeStopTest, TheGraceAfterTheTimeLimitIsFiveSeconds) {
  ws_.waitingWorkdir("w/a");
  RunOptions o;
  o.beforeExec = blockSigterm;
  o.timeoutSeconds = 12;
  double took = -1;
  o.whileRunning = [&](pid_t pid) {
    ASSERT_EQ(waitForChildren(pid, 1, 5).size(), 1u);
    const auto start = Clock::now();
    ASSERT_TRUE(waitForEnd(pid, 10));
    took = secondsSince(start);
  };
  const RunResult r = ws_.run({"--timeout", "0.2", "w"}, o);
  EXPECT_GT(took, 5.15);
  EXPECT_LT(took, 5.9 + wrapperSlack());
  EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{"./w/a: (stopped after the 0.2 s limit)"});
}

// Without --kill-after, the grace after a stop signal is ten seconds; a
// second stop signal ends it at once.
TEST_F(TreeStopTest, TheGraceAfterAStopIsTenSecondsOrUntilASecondStop) {
  ws_.waitingWorkdir("w/a");
  for (const bool second : {true, false}) {
    SCOPED_TRACE(second ? "a second stop" : "one stop");
    RunOptions o;
    o.beforeExec = blockSigterm;
    o.timeoutSeconds = 16;
    double took = -1;
    bool aliveBeforeSecond = false;
    o.whileRunning = [&](pid_t pid) {
      ASSERT_EQ(waitForChildren(pid, 1, 5).size(), 1u);
      ::kill(pid, SIGTERM);
      const auto start = Clock::now();
      if (second) {
        aliveBeforeSecond = !waitForEnd(pid, 0.5);
        ::kill(pid, SIGINT);
      }
      ASSERT_TRUE(waitForEnd(pid, 14));
      took = secondsSince(start);
    };
    const RunResult r = ws_.run({"w"}, o);
    if (second) {
      EXPECT_TRUE(aliveBeforeSecond);
      EXPECT_LT(took, 1.2 + wrapperSlack());
    } else {
      EXPECT_GT(took, 9.95);
      EXPECT_LT(took, 10.8 + wrapperSlack());
    }
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{"./w/a: (stopped by SIGTERM)"});
  }
}

// Working directories at three levels, every level a working directory of
// its own: 14 + 14 * 14 + 14 * 14 * 14, long enough to search that a
// signal lands in the middle of it.
std::vector<std::string> makeManyWorkdirs(TreeWorkspace& ws) {
  std::vector<std::string> all;
  const auto name = [](char level, int i) {
    return std::string(1, level) + (i < 10 ? "0" : "") + std::to_string(i);
  };
  const auto make = [&](const std::string& rel) {
    ASSERT_EQ(::mkdir((ws / rel).c_str(), 0755), 0) << rel;
    ASSERT_EQ(::mkdir((ws / rel + "/in").c_str(), 0755), 0) << rel;
    writeFile(ws / rel + "/.env", "TXT_DIR=in\n");
    writeFile(ws / rel + "/in/A.TXT", "k;1\n");
    all.push_back("./" + rel);
  };
  EXPECT_EQ(::mkdir((ws / "s").c_str(), 0755), 0);
  for (int a = 0; a < 14; ++a) {
    const std::string da = "s/" + name('a', a);
    make(da);
    for (int b = 0; b < 14; ++b) {
      const std::string db = da + "/" + name('b', b);
      make(db);
      for (int c = 0; c < 14; ++c) make(db + "/" + name('c', c));
    }
  }
  return all;
}

// The entries of the list at `path` in the order written.
std::vector<std::string> listInOrder(const std::string& path) {
  const std::string text = readFile(path);
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

// Whether `list` names directory `dir`, or it or a directory above it with
// a trailing slash (searched again, all below it).
bool covers(const std::set<std::string>& list, const std::string& dir) {
  if (list.contains(dir) || list.contains(dir + "/")) return true;
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
       slash = dir.rfind('/', slash - 1)) {
    if (list.contains(dir.substr(0, slash + 1))) return true;
  }
  return false;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

long countIn(const std::string& text) { return std::stol(replaceMatches(text, ",", "")); }

// A stop in the middle of a search lists what was not searched yet with a
// trailing slash; a kill in the middle of the rerun's search leaves the
// list it wrote before searching; the rerun of that list then searches and
// runs everything, also where a directory not searched holds a .env itself.
TEST_F(TreeStopTest, AStopOrAKillDuringTheSearchLeavesAListThatCoversTheRest) {
  const std::vector<std::string> all = makeManyWorkdirs(ws_);
  ASSERT_EQ(all.size(), 14u + 14 * 14 + 14 * 14 * 14);
  RunOptions o;
  o.timeoutSeconds = 20;
  bool cut = false;
  std::vector<std::string> failed;
  // Stops after the list written before the search appears, at a few
  // delays, until one stop has come in the middle of the search.
  for (const int delayMs : {0, 0, 5, 20, 60}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms into the search");
    std::remove((ws_ / "failed").c_str());
    std::remove((ws_ / "log").c_str());
    o.whileRunning = [&](pid_t pid) {
      ASSERT_TRUE(waitUntil([&] { return pathExists(ws_ / "failed"); }, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(pid, SIGTERM);
    };
    const RunResult r = ws_.run({"--log", "log", "--failed", "failed", "s"}, o);
    EXPECT_EQ(r.signal, SIGTERM);
    failed = listInOrder(ws_ / "failed");
    const std::set<std::string> listed(failed.begin(), failed.end());
    for (const std::string& dir : all) {
      ASSERT_TRUE(covers(listed, dir)) << dir << " is not in the failed list";
    }
    std::vector<std::string> m;
    if (!matchesWhole(r.out,
                      "keysplit-tree: stopped by SIGTERM, ([0-9,]+) of [0-9,]+ directories failed, "
                      "(([0-9,]+) of them not run, )?the search cut short with ([0-9,]+) "
                      "directories? not searched\n",
                      &m)) {
      continue;
    }
    // Each part not searched is listed to be searched, every directory
    // found is listed, and none of them ran.
    const long notSearched = countIn(m[4]);
    const long notRun = m[3].empty() ? 0 : countIn(m[3]);
    EXPECT_EQ(std::count_if(failed.begin(), failed.end(),
                            [](const std::string& f) { return f.ends_with('/'); }),
              notSearched);
    EXPECT_EQ(countIn(m[1]), static_cast<long>(failed.size()));
    EXPECT_EQ(notRun + notSearched, static_cast<long>(failed.size()));
    cut = true;
    break;
  }
  ASSERT_TRUE(cut) << "no stop came in the middle of the search";

  // The rerun, killed once its own list has replaced the older one.
  const auto rerun = [&](const std::function<void(pid_t)>& whileRunning) {
    std::vector<std::string> args = {"--failed", "failed", "--dirs", "--"};
    for (const std::string& dir : listInOrder(ws_ / "failed")) args.push_back(dir);
    o.whileRunning = whileRunning;
    return ws_.run(args, o);
  };
  const ino_t older = inodeOf(ws_ / "failed");
  RunResult r = rerun([&](pid_t pid) {
    ASSERT_TRUE(waitUntil([&] { return inodeOf(ws_ / "failed") != older; }, 5));
    ::kill(pid, SIGKILL);
  });
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(listInOrder(ws_ / "failed"), failed);

  r = rerun(nullptr);
  EXPECT_EQ(r.err, "");
  // A part not searched that holds no working directory (an input
  // directory, say) is searched and found empty, which fails nothing: the
  // rerun leaves nothing to do.
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{});
  for (const std::string& dir : all) {
    ASSERT_TRUE(pathExists(ws_ / dir + "/in/TR_k.txt")) << dir << " was never run";
  }
}

// keysplit-tree forks its workers without an exec, which is safe only
// while it has one thread; the workers fork nothing, and have one too.
TEST_F(TreeStopTest, KeysplitTreeAndItsWorkersHaveOneThreadEach) {
  ws_.waitingWorkdir("w/a");
  ws_.waitingWorkdir("w/b");
  const auto threads = [](pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return line;
    }
    return std::string("no Threads: line");
  };
  std::vector<std::string> seen;
  RunOptions o;
  o.whileRunning = [&](pid_t pid) {
    const std::vector<pid_t> workers = waitForChildren(pid, 2);
    // Both runs are waiting on their inputs by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen.push_back(threads(pid));
    for (const pid_t w : workers) seen.push_back(threads(w));
    ws_.release();
  };
  const RunResult r = ws_.run({"-j", "2", "w"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(seen, std::vector<std::string>(3, "Threads:\t1"));
}

}  // namespace
