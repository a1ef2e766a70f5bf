// keysplit-tree's workers, which run one directory after another without an
// exec, held to keysplit run on its own: random trees give the same lines,
// lists, status and files with workers, with a process per directory and
// with keysplit in each directory; a run finds nothing that an earlier run
// in its worker left (variables, a failure half-way through an input
// directory, a descriptor left open, which retires the worker); and a run
// that crashes or is stopped at its time limit fails its own directory
// alone, with no process left behind.
//
// KEYSPLIT_RANDOM_SEED=<n> makes other random trees.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"
#include "tree_workspace.h"
#include "unique_fd.h"

namespace tree_worker_test {
namespace {

const std::string kOkLine = "TS " + kOk;

// Makes the entries of `tree` below `root`: "<dir>" a directory, anything
// else a file with those bytes.
void writeTree(const std::string& root, const Tree& tree) {
  for (const auto& [rel, bytes] : tree) {
    const std::filesystem::path path = std::filesystem::path(root) / rel;
    if (bytes == "<dir>") {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, bytes);
  }
}

// Random trees of working directories below "t": .env files of every kind
// keysplit reads (odd syntax, TZ, TXT_DIR missing, empty, naming a missing
// directory or a pattern, malformed) over inputs of every shape (CR LF, no
// final line feed, empty, keys with blanks, many keys, a line too long, a
// key that cannot name a file, an output name taken by a directory).
class TreeMaker {
 public:
  explicit TreeMaker(uint64_t seed) : rng_(seed) {}

  Tree make(size_t dirs) {
    Tree tree;
    for (size_t i = 0; i < dirs; ++i) {
      std::string dir = "t/d" + std::to_string(10 + i);
      if (chance(15)) dir += " x";
      addDirectory(tree, dir);
    }
    return tree;
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t percent) { return below(100) < percent; }

  void addDirectory(Tree& tree, const std::string& dir) {
    // TZ without a colon: a zone of whole hours, so that the test can keep
    // the hour of every time stamp.
    static const std::vector<std::string> kGood = {
        "TXT_DIR=in\n",
        "export TXT_DIR=in\r\n# the inputs\r\n",
        "TXT_DIR: in   # the inputs\n",
        "TXT_DIR=\"in\"\nTZ='AAA-9'\n",
        "TZ=BBB+5\nTXT_DIR=in",
        "DIR=in\nTXT_DIR=${DIR}\n",
        "TXT_DIR=i*\n",
        "TXT_DIR=in\nLONG=" + std::string(5000, 'v') + "\n",
    };
    static const std::vector<std::string> kBad = {
        "",
        "TZ=CCC-3\n",
        "TXT_DIR=\n",
        "TXT_DIR=nowhere\n",
        "TXT_DIR=in\nA-B=1\n",
        "TXT_DIR=\"in\n",
        "<dir>",
    };
    const std::vector<std::string>& envs = chance(70) ? kGood : kBad;
    tree[dir + "/.env"] = envs[below(envs.size())];
    tree[dir + "/in"] = "<dir>";
    for (const char* name : {"A.TXT", "B.TXT", "c.txt"}) {
      if (chance(60)) tree[dir + "/in/" + name] = input();
    }
    if (chance(10)) {
      tree[dir + "/in/TR_k.txt"] = "<dir>";
      tree[dir + "/in/C.TXT"] = "a;1\nk;2\n";
    }
  }

  std::string input() {
    switch (below(16)) {
      case 0:
        return "";
      case 1: {
        std::string many;
        for (int i = 0; i < 300; ++i)
          many += "key" + std::to_string(i) + ";" + std::to_string(i) + "\n";
        return many;
      }
      case 2:
        return "a;1\nb;2\n" + std::string(kLongestLine + 1, 'x') + "\nc;3\n";
      case 3:
        return "a;1\na/b;bad key\nc;3\n";
      default:
        return lines();
    }
  }

  std::string lines() {
    static const std::vector<std::string> kKeys = {"a",        "b c", " a", "a ", "k",
                                                   "\xc3\xa9", "x.y", "-",  "10", "k\r"};
    static const std::vector<std::string> kEnds = {"\n", "\n", "\r\n", "\r\r\n"};
    std::string text;
    for (size_t n = below(40); n > 0; --n) {
      text += kKeys[below(kKeys.size())];
      if (chance(90)) text += ";" + std::to_string(below(100000)) + (chance(20) ? ";x y" : "");
      if (n > 1 || chance(70)) text += kEnds[below(kEnds.size())];
    }
    return text;
  }

  std::mt19937_64 rng_;
};

uint64_t seed() {
  const char* s = std::getenv("KEYSPLIT_RANDOM_SEED");
  return s && *s ? std::strtoull(s, nullptr, 10) : 20240611;
}

// The lines of `out`, each time stamp cut to its hour, sorted: the hour
// still shows the zone a run read.
std::vector<std::string> linesToTheHour(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(replaceMatches(line, R"((\d{4}-\d{2}-\d{2} \d{2}):\d{2}:\d{2})", "$1:--:--"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The quarter of an hour now: every zone's hour is the same at both ends of
// a span within one.
long long quarterHour() { return static_cast<long long>(std::time(nullptr)) / 900; }

// The same random trees run three ways: keysplit-tree with two workers,
// keysplit-tree with a process per directory, and keysplit itself in each
// working directory. Lines (time stamps to the hour), lists, status and
// every byte of every file must be the same.
TEST(TreeWorkerEquivalenceTest, WorkersProcessesAndKeysplitAlone) {
  for (uint64_t s = seed(); s < seed() + 3; ++s) {
    SCOPED_TRACE("seed " + std::to_string(s) + " (KEYSPLIT_RANDOM_SEED=" + std::to_string(s) +
                 " makes this tree first)");
    const Tree tree = TreeMaker(s).make(12);
    for (int attempt = 0;; ++attempt) {
      const long long quarter = quarterHour();
      TreeWorkspace workers, processes, alone;
      for (const TreeWorkspace* ws : {&workers, &processes, &alone})
        writeTree(ws->dir.path(), tree);
      // No TZ and no TXT_DIR of its own: each run reads the .env's.
      std::vector<std::string> args = {"-j", "2", "--failed", "failed", "--succeeded", "ok", "t"};
      const RunResult byWorkers = workers.runAsGiven(args, {}, false);
      args.insert(args.begin(), "--process-per-directory");
      const RunResult byProcesses = processes.runAsGiven(args, {}, false);

      std::string lines;
      std::vector<std::string> failed, succeeded;
      for (const std::string& name : listDir(alone / "t")) {
        RunOptions o;
        o.cwd = alone / ("t/" + name);
        const RunResult r = runKeysplit(o);
        ASSERT_EQ(r.err, "") << name;
        std::string line = r.out;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.append("./t/").append(name).append(": ").append(line).append("\n");
        (r.exitStatus == 0 ? succeeded : failed).push_back("./t/" + name);
      }
      if (quarterHour() != quarter && attempt == 0) continue;  // an hour may have begun

      for (const RunResult* r : {&byWorkers, &byProcesses}) {
        SCOPED_TRACE(r == &byWorkers ? "workers" : "a process per directory");
        EXPECT_EQ(r->exitStatus, failed.empty() ? 0 : 1);
        EXPECT_EQ(r->err, "");
        EXPECT_EQ(linesToTheHour(r->out), linesToTheHour(lines));
      }
      for (const TreeWorkspace* ws : {&workers, &processes}) {
        SCOPED_TRACE(ws == &workers ? "workers" : "a process per directory");
        EXPECT_EQ(readList(*ws / "failed"), failed);
        EXPECT_EQ(readList(*ws / "ok"), succeeded);
        expectSameFiles(readTree(*ws / "t"), readTree(alone / "t"));
      }
      break;
    }
  }
}

// The tests below run one directory at a time (-j 1), in the byte order of
// their names: with workers, each in the worker of the one before unless
// that one retired. (A time zone that a run's .env sets and the next one's
// lacks: TreeEndToEndTest.EachRunKeepsItsOwnTimeZone.)

// A run gets the environment keysplit-tree was started with, and its own
// .env's variables, never those of a run before it: a variable the last
// run's .env set would win over the .env that sets it again, and would
// stand in for one that lacks it.
TEST(TreeWorkerTest, ARunGetsNoVariableOfARunBefore) {
  TreeWorkspace ws;
  ws.workdir("e/1-sets");
  ws.workdir("e/2-own", "TXT_DIR=own\n");
  std::filesystem::rename(ws / "e/2-own/in", ws / "e/2-own/own");
  ws.workdir("e/3-lacks", "OTHER=1\n");
  ws.workdir("e/4-empty", "");
  const RunResult r = ws.runAsGiven({"-j", "1", "e"});
  const std::string unset = "TS Error - La variable TXT_DIR no está definida en el entorno.";
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"./e/1-sets: " + kOkLine, "./e/2-own: " + kOkLine,
                                      "./e/3-lacks: " + unset, "./e/4-empty: " + unset}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(readFile(ws / "e/2-own/own/TR_k.txt"), "k;1\n");
}

// A run that fails half-way through an input, holding its outputs and their
// buffers, and that leaves its input directory's handle open, with the
// directory's lock, hinders no later run in that directory: the next one
// splits the whole input anew.
TEST(TreeWorkerTest, ARunThatFailedHalfWayHindersNoLaterRun) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  TreeWorkspace ws;
  // 400 kB: more than the first read takes.
  std::string input;
  Files want;
  for (int i = 0; i < 40000; ++i) {
    const std::string key = "k" + std::to_string(i % 10);
    const std::string line = key + ";" + std::to_string(100000 + i) + "\n";
    input += line;
    want["TR_" + key + ".txt"] += line;
  }
  ws.workdir("h/1-fails", "TXT_DIR=half\n");
  std::filesystem::create_directories(ws / "h/1-fails/half");
  writeFile(ws / "h/1-fails/half/A.TXT", input);
  // The same input directory by another name, which the rule does not know.
  ws.workdir("h/2-same", "TXT_DIR=../1-fails/half\n");
  Interposer interposer;
  RunOptions o;
  o.env = {"KEYSPLIT_FAULTS_IN_CHILDREN=1"};
  const RunResult r = ws.runAsGiven(
      {"-j", "1", "h"}, interposer.with("read|half/A.TXT|1|1|EIO\nclose|half|0|1|leak", o, false));
  const std::vector<std::string> lines = maskedLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("./h/1-fails: TS Error - procesando archivo half/A.TXT: ") &&
              lines[0].ends_with("Input/output error"))
      << lines[0];
  EXPECT_EQ(lines[1], "./h/2-same: " + kOkLine);
  EXPECT_EQ(r.err, "");
  want["A.TXT"] = input;
  expectSameFiles(readFiles(ws / "h/1-fails/half"), want);
}

// The child of `parent` that holds `path` open, once one does; 0 when none
// does within five seconds.
pid_t holderOf(pid_t parent, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    for (const pid_t child : childrenOf(parent)) {
      std::error_code ec;
      for (auto it =
               std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (std::filesystem::read_symlink(it->path(), ec) == path) return child;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// A run that leaves a descriptor open retires its worker: the next
// directories run in a new one, and every line is as without the leak.
// Without a leak the worker stays.
TEST(TreeWorkerTest, ADescriptorLeftOpenRetiresTheWorker) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  const struct {
    std::string rule;
    bool newWorker;
  } cases[] = {{"close|leaks/A.TXT|0|1|leak", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.empty() ? "no leak" : c.rule);
    TreeWorkspace ws;
    std::vector<UniqueFd> held;
    for (const char* waiting : {"w/1-waits", "w/4-waits"}) {
      std::filesystem::create_directories(ws / waiting + "/in");
      writeFile(ws / waiting + "/.env", "TXT_DIR=in\n");
      held.push_back(holdNewFifo(ws / waiting + "/in/A.TXT"));
    }
    ws.workdir("w/2-leaks", "TXT_DIR=leaks\n");
    std::filesystem::rename(ws / "w/2-leaks/in", ws / "w/2-leaks/leaks");
    ws.workdir("w/3-next");
    ws.workdir("w/5-last");
    pid_t first = 0, second = 0;
    Interposer interposer;
    RunOptions o;
    o.env = {"KEYSPLIT_FAULTS_IN_CHILDREN=1"};
    o = interposer.with(c.rule, o);
    o.whileRunning = [&](pid_t pid) {
      first = holderOf(pid, ws / "w/1-waits/in/A.TXT");
      held[0].reset();
      second = holderOf(pid, ws / "w/4-waits/in/A.TXT");
      held[1].reset();
    };
    const RunResult r = ws.runAsGiven({"-j", "1", "w"}, o);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskedLines(r.out),
              (std::vector<std::string>{"./w/1-waits: " + kOkLine, "./w/2-leaks: " + kOkLine,
                                        "./w/3-next: " + kOkLine, "./w/4-waits: " + kOkLine,
                                        "./w/5-last: " + kOkLine}));
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_EQ(first != second, c.newWorker);
    const std::vector<std::string> calls = interposer.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close leaks/A.TXT -> leaked"),
              c.newWorker ? 1 : 0);
  }
}

// The runs that end otherwise than with their line: each fails its own
// directory, the others succeed, and keysplit-tree leaves no process behind.
class TreeWorkerRunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What keysplit-tree leaves behind comes to this process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* d : {"t/a", "t/c", "t/e"}) ws_.workdir(d);
  }

  // Runs keysplit-tree over t with `o`, one run at a time, then expects
  // every directory but t/b to succeed, t/b to fail with `line`, and no
  // process to be left.
  void expectOnlyItsDirectoryFails(RunOptions o, const std::vector<std::string>& args,
                                   const std::string& line) {
    std::vector<std::string> all = {"-j", "1", "--failed", "failed", "--succeeded", "ok"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("t");
    const RunResult r = ws_.run(all, std::move(o));
    EXPECT_EQ(collectLeftBehind(), std::vector<pid_t>{}) << "processes left behind";
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskedLines(r.out),
              (std::vector<std::string>{"./t/a: " + kOkLine, "./t/b: " + line, "./t/c: " + kOkLine,
                                        "./t/e: " + kOkLine}));
    EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{"./t/b"});
    EXPECT_EQ(readList(ws_ / "ok"), (std::vector<std::string>{"./t/a", "./t/c", "./t/e"}));
  }

  TreeWorkspace ws_;
};

// Found by a name only its run opens.
TEST_F(TreeWorkerRunEndTest, ARunThatCrashes) {
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  ws_.workdir("t/b", "TXT_DIR=crashes\n");
  std::filesystem::rename(ws_ / "t/b/in", ws_ / "t/b/crashes");
  Interposer interposer;
  RunOptions o;
  o.env = {"KEYSPLIT_FAULTS_IN_CHILDREN=1"};
  expectOnlyItsDirectoryFails(interposer.with("open|crashes/A.TXT|0|1|crash", o, false), {},
                              "(no log line, killed by SIGSEGV)");
}

TEST_F(TreeWorkerRunEndTest, ARunStoppedAtItsTimeLimit) {
  ws_.waitingWorkdir("t/b");
  expectOnlyItsDirectoryFails({}, {"--timeout", "0.3"}, "(stopped after the 0.3 s limit)");
}

}  // namespace
}  // namespace tree_worker_test
