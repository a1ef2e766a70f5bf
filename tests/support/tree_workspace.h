// A scratch directory for runs of the real keysplit-tree: working directories
// whose runs succeed, fail or wait until the test lets them go, and the
// lines and lists of a run read back.
#pragma once

#include <string>
#include <vector>

#include "run_keysplit.h"
#include "test_util.h"
#include "unique_fd.h"

class TreeWorkspace {
 public:
  // A working directory `rel` (made with its parents) whose .env holds
  // `env` and whose input in/A.TXT holds the one line "k;1".
  void workdir(const std::string& rel, const std::string& env = "TXT_DIR=in\n");

  // A working directory whose input is a FIFO that this workspace holds open
  // for writing: its run waits on it until release().
  void waitingWorkdir(const std::string& rel);

  // Lets every waiting run go on: the FIFOs' writers are closed.
  void release() { held_.clear(); }

  // Runs keysplit-tree with `args` in the scratch directory, with TZ=UTC
  // (when `setTz`) and what `o.env` holds as its whole environment. With
  // $KEYSPLIT_TREE_TEST_MODE set to "process-per-directory" (the second
  // CTest entry of every keysplit-tree test sets it),
  // --process-per-directory comes before `args`: everything a user sees
  // must be the same with and without it.
  RunResult run(const std::vector<std::string>& args, RunOptions o = {}, bool setTz = true);

  // The same with `args` alone, whatever the environment says: for the
  // tests that choose the way runs are made themselves.
  RunResult runAsGiven(const std::vector<std::string>& args, RunOptions o = {}, bool setTz = true);

  std::string operator/(const std::string& rel) const { return dir / rel; }

  TempDir dir;

 private:
  std::vector<UniqueFd> held_;
};

// The lines of `out`, every timestamp shown as "TS", sorted in byte order:
// runs side by side end in any order.
std::vector<std::string> maskedLines(const std::string& out);

// The NUL-separated entries of the list file at `path`, sorted; the single
// entry "<no file>" when there is none, "<no final NUL>" appended when the
// last entry lacks its NUL.
std::vector<std::string> readList(const std::string& path);

// The pids of the children of process `pid` (from /proc).
std::vector<pid_t> childrenOf(pid_t pid);

// Waits up to `seconds` until process `pid` has `count` children, which are
// returned; fewer when the time ran out.
std::vector<pid_t> waitForChildren(pid_t pid, size_t count, double seconds = 5);

// The children this process has, each killed and reaped. Once a test has
// made this process a subreaper (PR_SET_CHILD_SUBREAPER) and its run of
// keysplit-tree has ended, they are the processes that run left behind.
std::vector<pid_t> collectLeftBehind();
