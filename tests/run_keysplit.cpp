#include "run_keysplit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>

namespace {

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

}  // namespace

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

// Every packet that arrives on `fd` until the other end is closed.
std::vector<std::string> drainPackets(int fd) {
  std::vector<std::string> packets;
  std::vector<char> buf(1 << 20);  // larger than any log line a test makes
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    packets.emplace_back(buf.data(), std::min(static_cast<size_t>(n), buf.size()));
  }
  ::close(fd);
  return packets;
}

RunResult runKeysplit(const RunOptions& o) {
  int outPipe[2], errPipe[2];
  const bool packets = o.stdoutMode == RunOptions::Stdout::kPackets;
  if ((packets ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, outPipe)
               : ::pipe2(outPipe, O_CLOEXEC)) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return {};
  }
  if (o.stdoutMode == RunOptions::Stdout::kBrokenPipe) {
    // No reader left: every write to standard output fails with EPIPE.
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::vector<std::string> argStore = testWrapper();
  argStore.push_back(KEYSPLIT_BINARY);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = o.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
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
  if (packets) {
    r.outPackets = drainPackets(outPipe[0]);
    for (const std::string& p : r.outPackets) r.out += p;
  } else if (outPipe[0] >= 0) {
    r.out = drain(outPipe[0]);
  }
  r.err = drain(errPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  return r;
}

std::string logMessage(const std::string& out) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  if (out.size() < 21 || out.back() != '\n' || !std::regex_search(out, stamp)) {
    return "<malformed log line: " + out + ">";
  }
  return out.substr(20, out.size() - 21);
}
