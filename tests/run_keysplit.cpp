/*
 * Runs the binary as a child process with a chosen standard output, environment and set of
 * resource limits, and collects what it wrote and how it ended. runKeysplit prepares the pipes,
 * forks, lets a test's callback act on the live child, has drainBoth read both streams, and then
 * reaps the child. One deadline, set before the fork, governs both the draining and the reaping.
 * The remaining functions supply the optional wrapper words and fault-injection environment, and
 * take log lines and call logs apart for the tests.
 */
#include "run_keysplit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "test_util.h"

namespace {

// Reads standard output and standard error together until both are closed,
// so that a child that fills one pipe while the other is being read (a
// chatty wrapper such as valgrind) cannot stall the run. Kills the child
// when `deadline` passes.
// With `packets`, standard output is a packet socket and each packet is
// also kept by itself.
void drainBoth(int outFd, int errFd, bool packets, pid_t pid,
               std::chrono::steady_clock::time_point deadline, RunResult& r) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  std::vector<char> buf(1 << 20);  // larger than any log line a test makes
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // The cap keeps the cast to int in range and brings the loop back to the deadline check at
    // least once a second.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets `revents`, so a closed stream still reaches the read below, which
      // returns 0 and retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const bool packet = packets && i == 0;
      const ssize_t n = packet ? ::recv(fds[i].fd, buf.data(), buf.size(), MSG_TRUNC)
                               : ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the outer loop ends once both are -1.
        fds[i].fd = -1;
        continue;
      }
      // MSG_TRUNC makes recv report a packet's full length: for one of 1,500,000 bytes `n` says
      // so, but `buf` holds only 1,048,576.
      const size_t got = std::min(static_cast<size_t>(n), buf.size());
      sinks[i]->append(buf.data(), got);
      if (packet) r.outPackets.emplace_back(buf.data(), got);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

}  // namespace

// Splits the variable at spaces, with no quoting; runs of spaces yield no empty words, and an
// unset variable yields an empty list.
std::vector<std::string> testWrapper() {
  std::vector<std::string> words;
  const char* w = std::getenv("KEYSPLIT_TEST_WRAPPER");
  std::string word;
  for (const char* p = w ? w : ""; *p; ++p) {
    if (*p != ' ') {
      word += *p;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

RunResult runKeysplit(const RunOptions& o) {
  int outPipe[2], errPipe[2];
  const bool packets = o.stdoutMode == RunOptions::Stdout::kPackets;
  if ((packets ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, outPipe)
               : ::pipe2(outPipe, O_CLOEXEC)) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  size_t filler = 0;
  if (o.stdoutMode == RunOptions::Stdout::kFullNonBlocking) {
    // O_NONBLOCK belongs to the pipe's open file, which the child shares.
    const int size = ::fcntl(outPipe[1], F_GETPIPE_SZ);
    const std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '#');
    // After `size` bytes the pipe should be full; the extra one-byte write has to fail to prove it
    // before the child starts.
    if (size <= 0 || ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        ::write(outPipe[1], bytes.data(), bytes.size()) != size ||
        ::write(outPipe[1], "#", 1) != -1) {
      ADD_FAILURE() << "filling the pipe: " << std::strerror(errno);
    }
    filler = bytes.size();
  }
  if (o.stdoutMode == RunOptions::Stdout::kBrokenPipe) {
    // No reader left: every write to standard output fails with EPIPE.
    ::close(outPipe[0]);
    // With -1 here, drainBoth and the fork failure path both skip this end.
    outPipe[0] = -1;
  }
  std::vector<std::string> argStore = testWrapper();
  argStore.push_back(o.binary);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  // These arrays point into the strings of `argStore` and `envStore`, so neither store may change
  // once its pointers are taken. Building them before the fork spares the child any allocation.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = o.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return {};
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on its copies, so descriptors 0 to 2 survive the exec. Status 126
    // below marks a failed setup step, 127 a failed exec.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(errPipe[1], 2);
    if (o.stdoutMode == RunOptions::Stdout::kClosed) {
      ::close(1);
    } else if (o.stdoutMode == RunOptions::Stdout::kFull) {
      ::dup2(::open("/dev/full", O_WRONLY), 1);
    } else {
      ::dup2(outPipe[1], 1);
    }
    // Only the standard streams go to the tool, whatever the test runner left open.
    ::close_range(3, ~0U, 0);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    // An ignored signal stays ignored across exec, so the tool then gets EFBIG from an oversized
    // write instead of being killed by SIGXFSZ.
    if (o.fileSizeLimit) {
      ::signal(SIGXFSZ, o.ignoreSigxfsz ? SIG_IGN : SIG_DFL);
      struct rlimit l = {*o.fileSizeLimit, *o.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(126);
    }
    if (o.openFiles) {
      struct rlimit l = {o.openFiles->first, o.openFiles->second};
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(126);
    }
    if (o.addressSpace) {
      struct rlimit l = {*o.addressSpace, *o.addressSpace};
      if (::setrlimit(RLIMIT_AS, &l) != 0) ::_exit(126);
    }
    if (o.stackSize) {
      struct rlimit l = {*o.stackSize, *o.stackSize};
      if (::setrlimit(RLIMIT_STACK, &l) != 0) ::_exit(126);
    }
    // execvpe: a wrapper is looked up on the test's own PATH.
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult r;
  // Nothing is drained until this callback returns, so a child that fills a blocking pipe waits
  // meanwhile, and the deadline is not checked.
  if (o.whileRunning) o.whileRunning(pid);
  // End of file can arrive here only because the parent has closed its own write ends above.
  drainBoth(outPipe[0], errPipe[0], packets, pid, deadline, r);
  // The filler was queued ahead of the child's output, so it is checked and cut from the front.
  if (filler > 0) {
    EXPECT_EQ(r.out.substr(0, filler), std::string(filler, '#')) << "the filler came back changed";
    r.out.erase(0, std::min(filler, r.out.size()));
  }
  int status = 0;
  // A child may close both streams and keep running, so waiting polls too. Past the deadline it is
  // killed, and the loop goes on until waitpid has reaped it.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() > deadline) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
    }
    if (done == 0) ::usleep(1000);
  }
  // A child ended by a signal leaves `exitStatus` as RunResult initialised it.
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  return r;
}

// The stamp with its trailing space takes 20 characters and the LF one more, so a 25-character
// line yields the 4 between. Anything else comes back whole inside a marker, which a failed
// comparison then prints.
std::string logMessage(const std::string& out) {
  static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  if (out.size() < 21 || out.back() != '\n' || !std::regex_search(out, kStamp)) {
    return "<malformed log line: " + out + ">";
  }
  return out.substr(20, out.size() - 21);
}

std::vector<std::string> interposerEnv(const std::string& rules, const std::string& callLog) {
  return {std::string("LD_PRELOAD=") + KEYSPLIT_FAULT_LIBRARY, "KEYSPLIT_FAULTS=" + rules,
          "KEYSPLIT_CALL_LOG=" + callLog};
}

// A missing file gives no lines, and text after the last LF is dropped: "open\nwri" yields only
// "open".
std::vector<std::string> readCallLog(const std::string& path) {
  std::vector<std::string> lines;
  if (!pathExists(path)) return lines;
  const std::string text = readFile(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}
