// keysplit-tree run for real: its lines, statuses and lists over odd trees,
// what it does to its runs when it is stopped or killed, the time limit, the
// log and metrics files, and the list targets it must refuse.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "call_log.h"
#include "patterns.h"
#include "split_model.h"
#include "tree_workspace.h"
#include "unique_fd.h"

namespace {

const std::string kOkLine = "TS " + kOk;
const std::string kMissing = "Error - No se encontraron archivos .txt en la carpeta: missing";

// Takes the capabilities that let root read and search any directory out
// of the bounding set of this process, so that the program it then starts,
// root or not, finds a directory of mode 000 closed as anyone would. For
// RunOptions::beforeExec.
bool dropFileCapabilities() {
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// keysplit's own message for a run in directory `rel`: what keysplit-tree
// must show for it.
std::string keysplitMessage(const TreeWorkspace& ws, const std::string& rel) {
  RunOptions o;
  o.cwd = ws / rel;
  o.env = {"TZ=UTC"};
  return logMessage(runKeysplit(o).out);
}

class TreeEndToEndTest : public ::testing::Test {
 protected:
  TreeWorkspace ws_;
};

TEST_F(TreeEndToEndTest, OddNamesGetExactLinesStatusAndLists) {
  for (const char* d : {"data/b two", "data/c\nd", "data/e\\f", "data/-x", "data/inv\xff",
                        "data/deep/er", "data/locked/inner"}) {
    ws_.workdir(d);
  }
  ws_.workdir("data/a-fails", "TXT_DIR=missing\n");
  // A .env that is a directory, and one that is a FIFO, mark their
  // directories like any .env; keysplit's own line says what is wrong.
  ws_.workdir("data/env-dir");
  std::filesystem::remove(ws_ / "data/env-dir/.env");
  std::filesystem::create_directory(ws_ / "data/env-dir/.env");
  std::filesystem::create_directories(ws_ / "data/env-fifo");
  ASSERT_EQ(::mkfifo((ws_ / "data/env-fifo/.env").c_str(), 0644), 0);
  // A link below the top is not followed, though it leads to a working
  // directory.
  ws_.workdir("elsewhere");
  std::filesystem::create_directory_symlink("../elsewhere", ws_ / "data/link");
  const std::string envDir = keysplitMessage(ws_, "data/env-dir");
  const std::string envFifo = keysplitMessage(ws_, "data/env-fifo");
  ASSERT_EQ(::chmod((ws_ / "data/locked").c_str(), 0), 0);

  RunOptions o;
  o.beforeExec = dropFileCapabilities;
  const RunResult r = ws_.run({"-j", "2", "--failed", "failed", "--succeeded", "ok", "data"}, o);
  ::chmod((ws_ / "data/locked").c_str(), 0755);

  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      maskedLines(r.out),
      (std::vector<std::string>{
          "./data/-x: " + kOkLine, "./data/a-fails: TS " + kMissing, "./data/b two: " + kOkLine,
          "./data/c\\nd: " + kOkLine, "./data/deep/er: " + kOkLine, "./data/e\\\\f: " + kOkLine,
          "./data/env-dir: TS " + envDir, "./data/env-fifo: TS " + envFifo,
          "./data/inv\xff: " + kOkLine, "./data/locked: (cannot search: Permission denied)"}));
  EXPECT_EQ(readList(ws_ / "failed"),
            (std::vector<std::string>{"./data/a-fails", "./data/env-dir", "./data/env-fifo",
                                      "./data/locked/"}));
  EXPECT_EQ(readList(ws_ / "ok"),
            (std::vector<std::string>{"./data/-x", "./data/b two", "./data/c\nd", "./data/deep/er",
                                      "./data/e\\f", "./data/inv\xff"}));
  EXPECT_EQ(readFile(ws_ / "data/c\nd/in/TR_k.txt"), "k;1\n");
  EXPECT_FALSE(pathExists(ws_ / "elsewhere/in/TR_k.txt"));
}

// The lines are in byte order of the whole names when one run goes at a
// time: "a-b" before "a/b", as sort would have them.
TEST_F(TreeEndToEndTest, RunsGoInByteOrderOfTheirNames) {
  for (const char* d : {"t/a/b", "t/a-b", "t/B", "t/a"}) ws_.workdir(d);
  const RunResult r = ws_.run({"-j", "1", "t"});
  std::vector<std::string> dirs;
  for (size_t at = 0; at < r.out.size();) {
    const size_t colon = r.out.find(':', at);
    dirs.push_back(r.out.substr(at, colon - at));
    at = r.out.find('\n', at) + 1;
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{"./t/B", "./t/a", "./t/a-b", "./t/a/b"}));
  EXPECT_EQ(r.exitStatus, 0);
}

// A top that holds no working directory, or that is not a directory at all.
TEST_F(TreeEndToEndTest, ATopWithNothingToRunFails) {
  std::filesystem::create_directories(ws_ / "empty/sub");
  writeFile(ws_ / "file", "");
  const struct {
    std::string top, line;
  } cases[] = {
      {"empty", "keysplit-tree: no directory holding a .env below ./empty"},
      {"missing", "./missing: (cannot search: No such file or directory)"},
      {"file", "./file: (cannot search: Not a directory)"},
  };
  for (const auto& c : cases) {
    const RunResult r = ws_.run({"--failed", "failed", c.top});
    EXPECT_EQ(r.exitStatus, 1) << c.top;
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, "");
    // With a slash: a rerun searches it again, whatever it holds by then.
    EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{"./" + c.top + "/"});
  }
}

TEST_F(TreeEndToEndTest, ATopThatIsALinkIsFollowed) {
  ws_.workdir("data/a");
  std::filesystem::create_directory_symlink("data", ws_ / "dlink");
  const RunResult r = ws_.run({"dlink"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{"./dlink/a: " + kOkLine});
}

// With --dirs, a directory is run as named; one that holds no .env (a
// subtree that could not be searched before, say) is searched instead, so
// that the rerun of a failed list covers it.
TEST_F(TreeEndToEndTest, NamedDirectoriesRunAsGivenOrAreSearched) {
  ws_.workdir("-");
  ws_.workdir("-x");
  ws_.workdir("old/inner");
  const RunResult r = ws_.run({"--dirs", "--", "-", "-x", "old", "gone"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"-: " + kOkLine, "-x: " + kOkLine,
                                      "gone: (cannot enter: No such file or directory)",
                                      "old/inner: " + kOkLine}));
}

// Each run reads the time zone that its own .env sets, whatever the run
// before it read.
TEST_F(TreeEndToEndTest, EachRunKeepsItsOwnTimeZone) {
  ws_.workdir("z/a", "TXT_DIR=in\nTZ=AAA-9\n");
  ws_.workdir("z/b");
  ws_.workdir("z/c", "TXT_DIR=in\nTZ=CCC+5\n");
  // The hours of this moment in UTC and in the system's zone, which a run
  // without TZ shows.
  const auto hours = [] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{}, local{};
    ::gmtime_r(&now, &utc);
    ::localtime_r(&now, &local);
    return std::pair(utc.tm_hour, local.tm_hour);
  };
  std::pair<int, int> before, after;
  RunResult r;
  do {
    before = hours();
    // No TZ of its own: a .env's TZ enters only an environment without one.
    r = ws_.run({"-j", "1", "z"}, {}, false);
    after = hours();
  } while (before != after);
  std::map<std::string, int> shown;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::vector<std::string> m;
    ASSERT_TRUE(matchesWhole(l, R"(\./z/(.): \d{4}-\d\d-\d\d (\d\d):.*)", &m)) << l;
    shown[m[1]] = std::stoi(m[2]);
  }
  EXPECT_EQ(shown["a"], (before.first + 9) % 24);
  EXPECT_EQ(shown["b"], before.second);
  EXPECT_EQ(shown["c"], (before.first + 24 - 5) % 24);
}

class TreeEndToEndStopTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Runs that keysplit-tree leaves behind when killed come to this test.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  TreeWorkspace ws_;
};

// Stopped during its runs, keysplit-tree passes the signal on, reports the
// runs as stopped, lists every directory that did not succeed (also the one
// never started) and ends with the signal's status. Killed, it takes its
// runs with it, and the list written before the runs names them all. Either
// way no run outlives it, and nothing changes once it has gone.
TEST_P(TreeEndToEndStopTest, NoRunOutlivesIt) {
  const int sig = GetParam();
  for (const char* d : {"w/a", "w/b", "w/c"}) ws_.waitingWorkdir(d);
  const std::vector<std::string> all = {"./w/a", "./w/b", "./w/c"};
  std::vector<pid_t> runs;
  std::vector<std::string> listedDuring;
  RunOptions o;
  o.whileRunning = [&](pid_t pid) {
    runs = waitForChildren(pid, 2);
    listedDuring = readList(ws_ / "failed");
    ::kill(pid, sig);
    // Once keysplit-tree has ended, every run has ended too, or ends at once
    // as its death reaches it; those it could not wait for are this test's
    // to wait for. One left running is killed here, after the failure, so
    // that the test fails instead of waiting on the output it holds.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    for (const pid_t run : runs) {
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      pid_t got = 0;
      while ((got = ::waitpid(run, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (got == 0) {
        ADD_FAILURE() << "run " << run << " outlived keysplit-tree";
        ::kill(run, SIGKILL);
        ::waitpid(run, &status, 0);
      }
    }
  };
  const RunResult r = ws_.run({"-j", "2", "--failed", "failed", "--succeeded", "ok", "w"}, o);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(listedDuring, all);
  const Tree after = readTree(ws_.dir.path());

  // Runs still going would now read their input's end and write outputs.
  ws_.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expectSameFiles(readTree(ws_.dir.path()), after);

  EXPECT_EQ(readList(ws_ / "failed"), all);
  // Either way it dies of the signal, so that its parent sees it stopped.
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.signal, sig);
  if (sig == SIGKILL) {
    EXPECT_EQ(readList(ws_ / "ok"), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readList(ws_ / "ok"), std::vector<std::string>{});
  const std::string stopped = std::string(": (stopped by SIG") + sigabbrev_np(sig) + ")";
  const std::vector<std::string> lines = maskedLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(stopped)) << line;
}

INSTANTIATE_TEST_SUITE_P(Signals, TreeEndToEndStopTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Started under nohup, keysplit-tree must outlive the terminal it was
// started from: the hangup it ignores is no stop, for it or its runs.
TEST_F(TreeEndToEndTest, AStopSignalItWasStartedIgnoringIsNoStop) {
  ws_.waitingWorkdir("w/a");
  RunOptions o;
  o.beforeExec = [] { return std::signal(SIGHUP, SIG_IGN) != SIG_ERR; };
  o.whileRunning = [&](pid_t pid) {
    ASSERT_EQ(waitForChildren(pid, 1).size(), 1u);
    ::kill(pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ws_.release();
  };
  const RunResult r = ws_.run({"--failed", "failed", "w"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{"./w/a: " + kOkLine});
  EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{});
}

TEST_F(TreeEndToEndTest, ARunPastTheTimeLimitIsStoppedAndFails) {
  ws_.waitingWorkdir("w/slow");
  ws_.workdir("w/quick");
  const RunResult r = ws_.run({"--timeout", "0.3", "--failed", "failed", "w"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"./w/quick: " + kOkLine,
                                      "./w/slow: (stopped after the 0.3 s limit)"}));
  EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{"./w/slow"});
}

// With a log, standard output holds only what an operator must read.
TEST_F(TreeEndToEndTest, TheLogTakesEveryLineAndStandardOutputTheFailures) {
  ws_.workdir("t/a");
  ws_.workdir("t/b");
  RunResult r = ws_.run({"--log", "log", "t"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskedLines(readFile(ws_ / "log")),
            (std::vector<std::string>{"./t/a: " + kOkLine, "./t/b: " + kOkLine}));

  writeFile(ws_ / "t/b/.env", "TXT_DIR=missing\n");
  r = ws_.run({"--log", "log", "t"});
  EXPECT_EQ(r.exitStatus, 1);
  const std::string failed =
      "./t/b: TS Error - No se encontraron archivos .txt en la carpeta: missing";
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{failed, "keysplit-tree: 1 of 2 directories failed"}));
  EXPECT_EQ(maskedLines(readFile(ws_ / "log")),
            (std::vector<std::string>{"./t/a: " + kOkLine, "./t/a: " + kOkLine, "./t/b: " + kOkLine,
                                      failed}));

  // A log that cannot be written: said once, and every line then goes to
  // standard output instead.
  r = ws_.run({"--log", "/dev/full", "t"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "keysplit-tree: cannot write the log /dev/full: No space left on device\n");
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"./t/a: " + kOkLine, failed,
                                      "keysplit-tree: 1 of 2 directories failed"}));
}

TEST_F(TreeEndToEndTest, MetricsCountTheRun) {
  ws_.workdir("t/a");
  ws_.workdir("t/b", "TXT_DIR=missing\n");
  const std::time_t start = std::time(nullptr);
  const RunResult r = ws_.run({"--metrics", "m.prom", "t"});
  EXPECT_EQ(r.exitStatus, 1);
  const std::string text = readFile(ws_ / "m.prom");
  // The tree label: the top directory, absolute.
  const std::string t = "\\{tree=\"" + literalPattern(ws_ / "t") + "\"\\}";
  const std::string shape(
      "# HELP keysplit_tree_directories .*\n# TYPE keysplit_tree_directories gauge\n"
      "keysplit_tree_directories" +
      t +
      " 2\n"
      "# HELP keysplit_tree_failed_directories .*\n# TYPE keysplit_tree_failed_directories gauge\n"
      "keysplit_tree_failed_directories" +
      t +
      " 1\n"
      "# HELP keysplit_tree_duration_seconds .*\n# TYPE keysplit_tree_duration_seconds gauge\n"
      "keysplit_tree_duration_seconds" +
      t +
      " [0-9]+\\.[0-9]{3}\n"
      "# HELP keysplit_tree_last_run_timestamp_seconds .*\n"
      "# TYPE keysplit_tree_last_run_timestamp_seconds gauge\n"
      "keysplit_tree_last_run_timestamp_seconds" +
      t +
      " ([0-9]+)\\.[0-9]{3}\n"
      "# HELP keysplit_tree_last_run_success .*\n# TYPE keysplit_tree_last_run_success gauge\n"
      "keysplit_tree_last_run_success" +
      t + " 0\n");
  std::vector<std::string> m;
  ASSERT_TRUE(matchesWhole(text, shape, &m)) << text;
  const long end = std::stol(m[1]);
  EXPECT_GE(end, start);
  EXPECT_LE(end, std::time(nullptr));
}

// Targets that cannot be written as lists are refused before any run.
TEST_F(TreeEndToEndTest, ListTargetsThatCannotBeListsAreRefusedBeforeAnyRun) {
  ws_.workdir("t/a");
  std::filesystem::create_directory(ws_ / "adir");
  std::filesystem::create_directory_symlink("adir", ws_ / "dirlink");
  writeFile(ws_ / "F", "");
  ASSERT_EQ(::link((ws_ / "F").c_str(), (ws_ / "G").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;  // a regular expression
  } cases[] = {
      {{"--failed", "adir"}, "keysplit-tree: --failed adir: is a directory\n"},
      {{"--succeeded", "dirlink"}, "keysplit-tree: --succeeded dirlink: is a directory\n"},
      {{"--metrics", "adir/"}, "keysplit-tree: --metrics adir/: is a directory\n"},
      {{"--failed", "F", "--succeeded", "./F"},
       "keysplit-tree: --failed and --succeeded name the same file \\./F\n"},
      {{"--failed", "F", "--succeeded", "G"},
       "keysplit-tree: --failed and --succeeded name the same file G\n"},
      {{"--failed", "new", "--log", "adir/../new"},
       "keysplit-tree: --failed and --log name the same file adir/\\.\\./new\n"},
      {{"--failed", "nodir/F"},
       "keysplit-tree: cannot write the list --failed nodir/F: open nodir/F\\.[A-Za-z0-9]{6}: No "
       "such file or directory\n"},
      {{"--succeeded", "F/x"},
       "keysplit-tree: cannot write the list --succeeded F/x: open F/x\\.[A-Za-z0-9]{6}: Not a "
       "directory\n"},
      // The collector's directory missing shows before the runs, not after.
      {{"--metrics", "nodir/m.prom"},
       "keysplit-tree: cannot write the metrics nodir/m.prom: open "
       "nodir/m\\.prom\\.[A-Za-z0-9]{6}: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("t");
    const RunResult r = ws_.run(args);
    EXPECT_EQ(r.exitStatus, 2) << c.err;
    EXPECT_TRUE(matchesWhole(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(pathExists(ws_ / "t/a/in/TR_k.txt")) << c.err;
  }
  EXPECT_EQ(listDir(ws_.dir.path()), (std::vector<std::string>{"F", "G", "adir", "dirlink", "t"}));
}

// A list is written whole through a new file of its own, never through a
// link planted beside it, with the mode a redirection would give.
TEST_F(TreeEndToEndTest, ListsAreNewFilesRenamedIntoPlace) {
  ws_.workdir("t/a");
  writeFile(ws_ / "victim", "victim\n");
  std::filesystem::create_symlink("victim", ws_ / "failed");
  RunOptions o;
  o.beforeExec = [] {
    ::umask(027);
    return true;
  };
  const RunResult r = ws_.run({"--failed", "failed", "--succeeded", "ok", "t"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(ws_ / "victim"), "victim\n");
  struct stat st;
  ASSERT_EQ(::lstat((ws_ / "failed").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(readFile(ws_ / "failed"), "");
  EXPECT_EQ(readFile(ws_ / "ok"), std::string("./t/a") + '\0');
  EXPECT_EQ(listDir(ws_.dir.path()), (std::vector<std::string>{"failed", "ok", "t", "victim"}));
}

// Which command lines are refused is the parser's test; a refusal, of the
// usage or of a value, is one line on standard error and status 2.
TEST_F(TreeEndToEndTest, ARefusedCommandLineSaysWhyWithStatus2) {
  ws_.workdir("t/a");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "keysplit-tree: usage: keysplit-tree"},
      {{"-j", "0", "t"}, "keysplit-tree: JOBS must be a count of runs at once, not '0'"},
  };
  for (const auto& c : cases) {
    const RunResult r = ws_.run(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(pathExists(ws_ / "t/a/in/TR_k.txt"));
}

TEST_F(TreeEndToEndTest, HelpAndVersionAnswerWithoutARun) {
  ws_.workdir("t/a");
  RunResult r = ws_.run({"--help", "t"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out.starts_with("usage: keysplit-tree")) << r.out;
  r = ws_.run({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(matchesWhole(r.out, "keysplit-tree [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_FALSE(pathExists(ws_ / "t/a/in/TR_k.txt"));
}

// More runs at once than a count can hold are as many as there are
// directories, never a hang.
TEST_F(TreeEndToEndTest, AHugeJobCountIsTheDirectoriesCount) {
  ws_.workdir("t/a");
  for (const std::string count : {"99999999999", "9223372036854775808"}) {
    const RunResult r = ws_.run({"-j", count, "t"});
    EXPECT_EQ(r.exitStatus, 0) << count;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TreeEndToEndTest, ALineThatCannotBeWrittenFailsTheRun) {
  ws_.workdir("t/a");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kFull;
  const RunResult r = ws_.run({"--succeeded", "ok", "t"}, o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "keysplit-tree: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(readList(ws_ / "ok"), std::vector<std::string>{"./t/a"});
}

// Two trees that write their metrics into one collector's directory are
// series of their own: every figure of each file carries its tree's label.
TEST_F(TreeEndToEndTest, TreesWritingIntoOneCollectorAreSeriesOfTheirOwn) {
  ws_.workdir("one/a");
  ws_.workdir("two/a");
  std::filesystem::create_directory(ws_ / "collector");
  const struct {
    std::vector<std::string> args;
    std::string file, tree;
  } cases[] = {
      {{"one"}, "one.prom", ws_ / "one"},
      {{"two"}, "two.prom", ws_ / "two"},
      {{"--dirs", "two/a"}, "dirs.prom", ws_ / "two/a"},
      {{"--tree-name", "nightly", "two"}, "named.prom", "nightly"},
  };
  std::set<std::string> series;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"--metrics", "collector/" + c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ws_.run(args).exitStatus, 0);
    std::istringstream text(readFile(ws_ / "collector/" + c.file));
    size_t figures = 0;
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with('#')) continue;
      const std::string name = line.substr(0, line.find(' '));
      EXPECT_TRUE(name.ends_with("{tree=\"" + c.tree + "\"}")) << name;
      EXPECT_TRUE(series.insert(name).second) << name << " is another tree's series too";
      ++figures;
    }
    EXPECT_EQ(figures, 5u);
  }
}

// A directory found by the search and then swapped for a link before its
// run (by someone else, between the two) is not entered, nor is one below
// a directory swapped so: a run goes down from the top a component at a
// time, following no link, and nothing outside the tree changes.
TEST_F(TreeEndToEndTest, ADirectorySwappedForALinkAfterTheSearchIsNotEntered) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  ws_.workdir("t/a");
  ws_.workdir("t/x/y");
  ws_.workdir("t/z");
  ws_.workdir("outside");
  ws_.workdir("outside2/y");
  const Tree before = readTree(ws_.dir.path());
  // Right before the worker is forked, after the search.
  const std::string rules =
      "fork|<process>|0|1|before:rename=t/a,moved-a\n"
      "fork|<process>|0|1|before:symlink=t/a,../outside\n"
      "fork|<process>|0|1|before:rename=t/x,moved-x\n"
      "fork|<process>|0|1|before:symlink=t/x,../outside2\n";
  Interposer interposer;
  const RunResult r =
      ws_.run({"-j", "1", "--failed", "failed", "t"}, interposer.with(rules, {}, false));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
  const std::string refused = "(cannot enter: a symbolic link in its path, not followed)";
  EXPECT_EQ(
      maskedLines(r.out),
      (std::vector<std::string>{"./t/a: " + refused, "./t/x/y: " + refused, "./t/z: " + kOkLine}));
  EXPECT_EQ(readList(ws_ / "failed"), (std::vector<std::string>{"./t/a", "./t/x/y"}));
  for (const std::string dir : {"outside", "outside2", "moved-a", "moved-x"}) {
    EXPECT_FALSE(pathExists(ws_ / dir + "/in/TR_k.txt")) << dir;
    EXPECT_FALSE(pathExists(ws_ / dir + "/y/in/TR_k.txt")) << dir;
  }
  EXPECT_EQ(readFile(ws_ / "t/z/in/TR_k.txt"), "k;1\n");
  EXPECT_EQ(before.at("outside/.env"), readFile(ws_ / "outside/.env"));
}

// What `name` holds in directory `dir`, or "<missing>".
std::string readAt(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<missing>";
  std::string bytes;
  char buf[256];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
  return bytes;
}

// Removes everything in the directory open at `dir`, which names longer
// than PATH_MAX cannot reach.
void removeBelow(int dir) {
  DIR* listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) removeBelow(sub.get());
    (void)::unlinkat(dir, name.c_str(), sub.valid() ? AT_REMOVEDIR : 0);
  }
  ::closedir(listing);
}

// A working directory whose name is longer than PATH_MAX is found, runs,
// is listed, and runs again when its listed name is given to --dirs.
TEST_F(TreeEndToEndTest, AWorkingDirectoryDeeperThanPathMaxRuns) {
  std::filesystem::create_directory(ws_ / "deep");
  UniqueFd top(::open((ws_ / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top.valid());
  // Emptied by hand: the scratch directory's removal goes by whole names.
  struct Emptied {
    int fd;
    ~Emptied() { removeBelow(fd); }
  } emptied{top.get()};
  const std::string component(200, 'd');
  std::string name = "./deep";
  UniqueFd at(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), component.c_str(), 0755), 0) << std::strerror(errno);
    at = UniqueFd(::openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid());
    name += "/" + component;
  }
  ASSERT_GT(name.size(), size_t{PATH_MAX});
  ASSERT_EQ(::mkdirat(at.get(), "in", 0755), 0);
  for (const auto& [file, bytes] : {std::pair(".env", "TXT_DIR=in\n"), {"in/A.TXT", "k;1\n"}}) {
    UniqueFd fd(::openat(at.get(), file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(fd.get(), bytes, std::strlen(bytes)), ssize_t(std::strlen(bytes)));
  }
  const std::string line = name + ": " + kOkLine;
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"deep"}, std::vector<std::string>{"--dirs", name}}) {
    SCOPED_TRACE(given.front());
    ASSERT_TRUE(::unlinkat(at.get(), "in/TR_k.txt", 0) == 0 || errno == ENOENT);
    std::vector<std::string> args = {"--succeeded", "ok"};
    args.insert(args.end(), given.begin(), given.end());
    const RunResult r = ws_.run(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(maskedLines(r.out), std::vector<std::string>{line});
    EXPECT_EQ(readList(ws_ / "ok"), std::vector<std::string>{name});
    EXPECT_EQ(readAt(at.get(), "in/TR_k.txt"), "k;1\n");
  }
}

// A list or the metrics is on the disk before it is renamed into place: a
// crash right after the rename cannot leave an empty file under the name.
TEST_F(TreeEndToEndTest, ListsAndMetricsAreFlushedBeforeTheirRename) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  ws_.workdir("t/a");
  Interposer interposer;
  const RunResult r = ws_.run({"--failed", "failed", "--succeeded", "ok", "--metrics", "m", "t"},
                              interposer.with(""));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::map<std::string, bool> flushed;  // each new file, since its last write
  int renamed = 0;
  for (const std::string& line : interposer.calls()) {
    const CallLine c = parseCall(line);
    if (!matchesWhole(c.path, R"((failed|ok|m)\.[A-Za-z0-9]{6})")) continue;
    if (c.word == "write" || c.word == "writev") flushed[c.path] = false;
    if (c.word == "fsync") flushed[c.path] = true;
    if (c.word == "rename") {
      EXPECT_TRUE(flushed.contains(c.path) && flushed[c.path]) << c.path << " renamed unflushed";
      ++renamed;
    }
  }
  // --failed before the search, before the runs and after them, --succeeded
  // before and after, the metrics at the end.
  EXPECT_EQ(renamed, 6);
}

// The metrics say success only when the status is 0: a list that could not
// be written at the end makes it 2, though every directory succeeded.
TEST_F(TreeEndToEndTest, MetricsSaySuccessOnlyWithStatusZero) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  ws_.workdir("t/a");
  Interposer interposer;
  // The third rename of the failed list: the one after the runs.
  const RunResult r = ws_.run({"--failed", "failed", "--metrics", "m", "t"},
                              interposer.with("rename|failed.*|2|1|EIO", {}, false));
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(matchesWhole(r.err,
                           "keysplit-tree: cannot write the list --failed failed: "
                           "rename failed\\.[A-Za-z0-9]{6}: Input/output error\n"))
      << r.err;
  const std::string metrics = readFile(ws_ / "m");
  EXPECT_TRUE(containsMatch(metrics, "\nkeysplit_tree_failed_directories\\{.*\\} 0\n")) << metrics;
  EXPECT_TRUE(containsMatch(metrics, "\nkeysplit_tree_last_run_success\\{.*\\} 0\n")) << metrics;
}

// Without -j, as many runs go at once as the CPUs that keysplit-tree may
// run on (its affinity mask), not the machine's.
TEST_F(TreeEndToEndTest, RunsAtOnceAreTheCpusItMayRunOn) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
  }
  for (const size_t allowed : {size_t{1}, size_t{2}}) {
    if (allowed > cpus.size()) GTEST_SKIP() << "only one CPU here: two at once cannot be seen";
    SCOPED_TRACE(std::to_string(allowed) + " CPUs");
    TreeWorkspace ws;
    for (const char* d : {"w/a", "w/b", "w/c"}) ws.waitingWorkdir(d);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
    RunOptions o;
    o.beforeExec = [set] { return ::sched_setaffinity(0, sizeof set, &set) == 0; };
    size_t atOnce = 0;
    o.whileRunning = [&](pid_t pid) {
      waitForChildren(pid, allowed);
      // Time enough for a run too many to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      atOnce = childrenOf(pid).size();
      ws.release();
    };
    const RunResult r = ws.run({"w"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(atOnce, allowed);
  }
}

// The lines of a terminal as its user sees them: a carriage return goes
// back to the start of the line, ESC [ K erases the rest of it.
std::vector<std::string> screenLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      col = 0;
    } else if (bytes[i] == '\n') {
      lines.push_back(std::exchange(line, {}));
      col = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(col);
      i += 2;
    } else {
      if (col < line.size()) {
        line[col] = bytes[i];
      } else {
        line += bytes[i];
      }
      ++col;
    }
  }
  lines.push_back(line);
  return lines;
}

// With standard output and standard error one terminal, the progress line
// is taken off before each directory's line, which would otherwise be
// written after it on the same line, and at the end.
TEST_F(TreeEndToEndTest, TheProgressLineMakesWayForTheLinesOnOneTerminal) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no terminal can be made here (openpty: " << std::strerror(errno) << ")";
  }
  ::close(master);
  ::close(slave);
  for (const char* d : {"t/a", "t/b", "t/c"}) ws_.workdir(d);
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kTerminal;
  const RunResult r = ws_.run({"-j", "1", "t"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("\rkeysplit-tree: 1 of 3 done"), std::string::npos) << "no progress line";
  std::vector<std::string> screen = screenLines(r.out);
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back(), "") << "the progress line was left";
  screen.pop_back();
  EXPECT_EQ(
      maskedLines([&] {
        std::string all;
        for (const std::string& l : screen) all += l + "\n";
        return all;
      }()),
      (std::vector<std::string>{"./t/a: " + kOkLine, "./t/b: " + kOkLine, "./t/c: " + kOkLine}));
}

// On a file system that keeps no types in its directories every entry
// comes as of unknown type, and is looked at: a directory is walked into,
// a link is not.
TEST_F(TreeEndToEndTest, EntriesOfUnknownTypeAreLookedAt) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  ws_.workdir("t/a");
  ws_.workdir("t/b/c");
  writeFile(ws_ / "t/file", "");
  std::filesystem::create_directory_symlink("b", ws_ / "t/link");
  Interposer interposer;
  const RunResult r = ws_.run({"t"}, interposer.with("readdir|*|0|0|unknown-type", {}, false));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"./t/a: " + kOkLine, "./t/b/c: " + kOkLine}));
}

}  // namespace
