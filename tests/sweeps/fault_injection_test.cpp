// The test interposer (tests/preload/fault_injection.cpp) itself: a fault test can
// only be trusted when a rule that cannot work is refused, a rule that
// misses its call is reported, and every call is named by the path the
// program shows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "patterns.h"
#include "run_keysplit.h"
#include "test_util.h"
#include "workspace.h"

namespace {

class FaultInjectionTest : public ::testing::Test, public Workspace {
 protected:
  void SetUp() override {
    if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
    put("in/A.TXT", "a;1\n");
  }

  // Whether the calls of the runs since the last forget() hold `line`.
  bool logged(const std::string& line) const {
    const std::vector<std::string> c = interposer.calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }

  // The success line and status, whatever the interposer said.
  static void expectSuccessLine(const RunResult& r) {
    EXPECT_EQ(logMessage(r.out), kOk);
    EXPECT_EQ(r.exitStatus, 0);
  }
};

TEST_F(FaultInjectionTest, RefusesRulesItCannotHonour) {
  const struct {
    const char* rule;
    const char* why;
  } cases[] = {
      {"open|in/A.TXT|0|0", "want call|path|after|times|effect"},
      {"open|in/A.TXT|0|0|EIO|x", "want call|path|after|times|effect"},
      {"mmap|in/A.TXT|0|0|EIO", "unknown call \"mmap\""},
      {"open||0|0|EIO", "empty path"},
      {"open|in/A.TXT||0|EIO", "after is not a count: \"\""},
      {"open|in/A.TXT|-1|0|EIO", "after is not a count: \"-1\""},
      {"open|in/A.TXT|1x|0|EIO", "after is not a count: \"1x\""},
      {"open|in/A.TXT|0|99999999999999999999|EIO",
       "times is not a count: \"99999999999999999999\""},
      {"open|in/A.TXT|0|0|EBADNESS", "unknown effect \"EBADNESS\""},
      {"open|in/A.TXT|0|0|eio", "unknown effect \"eio\""},
      {"open|in/A.TXT|0|0|short=10", "short= only applies to read, write and writev"},
      {"close|in/A.TXT|0|0|short=10", "short= only applies to read, write and writev"},
      {"ftruncate|in/A.TXT|0|0|short=10", "short= only applies to read, write and writev"},
      {"write|in/A.TXT|0|0|short=", "short= needs a count"},
      {"write|in/A.TXT|0|0|short=-1", "short= needs a count"},
      {"open|in/A.TXT|0|0|during:fifo=x", "unknown effect \"during:fifo=x\""},
      {"open|in/A.TXT|0|0|before:", "unknown action \"\""},
      {"open|in/A.TXT|0|0|before:socket=x", "unknown action \"socket\""},
      {"open|in/A.TXT|0|0|after:fifo", "fifo needs one name"},
      {"open|in/A.TXT|0|0|after:fifo=x,y", "fifo needs one name"},
      {"open|in/A.TXT|0|0|after:exchange=x", "exchange needs two names"},
      {"open|in/A.TXT|0|0|after:exchange=x,y,z", "exchange needs two names"},
      {"open|in/A.TXT|0|0|after:remove=", "empty name"},
      {"open|in/A.TXT|0|0|after:symlink=x,", "empty name"},
      {"read|in/A.TXT|0|0|leak", "leak only applies to close and uninspect"},
      {"closedir|in|0|0|leak", "leak only applies to close and uninspect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // A good rule before it changes nothing: the whole text is refused
    // before the program starts.
    const RunResult r = runWith(std::string("read|.env|0|1|EINTR\n") + c.rule);
    EXPECT_EQ(r.exitStatus, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("fault injection: bad rule \"") + c.rule + "\": " + c.why + "\n");
    EXPECT_FALSE(has("in/TR_a.txt"));
  }
}

TEST_F(FaultInjectionTest, ReportsRulesThatMissedTheirCall) {
  const std::string kMissed = "close|in/nothing.txt|0|0|EIO";
  const std::string kReport = "fault injection: rule never fired: " + kMissed + "\n";
  // The program returns from main.
  RunResult r = runWith(kMissed + "\nread|in/A.TXT|0|1|EINTR");
  expectSuccessLine(r);
  EXPECT_EQ(r.err, kReport);
  // Optional rules may miss.
  r = runWith(kMissed + "?");
  EXPECT_EQ(r.err, "");
  // The program ends with exit(1) after its fatal line.
  ASSERT_EQ(::unlink((dir / ".env").c_str()), 0);
  r = runWith(kMissed);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, kReport);
  put(".env", "");
  // The program ends with _Exit(1) when it cannot hold a closed standard
  // descriptor.
  RunOptions closed;
  closed.closed = {1};
  r = runWith(kMissed + "\nopen|/dev/null|0|1|EIO", closed);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, kReport);
  // A rule with a count must fire that often: a 2-byte write cut to 1 byte,
  // and then the 1 byte left, which is not cut.
  put("in/A.TXT", "a\n");
  const std::string kThrice = "write|in/TR_a.txt|0|3|short=1";
  r = runWith(kThrice);
  expectSuccessLine(r);
  EXPECT_EQ(get("in/TR_a.txt"), "a\n");
  EXPECT_EQ(r.err, "fault injection: rule fired 1 of 3 times: " + kThrice + "\n");
}

// A kill and a crash end the process at their call, before it is made: a
// crash by SIGSEGV, as a fault there would, even in a program that ignores
// and blocks that signal.
TEST_F(FaultInjectionTest, KillAndCrashEndTheProcessBeforeTheCall) {
  const struct {
    std::string effect;
    int signal;
  } cases[] = {{"kill", SIGKILL}, {"crash", SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    interposer.forget();
    RunOptions o;
    o.beforeExec = [] {
      sigset_t segv;
      sigemptyset(&segv);
      sigaddset(&segv, SIGSEGV);
      return std::signal(SIGSEGV, SIG_IGN) != SIG_ERR &&
             ::sigprocmask(SIG_BLOCK, &segv, nullptr) == 0;
    };
    const RunResult r = runWith("open|in/TR_a.txt|0|1|" + c.effect, o);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(has("in/TR_a.txt"));
    ASSERT_FALSE(interposer.calls().empty());
    EXPECT_EQ(interposer.calls().back(),
              "open in/TR_a.txt -> " + std::string(c.effect == "kill" ? "killed" : "crashed"));
  }
}

// With KEYSPLIT_FAULTS_IN_CHILDREN=1 the rules act and the calls are logged
// in the children that a process forks (keysplit-tree's runs), and the
// process itself is unseen; without it, the other way round. A leak leaves
// the run's line as it was.
TEST_F(FaultInjectionTest, ChildrenAreSeenInsteadWhenAsked) {
  const std::string kCrash = "open|in/A.TXT|0|1|crash";
  const struct {
    std::string what;
    std::string binary;
    bool inChildren;
    std::string rule;
    std::string out;  // its time stamp masked
    std::string err;
    std::string logged, unlogged;
  } cases[] = {
      {"a run of keysplit-tree crashes", KEYSPLIT_TREE_BINARY, true, kCrash,
       ".: (no log line, killed by SIGSEGV)\n", "", "open in/A.TXT -> crashed", "fork <process>"},
      {"a run of keysplit-tree leaks", KEYSPLIT_TREE_BINARY, true, "close|in/A.TXT|0|1|leak",
       ".: TS " + kOk + "\n", "", "close in/A.TXT -> leaked", "fork <process>"},
      {"keysplit-tree seen itself", KEYSPLIT_TREE_BINARY, false, kCrash, ".: TS " + kOk + "\n",
       "fault injection: rule never fired: " + kCrash + "\n", "fork <process>", "open in/A.TXT"},
      {"keysplit forks nothing", KEYSPLIT_BINARY, true, kCrash, "TS " + kOk + "\n", "", "",
       "open in/A.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    interposer.forget();
    RunOptions o;
    o.binary = c.binary;
    if (c.binary == KEYSPLIT_TREE_BINARY) o.args = {"--dirs", "."};
    if (c.inChildren) o.env = {"KEYSPLIT_FAULTS_IN_CHILDREN=1"};
    const RunResult r = runWith(c.rule, o);
    EXPECT_EQ(replaceMatches(r.out, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", "TS"), c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
    const std::vector<std::string> calls = interposer.calls();
    EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [&c](const std::string& call) {
      return call.starts_with(c.unlogged);
    })) << c.unlogged;
  }
}

TEST_F(FaultInjectionTest, NamesDirectoryRelativeCallsByPath) {
  put("in/x", "data");
  RunOptions o;
  o.binary = KEYSPLIT_INTERPOSER_PROBE;
  const RunResult r = runWith("", o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "one line\n");
  EXPECT_EQ(
      interposer.calls(),
      (std::vector<std::string>{"open in", "flock in", "open .", "inspect in/x", "fstat in/x",
                                "uninspect in/x", "stat in/x", "open in/x", "ftruncate in/x 0",
                                "close in/x", "open .env", "close .env", "open in", "opendir in",
                                "closedir in", "close .", "close in", "writev <stdout> 9 -> 9"}));
  // Rules find those calls by the same names.
  put("in/x", "data");
  interposer.forget();
  const RunResult failed =
      runWith("ftruncate|in/x|0|1|EIO\nfstat|in/x|0|1|EIO\nflock|in|0|1|ENOLCK", o);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(get("in/x"), "data");
  EXPECT_TRUE(logged("flock in -> No locks available"));
}

struct stat entryOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every action at once, after the probe's last call on "in": each leaves in
// its name what it says, in the order of the rules, and the call itself
// goes on as it would.
TEST_F(FaultInjectionTest, ActionsChangeTheFileSystemAtTheirCall) {
  for (const char* name : {"x", "y", "s", "l", "f", "d", "r", "g", "e1", "n"}) {
    put(std::string("in/") + name, std::string(name) + "\n");
  }
  put("in/e2", "e2\n");
  mkdirs("in/sub");
  put("in/sub/inner", "inner\n");
  const std::string absolute = dir / "in/absolute";
  const std::string rules =
      "closedir|in|0|1|after:symlink=in/s,y\n"
      "closedir|in|0|1|after:link=in/l,in/y\n"
      "closedir|in|0|1|after:fifo=in/f\n"
      "closedir|in|0|1|after:dir=in/d\n"
      "closedir|in|0|1|after:file=in/r\n"
      "closedir|in|0|1|after:remove=in/g\n"
      "closedir|in|0|1|after:exchange=in/e1,in/e2\n"
      "closedir|in|0|1|after:rename=in/sub,in/sub2\n"
      // In rule order: the file is there by the time it is renamed.
      "closedir|in|0|1|after:file=in/n\n"
      "closedir|in|0|1|after:rename=in/n,in/m\n"
      "closedir|in|0|1|after:fifo=" +
      absolute;
  RunOptions o;
  o.binary = KEYSPLIT_INTERPOSER_PROBE;
  const RunResult r = runWith(rules, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "one line\n");
  EXPECT_EQ(r.err, "");

  EXPECT_TRUE(S_ISLNK(entryOf(dir / "in/s").st_mode));
  char target[16] = {};
  EXPECT_EQ(::readlink((dir / "in/s").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "y");
  EXPECT_EQ(entryOf(dir / "in/l").st_ino, entryOf(dir / "in/y").st_ino);
  EXPECT_TRUE(S_ISFIFO(entryOf(dir / "in/f").st_mode));
  EXPECT_TRUE(S_ISDIR(entryOf(dir / "in/d").st_mode));
  EXPECT_EQ(get("in/r"), "planted\n");
  EXPECT_FALSE(has("in/g"));
  EXPECT_EQ(get("in/e1"), "e2\n");
  EXPECT_EQ(get("in/e2"), "e1\n");
  EXPECT_FALSE(has("in/sub"));
  EXPECT_EQ(get("in/sub2/inner"), "inner\n");
  EXPECT_TRUE(S_ISFIFO(entryOf(absolute).st_mode));
  EXPECT_FALSE(has("in/n"));
  EXPECT_EQ(get("in/m"), "planted\n");
}

// "before" acts ahead of the call, which then meets the change; "after"
// once the call is made. An action whose call fails is reported, and the
// program goes on.
TEST_F(FaultInjectionTest, ActionsBeforeAndAfterTheCall) {
  RunOptions o;
  o.binary = KEYSPLIT_INTERPOSER_PROBE;
  put("in/x", "data");
  RunResult r = runWith("open|in/x|0|1|before:remove=in/x", o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logged("open in/x -> No such file or directory"));

  put("in/x", "data");
  r = runWith("open|in/x|0|1|after:remove=in/x", o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(has("in/x"));

  put("in/x", "data");
  const std::string kMissing = "closedir|in|0|1|after:remove=in/missing";
  r = runWith(kMissing, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "fault injection: action failed: " + kMissing +
                       ": unlinkat in/missing: No such file or directory\n");
}

}  // namespace
