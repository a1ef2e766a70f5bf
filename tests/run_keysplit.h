// Runs the built keysplit binary in a child process with a controlled
// environment, working directory, limits and standard streams.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// True when the binary under test is linked statically: it then cannot load
// the test interposer (tests/fault_injection.cpp), and tests that need it skip.
#ifdef KEYSPLIT_STATIC_BINARY
inline constexpr bool kStaticBinary = true;
#else
inline constexpr bool kStaticBinary = false;
#endif

struct RunOptions {
  std::string binary = KEYSPLIT_BINARY;  // the program to run
  std::string cwd;
  std::vector<std::string> env;                        // the child's whole environment
  std::vector<std::string> args;                       // after argv[0]
  std::optional<rlim_t> fileSizeLimit;                 // RLIMIT_FSIZE
  bool ignoreSigxfsz = true;                           // as a batch shell might
  std::optional<std::pair<rlim_t, rlim_t>> openFiles;  // RLIMIT_NOFILE soft, hard
  std::optional<rlim_t> addressSpace;                  // RLIMIT_AS, bytes
  std::optional<rlim_t> stackSize;                     // RLIMIT_STACK, bytes
  enum class Stdout {
    kCaptured,    // a pipe, read into RunResult::out
    kClosed,      // descriptor 1 closed
    kBrokenPipe,  // a pipe whose reader is gone
    kPackets,     // a SOCK_SEQPACKET socket: every write arrives as one packet
    kFull,        // /dev/full: every write fails with ENOSPC
    // A non-blocking pipe that is full when the run starts: a write fails
    // with EAGAIN until the reader, which starts after whileRunning, takes
    // what fills it. RunResult::out holds what the run wrote, without that.
    kFullNonBlocking,
  } stdoutMode = Stdout::kCaptured;
  // The child is killed when it runs longer than this: a hang fails the test
  // instead of stalling the suite.
  int timeoutSeconds = 60;
  // Called in the parent once the child runs, before its output is read.
  std::function<void(pid_t)> whileRunning;
};

struct RunResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  bool timedOut = false;
  std::vector<std::string> outPackets;  // with Stdout::kPackets, one per write
  std::string out;
  std::string err;
};

RunResult runKeysplit(const RunOptions& options);

// The words of $KEYSPLIT_TEST_WRAPPER (e.g. a valgrind command line) that are
// put before the binary; empty when it is unset.
std::vector<std::string> testWrapper();

// The message of the log line "YYYY-MM-DD HH:MM:SS <message>\n" (the message
// may hold line breaks), or "<malformed log line: ...>" when `out` is not one.
std::string logMessage(const std::string& out);

// The environment entries that load the test interposer
// (tests/fault_injection.cpp) with `rules`, one per line, and have it log
// every call it sees to the file `callLog`.
std::vector<std::string> interposerEnv(const std::string& rules, const std::string& callLog);

// The lines of the interposer's call log at `path`; none when it was never
// written.
std::vector<std::string> readCallLog(const std::string& path);
