// Runs of the real binary against what a hostile neighbour can plant in the
// input directory (links, FIFOs, sockets, hard links) and against the
// failures of real disks and network file systems, injected per call and
// path by the test-only interposer (tests/preload/fault_injection.cpp).
//
// Every case checks the exact log line, the status, a silent standard
// error, the earlier input's outputs, that the later input was never opened,
// what the failing input's outputs hold, and that the input is intact.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "run_keysplit.h"
#include "test_util.h"
#include "unique_fd.h"
#include "workspace.h"

namespace {

const std::string kA = "a;1\n";
const std::string kC = "c;1\n";
const std::string kS = "s;1\n";

// 100 lines of 100 bytes for the key "big": two whole 4,096-byte loads go
// out while the input is read, the rest (1,808 bytes) at the write-out.
std::string bigLines() {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "big;" + std::string(95, static_cast<char>('a' + i % 26)) + "\n";
  }
  return text;
}
const std::string kBig = bigLines();
const std::string kB = kS + kBig;

const std::string kFailing = "Error - procesando archivo in/B.TXT: ";

// A.TXT before the input that meets the trouble, B.TXT, and C.TXT after it.
class FaultWorkspace : public Workspace {
 public:
  FaultWorkspace() {
    put("in/A.TXT", kA);
    put("in/B.TXT", kB);
    put("in/C.TXT", kC);
  }

  // The input that failed is intact, the earlier one's outputs are complete,
  // the later one was never opened, and nothing appeared outside "in".
  void expectStoppedAtB() {
    EXPECT_EQ(get("in/B.TXT"), kB);
    EXPECT_EQ(get("in/TR_a.txt"), kA);
    EXPECT_TRUE(interposer.opened("in/A.TXT"));
    EXPECT_FALSE(interposer.opened("in/C.TXT"));
    EXPECT_FALSE(has("in/TR_c.txt"));
  }
};

class EndToEndFaultTest : public ::testing::Test, public FaultWorkspace {
 protected:
  void SetUp() override {
    if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the interposer";
  }
};

class EndToEndFaultDiskFullTest : public ::testing::Test, public Workspace {};

// What is planted among the inputs, with no need of the interposer.
class EndToEndFaultPlantedInputTest : public ::testing::Test {};

TEST_F(EndToEndFaultTest, InjectedFailures) {
  const std::string kWriteBig = "al intentar escribir el archivo TR_big.txt: ";
  const std::string kWriteS = "al intentar escribir el archivo TR_s.txt: ";
  const struct {
    const char* what;
    std::string faults;
    std::string cause;  // empty when the run succeeds
    Outputs bOutputs;   // TR_s.txt and TR_big.txt; a missing one must not exist
  } cases[] = {
      {"close fails on the successful path",
       "close|in/TR_s.txt|0|0|EIO",
       kWriteS + "close in/TR_s.txt: Input/output error",
       {{"TR_s.txt", kS}, {"TR_big.txt", kBig}}},
      {"two closes fail: the most recent output is closed and reported first",
       "close|in/TR_s.txt|0|0|EIO\nclose|in/TR_big.txt|0|0|EDQUOT",
       kWriteBig + "close in/TR_big.txt: Disk quota exceeded",
       {{"TR_s.txt", kS}, {"TR_big.txt", kBig}}},
      {"write fails mid-input; a later failing close changes nothing",
       "write|in/TR_big.txt|0|0|ENOSPC\nclose|in/TR_s.txt|0|0|EIO\nclose|in/TR_big.txt|0|0|EIO",
       kWriteBig + "write in/TR_big.txt: No space left on device",
       {{"TR_s.txt", ""}, {"TR_big.txt", ""}}},
      {"write fails after one load",
       "write|in/TR_big.txt|1|0|EIO",
       kWriteBig + "write in/TR_big.txt: Input/output error",
       {{"TR_s.txt", ""}, {"TR_big.txt", kBig.substr(0, 4096)}}},
      {"write-out fails at the first output: later ones get nothing",
       "write|in/TR_s.txt|0|0|ENOSPC",
       kWriteS + "write in/TR_s.txt: No space left on device",
       {{"TR_s.txt", ""}, {"TR_big.txt", kBig.substr(0, 8192)}}},
      {"write-out fails at the last output",
       "write|in/TR_big.txt|2|0|EIO",
       kWriteBig + "write in/TR_big.txt: Input/output error",
       {{"TR_s.txt", kS}, {"TR_big.txt", kBig.substr(0, 8192)}}},
      {"short write, then the rest goes through",
       "write|in/TR_big.txt|0|1|short=100",
       "",
       {{"TR_s.txt", kS}, {"TR_big.txt", kBig}}},
      {"a write that moves nothing is a failure, not progress",
       "write|in/TR_big.txt|0|1|short=0",
       kWriteBig + "write in/TR_big.txt: no bytes written",
       {{"TR_s.txt", ""}, {"TR_big.txt", ""}}},
      {"short write, then a failure",
       "write|in/TR_big.txt|0|1|short=100\nwrite|in/TR_big.txt|1|0|EIO",
       kWriteBig + "write in/TR_big.txt: Input/output error",
       {{"TR_s.txt", ""}, {"TR_big.txt", kBig.substr(0, 100)}}},
      {"interrupted reads and writes are retried",
       "read|in/B.TXT|0|2|EINTR\nwrite|in/TR_big.txt|0|3|EINTR\nwrite|in/TR_s.txt|0|1|EINTR",
       "",
       {{"TR_s.txt", kS}, {"TR_big.txt", kBig}}},
      {"read fails mid-input",  // the first read stops after 49 whole "big" lines
       "read|in/B.TXT|0|1|short=5000\nread|in/B.TXT|1|0|EIO",
       "al leer el archivo in/B.TXT: read in/B.TXT: Input/output error",
       {{"TR_s.txt", ""}, {"TR_big.txt", kBig.substr(0, 4096)}}},
      {"input cannot be opened",
       "open|in/B.TXT|0|0|EACCES",
       "al intentar abrir archivo in/B.TXT: open in/B.TXT: Permission denied",
       {}},
      {"output cannot be opened",
       "open|in/TR_big.txt|0|0|EACCES",
       "al crear el archivo TR_big.txt: open in/TR_big.txt: Permission denied",
       {{"TR_s.txt", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultWorkspace w;
    const RunResult r = w.runWith(c.faults);
    Outputs want = c.bOutputs;
    want["TR_a.txt"] = kA;
    if (c.cause.empty()) {
      w.expectSuccess(r);
      want["TR_c.txt"] = kC;
    } else {
      w.expectFatal(r, kFailing + c.cause);
      w.expectStoppedAtB();
    }
    EXPECT_EQ(w.outputs(), want);
    EXPECT_EQ(w.get("in/B.TXT"), kB);
  }
}

TEST_F(EndToEndFaultTest, OutputThatCannotBeEmptied) {
  // Only a file that holds something is truncated; one left by an earlier
  // run is.
  put("in/TR_s.txt", "old\n");
  const RunResult r = runWith("ftruncate|in/TR_s.txt|0|0|EIO");
  expectFatal(r, kFailing + "al crear el archivo TR_s.txt: open in/TR_s.txt: Input/output error");
  expectStoppedAtB();
  EXPECT_EQ(outputs(), (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", "old\n"}}));
}

TEST_F(EndToEndFaultTest, EveryOutputIsClosedEvenAfterAFailingClose) {
  const RunResult r = runWith("close|in/TR_big.txt|0|0|EIO\nclose|in/TR_s.txt|0|0|EDQUOT");
  expectFatal(r, kFailing +
                     "al intentar escribir el archivo TR_big.txt: close in/TR_big.txt: "
                     "Input/output error");
  std::vector<std::string> closes;
  for (const std::string& c : interposer.calls()) {
    if (c.rfind("close in/TR_", 0) == 0) closes.push_back(c);
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"close in/TR_a.txt",
                                              "close in/TR_big.txt -> Input/output error",
                                              "close in/TR_s.txt -> Disk quota exceeded"}));
}

// What someone who can write to the input directory may put where an
// output belongs ends the run at that input, without following, writing,
// emptying or waiting on it (which things are refused is openOutput's
// test): the earlier input's outputs stay complete, the later input is not
// opened, and nothing outside the directory changes, not a file outside a
// link leads to, nor a later input that shares the output's inode, nor an
// input that is itself a link to the output.
TEST_F(EndToEndFaultTest, PlantedOutputsAreRefused) {
  const std::string kCreateBig = "al crear el archivo TR_big.txt: open in/TR_big.txt: ";
  const struct {
    const char* what;
    std::function<void(Workspace&)> plant;
    std::string problem;
  } cases[] = {
      {"symbolic link to a file outside",
       [](Workspace& w) {
         ASSERT_EQ(::symlink("../victim", (w.dir / "in/TR_big.txt").c_str()), 0);
       },
       "is a symbolic link"},
      {"hard link to a later input",
       [](Workspace& w) {
         ASSERT_EQ(::link((w.dir / "in/C.TXT").c_str(), (w.dir / "in/TR_big.txt").c_str()), 0);
       },
       "has other hard links"},
      {"input that is a symbolic link to the output",
       [](Workspace& w) {
         ASSERT_EQ(::rename((w.dir / "in/B.TXT").c_str(), (w.dir / "in/TR_big.txt").c_str()), 0);
         ASSERT_EQ(::symlink("TR_big.txt", (w.dir / "in/B.TXT").c_str()), 0);
       },
       "is the input being read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultWorkspace w;
    w.put("victim", "precious\n");
    c.plant(w);
    struct stat before;
    ASSERT_EQ(::lstat((w.dir / "in/TR_big.txt").c_str(), &before), 0);
    const RunResult r = w.runWith("");
    w.expectFatal(r, kFailing + kCreateBig + c.problem);
    w.expectStoppedAtB();
    EXPECT_EQ(w.get("victim"), "precious\n");
    EXPECT_EQ(w.get("in/C.TXT"), kC);
    EXPECT_EQ(listDir(w.dir.path()), (std::vector<std::string>{".env", "in", "victim"}));
    // What was planted is still there as it was: nothing wrote to it or
    // through it, and nothing emptied it.
    struct stat after;
    ASSERT_EQ(::lstat((w.dir / "in/TR_big.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(w.get("in/TR_s.txt"), "");
  }
}

// An output that someone removes, moves away or replaces after the run
// opened it (a FIFO, a directory, a link to a file outside, a file of their
// own), right after its open, before its first write or once it is written
// out: its lines went to a file its name no longer leads to, and the run
// fails there rather than report success. Nothing is written through what
// took its place, and the input's other output is still written and closed.
TEST_F(EndToEndFaultTest, OutputChangedAfterItsOpen) {
  const struct {
    const char* what;
    std::string action;
    std::string left;  // what stands at in/TR_big.txt afterwards; empty: nothing
  } changes[] = {
      {"removed", "remove=in/TR_big.txt", ""},
      {"moved away", "rename=in/TR_big.txt,moved", ""},
      {"replaced by a FIFO", "fifo=in/TR_big.txt", "<fifo>"},
      {"replaced by a directory", "dir=in/TR_big.txt", "<dir>"},
      {"replaced by a link to a file outside", "symlink=in/TR_big.txt,../victim", "-> ../victim"},
      {"replaced by a new file", "file=in/TR_big.txt", "planted\n"},
  };
  const struct {
    const char* what;
    std::string rule;  // the rule without its action
  } moments[] = {
      {"right after its open", "open|in/TR_big.txt|0|1|after:"},
      {"before its first write", "write|in/TR_big.txt|0|1|before:"},
      {"once written out, before its close", "write|in/TR_big.txt|2|1|after:"},
  };
  for (const auto& m : moments) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + " " + m.what);
      FaultWorkspace w;
      w.put("victim", "precious\n");
      w.expectFatal(w.runWith(m.rule + c.action),
                    kFailing +
                        "al intentar escribir el archivo TR_big.txt: write in/TR_big.txt: changed "
                        "while being written");
      Tree want = {{".env", w.get(".env")}, {"in", "<dir>"},         {"in/A.TXT", kA},
                   {"in/B.TXT", kB},        {"in/C.TXT", kC},        {"in/TR_a.txt", kA},
                   {"in/TR_s.txt", kS},     {"victim", "precious\n"}};
      if (!c.left.empty()) want["in/TR_big.txt"] = c.left;
      if (c.action.starts_with("rename")) want["moved"] = kBig;
      expectSameFiles(readTree(w.dir.path()), want);
    }
  }
}

// Polls the interposer's record until the run has opened `path`.
bool waitUntilOpened(const Interposer& interposer, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (interposer.opened(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(EndToEndFaultTest, FifosAsInputsAndEnvironmentFileDoNotHang) {
  // None of these runs waits for anything.
  RunOptions quick;
  quick.timeoutSeconds = 5;
  // No writer: an empty input, and the run goes on to the next one.
  ASSERT_EQ(::unlink((dir / "in/B.TXT").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "in/B.TXT").c_str(), 0644), 0);
  expectSuccess(runWith("", quick));
  EXPECT_EQ(outputs(), (Outputs{{"TR_a.txt", kA}, {"TR_c.txt", kC}}));

  // With a writer: read to its end. The test holds the FIFO open for writing
  // (and reading, so that opening it does not wait) with the lines already
  // in it, and lets go only once the run has opened it.
  UniqueFd fifo(::open((dir / "in/B.TXT").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());
  ASSERT_EQ(::write(fifo.get(), kB.data(), kB.size()), static_cast<ssize_t>(kB.size()));
  interposer.forget();
  RunOptions o = quick;
  bool sawOpen = false;
  o.whileRunning = [&](pid_t) {
    sawOpen = waitUntilOpened(interposer, "in/B.TXT");
    fifo.reset();
  };
  expectSuccess(runWith("", o));
  EXPECT_TRUE(sawOpen);
  EXPECT_EQ(outputs(),
            (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));

  // A FIFO as .env with no writer reads as an empty file.
  ASSERT_EQ(::unlink((dir / ".env").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / ".env").c_str(), 0644), 0);
  expectSuccess(runWith("", quick));
  expectFatal(run(nullptr, quick), "Error - La variable TXT_DIR no está definida en el entorno.");
}

// An input or .env is read only when it is a regular file or a FIFO. What
// else a name may lead to ends the run at once with its line: a link to a
// device that never ends (/dev/zero, /dev/random), has no one behind it
// (/dev/ptmx) or reads as empty (/dev/null), to standard input where that
// is a device, a socket, or a directory, whose read fails. Nothing of the
// failing input's outputs is emptied, and no run waits: each has a few
// seconds. Standard input that is a pipe is a FIFO, read like any.
TEST_F(EndToEndFaultPlantedInputTest, OnlyFilesAndFifosAreRead) {
  const std::string kOld = "from an earlier run\n";
  const auto linkTo = [](const char* target) {
    return [target](const std::string& path) {
      ASSERT_EQ(::symlink(target, path.c_str()), 0) << path;
    };
  };
  const std::string kNotFile = "not a regular file or FIFO";
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string cause;  // of the open; empty: a directory, whose read fails
  } kinds[] = {
      {"a link to /dev/ptmx", linkTo("/dev/ptmx"), kNotFile},
      {"a link to /dev/zero", linkTo("/dev/zero"), kNotFile},
      {"a link to /dev/random", linkTo("/dev/random"), kNotFile},
      {"a link to /dev/null", linkTo("/dev/null"), kNotFile},
      {"a link to /dev/stdin, which is /dev/null", linkTo("/dev/stdin"), kNotFile},
      {"a socket", [](const std::string& path) { makeSocket(path); }, kNotFile},
      {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
       ""},
  };
  RunOptions quick;
  quick.timeoutSeconds = 5;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    {
      SCOPED_TRACE("as .env");
      FaultWorkspace w;
      w.put("in/TR_a.txt", kOld);
      ASSERT_EQ(::unlink((w.dir / ".env").c_str()), 0);
      k.plant(w.dir / ".env");
      w.expectFatal(w.run("in", quick),
                    "Error cargando el archivo .env: " +
                        (k.cause.empty() ? "read .env: Is a directory" : "open .env: " + k.cause));
      EXPECT_EQ(w.outputs(), (Outputs{{"TR_a.txt", kOld}}));
    }
    SCOPED_TRACE("as an input");
    FaultWorkspace w;
    w.put("in/TR_s.txt", kOld);
    ASSERT_EQ(::unlink((w.dir / "in/B.TXT").c_str()), 0);
    k.plant(w.dir / "in/B.TXT");
    w.expectFatal(
        w.run("in", quick),
        kFailing + (k.cause.empty()
                        ? "al leer el archivo in/B.TXT: read in/B.TXT: Is a directory"
                        : "al intentar abrir archivo in/B.TXT: open in/B.TXT: " + k.cause));
    EXPECT_EQ(w.outputs(), (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kOld}}));
  }

  // Standard input that is a pipe holding B's lines, its writer gone.
  FaultWorkspace w;
  ASSERT_EQ(::unlink((w.dir / "in/B.TXT").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/stdin", (w.dir / "in/B.TXT").c_str()), 0);
  RunOptions piped = quick;
  piped.beforeExec = [] {
    int p[2];
    if (::pipe(p) != 0 || ::write(p[1], kB.data(), kB.size()) != static_cast<ssize_t>(kB.size())) {
      return false;
    }
    return ::close(p[1]) == 0 && ::dup2(p[0], 0) == 0 && ::close(p[0]) == 0;
  };
  w.expectSuccess(w.run("in", piped));
  EXPECT_EQ(w.outputs(),
            (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));
}

// An input is opened through /proc/self/fd as the very file its look saw, so
// a link to a device put in its place in between changes nothing. Without
// /proc (hidden here in a mount namespace of the run's own) it is opened by
// its name again, and what that gives is judged again: the device is
// refused, never read.
TEST_F(EndToEndFaultTest, InputReplacedBetweenItsLookAndItsOpen) {
  const std::string rule = "open|in/B.TXT|0|1|before:symlink=in/B.TXT,/dev/zero";
  RunOptions quick;
  quick.timeoutSeconds = 5;
  expectSuccess(runWith(rule, quick));
  EXPECT_EQ(outputs(),
            (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));

  if (kUnderAddressSanitizer || !testWrapper().empty()) {
    GTEST_SKIP() << "the sanitizer's leak check and a wrapper need /proc";
  }
  const PrivateMounts noProc({tmpfsMount("/proc", "16k")});
  if (!noProc.refused().empty()) {
    GTEST_SKIP() << "no mount namespace with /proc hidden here: " << noProc.refused();
  }
  FaultWorkspace w;
  RunOptions o = quick;
  o.beforeExec = [&] { return noProc.enter(); };
  w.expectFatal(w.runWith(rule, o), kFailing +
                                        "al intentar abrir archivo in/B.TXT: open in/B.TXT: not a "
                                        "regular file or FIFO");
  EXPECT_EQ(w.outputs(), (Outputs{{"TR_a.txt", kA}}));
}

// Each directory is opened and locked when its first input's turn comes,
// before anything in it is opened, and held, lock and all, until its last
// input is done; only then is the next one taken, so one handle is open at
// a time however many directories the pattern names.
TEST_F(EndToEndFaultTest, OneLockPerDirectoryHeldAcrossItsInputs) {
  mkdirs("in2");
  put("in2/D.TXT", "d;1\n");
  expectSuccess(runWith("", {}, "in*"));
  std::vector<std::string> handles;
  for (const std::string& c : interposer.calls()) {
    const bool input = c.ends_with(".TXT");
    const bool directory = c.ends_with(" in") || c.ends_with(" in2");
    if (c.starts_with("flock ") ||
        ((c.starts_with("open ") || c.starts_with("close ")) && (input || directory))) {
      handles.push_back(c);
    }
  }
  EXPECT_EQ(handles,
            (std::vector<std::string>{"open in", "flock in", "open in/A.TXT", "close in/A.TXT",
                                      "open in/B.TXT", "close in/B.TXT", "open in/C.TXT",
                                      "close in/C.TXT", "close in", "open in2", "flock in2",
                                      "open in2/D.TXT", "close in2/D.TXT", "close in2"}));
}

// What the lock's call can answer. File systems without such locks answer
// with the first four: the run goes on unlocked, as it did before locks.
TEST_F(EndToEndFaultTest, LockFailures) {
  const std::string kFailingA = "Error - procesando archivo in/A.TXT: lock in: ";
  const struct {
    const char* rule;
    std::string message;  // empty when the run succeeds
  } cases[] = {
      {"flock|in|0|1|ENOLCK", ""},
      {"flock|in|0|1|EOPNOTSUPP", ""},
      {"flock|in|0|1|EBADF", ""},
      {"flock|in|0|1|EINVAL", ""},
      {"flock|in|0|2|EINTR", ""},
      {"flock|in|0|1|EWOULDBLOCK", kFailingA + "another run is working in this directory"},
      {"flock|in|0|1|EIO", kFailingA + "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    FaultWorkspace w;
    const RunResult r = w.runWith(c.rule);
    if (c.message.empty()) {
      w.expectSuccess(r);
      EXPECT_EQ(
          w.outputs(),
          (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));
    } else {
      w.expectFatal(r, c.message);
      EXPECT_FALSE(w.interposer.opened("in/A.TXT"));
      EXPECT_EQ(w.outputs(), Outputs{});
    }
  }
}

// What an output's open meets when a socket took the place of the file
// looked at, which no action of the interposer makes (the race sweep makes
// the others): refused, and nothing is written or emptied.
TEST_F(EndToEndFaultTest, OutputReplacedByASocketBetweenItsLookAndItsOpen) {
  put("in/TR_big.txt", "old\n");
  expectFatal(runWith("open|in/TR_big.txt|0|1|ENXIO"),
              kFailing +
                  "al crear el archivo TR_big.txt: open in/TR_big.txt: changed while being "
                  "opened");
  expectStoppedAtB();
  for (const std::string& call : interposer.calls()) {
    EXPECT_FALSE(call.starts_with("write in/TR_big.txt") ||
                 call.starts_with("ftruncate in/TR_big.txt"))
        << call;
  }
  EXPECT_EQ(get("in/TR_big.txt"), "old\n");
}

// The input directory is renamed and another put in its place once the
// first input is done. The later inputs of that directory are still read
// through the handle the run holds, their outputs beside them; a later
// directory of the pattern is opened when its turn comes, and is then
// whatever its name leads to.
TEST_F(EndToEndFaultTest, DirectoryReplacedDuringTheRun) {
  mkdirs("in2");
  put("in2/D.TXT", "d;1\n");
  mkdirs("elsewhere");
  expectSuccess(
      runWith("close|in/A.TXT|0|1|after:rename=in,in.orig\n"
              "close|in/A.TXT|0|1|after:dir=in",
              {}, "in*"));
  EXPECT_EQ(listDir(dir / "in"), std::vector<std::string>{});
  EXPECT_EQ(outputs("in.orig"),
            (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));
  EXPECT_EQ(outputs("in2"), (Outputs{{"TR_d.txt", "d;1\n"}}));

  // The same to the next directory, before its turn.
  interposer.forget();
  ASSERT_EQ(::rename((dir / "in.orig").c_str(), (dir / "in").c_str()), 0);
  expectFatal(runWith("close|in/C.TXT|0|1|after:rename=in2,in2.orig\n"
                      "close|in/C.TXT|0|1|after:symlink=in2,elsewhere",
                      {}, "in*"),
              "Error - procesando archivo in2/D.TXT: al intentar abrir archivo in2/D.TXT: "
              "open in2/D.TXT: No such file or directory");
  EXPECT_EQ(listDir(dir / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(get("in2.orig/TR_d.txt"), "d;1\n");
}

// Opens of an input that fail as under a lease: a few are tried again, also
// where the kernel's lease-break time cannot be read; a lease that is never
// given back is given up a little after that time, made 0 s here in a
// mount namespace of the run's own.
TEST_F(EndToEndFaultTest, LeaseThatIsNotGivenBack) {
  expectSuccess(
      runWith("open|/proc/sys/fs/lease-break-time|0|1|ENOENT\n"
              "open|in/B.TXT|0|3|EWOULDBLOCK"));
  EXPECT_EQ(outputs(),
            (Outputs{{"TR_a.txt", kA}, {"TR_s.txt", kS}, {"TR_big.txt", kBig}, {"TR_c.txt", kC}}));

  FaultWorkspace w;
  w.put("lease-break-time", "0\n");
  const PrivateMounts noBreakTime(
      {bindMount(w.dir / "lease-break-time", "/proc/sys/fs/lease-break-time")});
  if (!noBreakTime.refused().empty()) {
    GTEST_SKIP() << "bind-mounting is not permitted here: " << noBreakTime.refused();
  }
  RunOptions o;
  o.beforeExec = [&] { return noBreakTime.enter(); };
  const RunResult r = w.runWith("open|in/B.TXT|0|0|EWOULDBLOCK", o);
  w.expectFatal(r, kFailing +
                       "al intentar abrir archivo in/B.TXT: open in/B.TXT: Resource temporarily "
                       "unavailable");
  w.expectStoppedAtB();
}

// A real full disk: a small tmpfs in a mount namespace of the test's own,
// so that nothing is left mounted whatever happens.
TEST_F(EndToEndFaultDiskFullTest, RealDiskFull) {
  const PrivateMounts smallDisk({tmpfsMount(dir / "in", "64k")});
  if (!smallDisk.refused().empty()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << smallDisk.refused();
  }
  const std::string in = smallDisk.path(dir / "in");
  // 40,000 bytes of input leave room for six 4,096-byte loads of output.
  std::string lines;
  for (int i = 0; i < 400; ++i)
    lines += "k;" + std::string(97, static_cast<char>('a' + i % 26)) + "\n";
  writeFile(in + "/A.TXT", lines);
  RunOptions o;
  o.beforeExec = [&] { return smallDisk.enter(); };
  const RunResult r = run("in", o);
  expectFatal(r,
              "Error - procesando archivo in/A.TXT: al intentar escribir el archivo TR_k.txt: "
              "write in/TR_k.txt: No space left on device");
  const std::string got = readFile(in + "/TR_k.txt");
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), lines.size());
  EXPECT_EQ(got, lines.substr(0, got.size()));
  EXPECT_EQ(readFile(in + "/A.TXT"), lines);
}

}  // namespace
