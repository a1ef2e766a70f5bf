// Runs the built keysplit binary in a child process with a controlled
// environment, working directory, limits and standard streams, and reads
// the interposer's record of the calls it made.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "test_util.h"

// True when the binary under test is linked statically: it then cannot load
// the test interposer (tests/preload/fault_injection.cpp), and tests that need it skip.
#ifdef KEYSPLIT_STATIC_BINARY
inline constexpr bool kStaticBinary = true;
#else
inline constexpr bool kStaticBinary = false;
#endif

struct RunOptions {
  std::string binary = KEYSPLIT_BINARY;  // the program to run
  std::string cwd;
  std::vector<std::string> env;   // the child's whole environment
  std::vector<std::string> args;  // after argv[0]
  ChildLimits limits;
  // Standard descriptors (0, 1 or 2) that are closed when the program starts.
  std::vector<int> closed;
  enum class Stdout {
    kCaptured,    // a pipe, read into RunResult::out
    kBrokenPipe,  // a pipe whose reader is gone
    kPackets,     // a SOCK_SEQPACKET socket: every write arrives as one packet
    kFull,        // /dev/full: every write fails with ENOSPC
    // A non-blocking pipe that is full when the run starts: a write fails
    // with EAGAIN until the reader, which starts after whileRunning, takes
    // what fills it. RunResult::out holds what the run wrote, without that.
    kFullNonBlocking,
    // A pipe that is full when the run starts and that nobody reads while
    // it runs: a blocking write would wait for ever. RunResult::out is empty.
    kNeverRead,
    // Standard output and standard error one pseudo-terminal, read into
    // RunResult::out as the terminal got it (no line feed turned into
    // carriage return and line feed); RunResult::err is empty.
    kTerminal,
  } stdoutMode = Stdout::kCaptured;
  // The child is killed when it runs longer than this, whatever the test
  // does meanwhile (whileRunning may wait for it): a hang fails the test
  // with its own message. Give a test that waits on purpose a little more
  // than that wait. Under a wrapper (valgrind) it is ten times as long.
  int timeoutSeconds = 10;
  // Called in the child before the limits are set and the program is
  // started, to give it a world of its own (a mount namespace, say).
  // Returns false when it could not.
  std::function<bool()> beforeExec;
  // Called in the parent once the child runs, before its output is read.
  // It may wait for the child to end, but must not reap it.
  std::function<void(pid_t)> whileRunning;
};

struct RunResult {
  int exitStatus = -1;                  // -1 when the child did not exit normally
  int signal = 0;                       // the signal that ended it, or 0
  std::vector<std::string> outPackets;  // with Stdout::kPackets, one per write
  std::string out;
  std::string err;
};

// Runs the program; a run that had to be ended at its deadline is a test
// failure.
RunResult runKeysplit(const RunOptions& options);

// The words of $KEYSPLIT_TEST_WRAPPER (e.g. a valgrind command line) that are
// put before the binary; empty when it is unset.
std::vector<std::string> testWrapper();

// The message of the log line "YYYY-MM-DD HH:MM:SS <message>\n" (the message
// may hold line breaks), or "<malformed log line: ...>" when `out` is not one.
std::string logMessage(const std::string& out);

// Runs under the test interposer (tests/preload/fault_injection.cpp), and the log
// of the calls it saw, kept in a directory of its own so that no working
// directory holds it.
class Interposer {
 public:
  // `o` with the interposer loaded with `rules`, one per line, and logging
  // every call it sees unless `logCalls` is false (which spares a run a
  // write per call).
  RunOptions with(const std::string& rules, RunOptions o = {}, bool logCalls = true) const;

  // The calls logged since the last forget(), one per line.
  std::vector<std::string> calls() const;
  // Whether a logged call opened `path`.
  bool opened(const std::string& path) const;
  // Forgets the calls logged so far.
  void forget() const;

 private:
  std::string log() const { return logs_ / "calls"; }
  TempDir logs_;
};

// Expects the calls `got` to be `want`, naming the first that differs, with
// the one before it, rather than printing two long lists cut short.
void expectSameCalls(const std::vector<std::string>& got, const std::vector<std::string>& want);

// The splitter's own calls on the files of directory `dir`: the opens,
// writes and closes of its inputs and outputs, which the split model
// predicts. Reads, looks, truncations, the lock, the listing and .env are
// left out.
std::vector<std::string> splitterCalls(const std::vector<std::string>& calls,
                                       const std::string& dir = "in");
