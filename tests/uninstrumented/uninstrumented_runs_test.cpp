// The runs that hold the real tools to what they do as they are built for
// use: under a file size limit, with every allocation failing, and with no
// descriptor but their own. A wrapper such as valgrind opens descriptors of
// its own, and a tool built for coverage writes its counts as it ends, which
// the limit cuts short and the failing allocations stop: tools/memcheck.sh
// and the coverage preset leave this program out by its label.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "run_keysplit.h"
#include "split_model.h"
#include "test_util.h"
#include "tree_workspace.h"
#include "workspace.h"

namespace {

class UninstrumentedRunsTest : public ::testing::Test, public Workspace {};

TEST_F(UninstrumentedRunsTest, WriteFailureLeavesWhatTheFileTook) {
  SKIP_UNDER_WRAPPER();
  put("in/A.TXT", "small;1\nk;from A\n");
  std::string big;
  for (int i = 0; i < 400; ++i)
    big += "k;" + std::string(90, static_cast<char>('a' + i % 26)) + "\n";
  put("in/B.TXT", "other;1\n" + big);
  // Whether or not the caller ignores SIGXFSZ, the limit must give the
  // failure line rather than kill the run.
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ default");
    RunOptions o;
    // Not a multiple of the load: the kernel takes part of the third one.
    o.limits.fileSize = 2 * 4096 + 1000;
    o.limits.ignoreSigxfsz = ignored;
    expectFatal(run("in", o),
                "Error - procesando archivo in/B.TXT: al intentar escribir el archivo "
                "TR_k.txt: write in/TR_k.txt: File too large");
    EXPECT_EQ(get("in/TR_small.txt"), "small;1\n");
    // A.TXT's line for k is gone: B.TXT emptied the output it shares.
    EXPECT_EQ(get("in/TR_k.txt"), big.substr(0, 2 * 4096 + 1000));
    EXPECT_EQ(get("in/TR_other.txt"), "");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{".env", "in"}));
  }
}

TEST_F(UninstrumentedRunsTest, WriteFailureAtTheFinalFlush) {
  SKIP_UNDER_WRAPPER();
  // Everything fits in the buffer until the end, so the failure shows when
  // the buffers are written out.
  put("in/A.TXT", "k;" + std::string(3000, 'x') + "\nlater;1\n");
  RunOptions o;
  o.limits.fileSize = 1000;
  expectFatal(run("in", o),
              "Error - procesando archivo in/A.TXT: al intentar escribir el archivo "
              "TR_k.txt: write in/TR_k.txt: File too large");
  // The write-out stops at the first output that fails: the one opened
  // after it gets nothing, although its line would fit.
  EXPECT_EQ(get("in/TR_k.txt"), ("k;" + std::string(3000, 'x')).substr(0, 1000));
  EXPECT_EQ(get("in/TR_later.txt"), "");
}

// Memory that stays exhausted: every allocation from the k-th on fails,
// so that no step's line can be built once its step has failed, and the
// run says "Cannot allocate memory" alone, whichever allocation it was. The
// first allocation of the process is left out: it is the C++ runtime's
// reserve for exceptions, made before the program starts, without which
// running out of memory cannot be reported at all.
TEST_F(UninstrumentedRunsTest, MemoryThatStaysExhaustedEndsWithTheLastResortLine) {
  SKIP_UNDER_WRAPPER();
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the preload";
  if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not replaced";
  put(".env", "TXT_DIR=in\nTZ=UTC\n");
  put("in/A.TXT", "a;1\nb;2\na;3\n");
  put("in/B.TXT", "b;4\n");
  int failed = 0;
  for (int k = 2; k < 10000; ++k) {
    SCOPED_TRACE("every allocation from the " + std::to_string(k) + "th on fails");
    RunOptions o;
    o.env = {std::string("LD_PRELOAD=") + KEYSPLIT_FAILING_ALLOCATIONS_LIBRARY,
             "KEYSPLIT_FAIL_ALLOCATIONS_FROM=" + std::to_string(k)};
    const RunResult r = run(nullptr, o, false);
    EXPECT_EQ(r.err, "");
    if (r.exitStatus == 0 && logMessage(r.out) == kOk) break;  // past the run's last allocation
    expectFatal(r, "Cannot allocate memory");
    if (HasFailure()) break;
    ++failed;
  }
  // The run allocates for .env, the search, each input and each output.
  EXPECT_GT(failed, 20);
  EXPECT_EQ(get("in/A.TXT"), "a;1\nb;2\na;3\n");
}

class UninstrumentedTreeRunsTest : public ::testing::Test {
 protected:
  TreeWorkspace ws_;
};

// A run that runs out of memory (a .env larger than the address space
// left) fails its directory alone with keysplit's own line: the runs after
// it, in the same worker or not, succeed, and no process is left behind.
TEST_F(UninstrumentedTreeRunsTest, ARunOutOfMemoryFailsItsDirectoryAlone) {
  SKIP_UNDER_WRAPPER();
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // What keysplit-tree leaves behind comes to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* d : {"t/a", "t/b", "t/c", "t/d"}) ws_.workdir(d);
  // Sparse: a gigabyte that takes no room on the disk.
  ASSERT_EQ(::truncate((ws_ / "t/b/.env").c_str(), 1 << 30), 0);
  RunOptions o;
  o.limits.addressSpace = 64 << 20;
  const RunResult r = ws_.run({"-j", "1", "--failed", "failed", "t"}, o);
  EXPECT_EQ(collectLeftBehind(), std::vector<pid_t>{}) << "processes left behind";
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
  const std::string ok = "TS " + kOk;
  EXPECT_EQ(maskedLines(r.out),
            (std::vector<std::string>{"./t/a: " + ok,
                                      "./t/b: TS Error cargando el archivo .env: Cannot allocate "
                                      "memory",
                                      "./t/c: " + ok, "./t/d: " + ok}));
  EXPECT_EQ(readList(ws_ / "failed"), std::vector<std::string>{"./t/b"});
}

// A worker whose memory runs out for good, from its k-th allocation on,
// for every k in turn: wherever it stops, in a run or between two, no
// directory is listed as succeeded, nor keysplit-tree ends with status 0,
// unless the directory's work is done. Each name longer than the one
// before, so that taking it from the next request needs memory of its own.
TEST_F(UninstrumentedTreeRunsTest, AWorkerOutOfMemoryClaimsNoSuccess) {
  SKIP_UNDER_WRAPPER();
  if (kStaticBinary) GTEST_SKIP() << "a static binary cannot load the preload";
  if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not replaced";
  const std::vector<std::string> dirs = {"t/a", "t/b" + std::string(30, 'b'),
                                         "t/c" + std::string(60, 'c')};
  for (const std::string& d : dirs) ws_.workdir(d);
  bool allDone = false;
  for (int k = 1; k < 1000 && !allDone; ++k) {
    SCOPED_TRACE("every allocation of a worker from number " + std::to_string(k) + " on fails");
    for (const std::string& d : dirs) std::filesystem::remove(ws_ / d + "/in/TR_k.txt");
    RunOptions o;
    o.env = {std::string("LD_PRELOAD=") + KEYSPLIT_FAILING_ALLOCATIONS_LIBRARY,
             "KEYSPLIT_FAIL_ALLOCATIONS_FROM=" + std::to_string(k),
             "KEYSPLIT_FAIL_ALLOCATIONS_IN_CHILDREN=1"};
    const RunResult r = ws_.run({"-j", "1", "--succeeded", "ok", "t"}, o);
    ASSERT_TRUE(r.exitStatus == 0 || r.exitStatus == 1) << r.exitStatus << r.err;
    const std::vector<std::string> ok = readList(ws_ / "ok");
    allDone = r.exitStatus == 0;
    for (const std::string& d : dirs) {
      const std::string out = ws_ / d + "/in/TR_k.txt";
      const bool done = pathExists(out) && readFile(out) == "k;1\n";
      const bool listed = std::count(ok.begin(), ok.end(), "./" + d) > 0;
      EXPECT_FALSE(listed && !done) << d << " listed as succeeded:\n" << r.out;
      allDone = allDone && done;
    }
    EXPECT_TRUE(r.exitStatus != 0 || allDone) << r.out;
    if (HasFailure()) break;
  }
  if (!HasFailure()) {
    EXPECT_TRUE(allDone) << "no k let the runs through";
  }
}

// A run holds nothing of keysplit-tree's but its three standard streams and
// its worker's own four (its pipes, the top directory it enters runs below,
// keysplit-tree's working directory): standard input is /dev/null, standard
// output its worker's pipe, and no list, log or other worker's pipe is open
// in it; its signal mask is clear.
TEST_F(UninstrumentedTreeRunsTest, ARunHoldsOnlyItsOwnDescriptors) {
  ws_.waitingWorkdir("w/a");
  RunOptions o;
  std::vector<std::string> links;
  std::string blocked;
  o.whileRunning = [&](pid_t pid) {
    const std::vector<pid_t> runs = waitForChildren(pid, 1);
    ASSERT_EQ(runs.size(), 1u);
    const std::string fds = "/proc/" + std::to_string(runs[0]) + "/fd/";
    // It is waiting on its input once it holds it open for reading, and
    // no longer the look at it (an O_PATH handle) it was opened through;
    // until then a snapshot may catch both.
    const auto waiting = [&links] {
      return std::count_if(links.begin(), links.end(),
                           [](const std::string& l) { return l.ends_with("/in/A.TXT"); }) == 1;
    };
    for (int i = 0; i < 1000 && !waiting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      links.clear();
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        links.push_back(e.path().filename().string() + " " +
                        std::filesystem::read_symlink(e.path(), ec).string());
      }
    }
    std::ifstream status("/proc/" + std::to_string(runs[0]) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("SigBlk:")) blocked = l;
    }
    ws_.release();
  };
  const RunResult r =
      ws_.run({"--failed", "failed", "--log", "log", "--metrics", "metrics", "w"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::sort(links.begin(), links.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  ASSERT_EQ(links.size(), 9u) << ::testing::PrintToString(links);
  EXPECT_EQ(links[0], "0 /dev/null");
  EXPECT_TRUE(links[1].starts_with("1 pipe:")) << links[1];
  EXPECT_TRUE(links[2].starts_with("2 pipe:")) << links[2];
  // The worker's requests (none for a process of one run), its results,
  // the top and keysplit-tree's working directory.
  EXPECT_TRUE(links[3].starts_with("3 pipe:") || links[3] == "3 /dev/null") << links[3];
  EXPECT_TRUE(links[4].starts_with("4 pipe:")) << links[4];
  EXPECT_EQ(links[5], "5 " + (ws_ / "w"));
  EXPECT_EQ(links[6], "6 " + ws_.dir.path());
  // keysplit's own: the input's directory and the input, at whichever
  // numbers its opens were given.
  EXPECT_EQ(links[7].substr(links[7].find(' ')), " " + (ws_ / "w/a/in"));
  EXPECT_EQ(links[8].substr(links[8].find(' ')), " " + (ws_ / "w/a/in/A.TXT"));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
}

}  // namespace
