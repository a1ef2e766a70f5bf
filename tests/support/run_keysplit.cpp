#include "run_keysplit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>

namespace {

// Reads standard output and standard error together until both are closed,
// so that a child that fills one pipe while the other is being read (a
// chatty wrapper such as valgrind) cannot stall the run. With `packets`,
// standard output is a packet socket and each packet is also kept by itself.
void drainBoth(int outFd, int errFd, bool packets, RunResult& r) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  std::vector<char> buf(1 << 20);  // larger than any log line a test makes
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const bool packet = packets && i == 0;
      const ssize_t n = packet ? ::recv(fds[i].fd, buf.data(), buf.size(), MSG_TRUNC)
                               : ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      const size_t got = std::min(static_cast<size_t>(n), buf.size());
      sinks[i]->append(buf.data(), got);
      if (packet) r.outPackets.emplace_back(buf.data(), got);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

// The signal of the runs' deadlines, and what it does: the timer that
// sends it carries the process to kill.
const int kDeadlineSignal = SIGRTMIN + 3;
void onDeadline(int /*signal*/, siginfo_t* info, void* /*context*/) {
  ::kill(info->si_value.sival_int, SIGKILL);
}

// Kills `pid` once `seconds` have passed, from a timer's signal, so that the
// deadline holds however the test waits meanwhile; calls the signal cuts
// short are made again. `pid` must not be reaped before the watchdog is
// stopped, or its number could be another process's by then.
class Watchdog {
 public:
  Watchdog(pid_t pid, int seconds) {
    static const bool kInstalled = [] {
      struct sigaction action {};
      action.sa_sigaction = onDeadline;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      return ::sigaction(kDeadlineSignal, &action, nullptr) == 0;
    }();
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kDeadlineSignal;
    event.sigev_value.sival_int = pid;
    const struct itimerspec once = {{0, 0}, {seconds, 0}};
    armed_ = kInstalled && ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (armed_ && ::timer_settime(timer_, 0, &once, nullptr) != 0) stop();
    if (!armed_) ADD_FAILURE() << "no deadline: " << std::strerror(errno);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { (void)stop(); }

  // Stops the watchdog; true when it had fired. A signal it sent has been
  // handled by the time this returns from its system calls.
  bool stop() {
    if (!armed_) return false;
    struct itimerspec left {};
    const bool fired = ::timer_gettime(timer_, &left) == 0 && left.it_value.tv_sec == 0 &&
                       left.it_value.tv_nsec == 0;
    ::timer_delete(timer_);
    armed_ = false;
    return fired;
  }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// The child's side: its standard streams, working directory, world, limits,
// then the program. Never returns.
[[noreturn]] void startProgram(const RunOptions& o, int outFd, int errFd, char** argv,
                               char** envp) {
  const int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, 0);
  // On a terminal, standard error is the terminal too.
  ::dup2(o.stdoutMode == RunOptions::Stdout::kTerminal ? outFd : errFd, 2);
  if (o.stdoutMode == RunOptions::Stdout::kFull) {
    ::dup2(::open("/dev/full", O_WRONLY), 1);
  } else {
    ::dup2(outFd, 1);
  }
  // Only the standard streams go to the tool, whatever the test runner left open.
  ::close_range(3, ~0U, 0);
  for (int fd : o.closed) ::close(fd);
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
  if (o.beforeExec && !o.beforeExec()) ::_exit(kLimitsNotSet);
  if (!applyLimits(o.limits)) ::_exit(kLimitsNotSet);
  // execvpe: a wrapper is looked up on the test's own PATH.
  ::execvpe(argv[0], argv, envp);
  ::_exit(127);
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

// A pseudo-terminal that passes the bytes written to it as they are, its
// master as outPipe[0] and its slave as outPipe[1], both close-on-exec.
bool openTerminal(int outPipe[2]) {
  struct termios raw {};
  if (::openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) return false;
  if (::tcgetattr(outPipe[1], &raw) == 0) {
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    (void)::tcsetattr(outPipe[1], TCSANOW, &raw);
  }
  return ::fcntl(outPipe[0], F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(outPipe[1], F_SETFD, FD_CLOEXEC) == 0;
}

RunResult runKeysplit(const RunOptions& o) {
  int outPipe[2], errPipe[2];
  const bool packets = o.stdoutMode == RunOptions::Stdout::kPackets;
  const bool terminal = o.stdoutMode == RunOptions::Stdout::kTerminal;
  if ((packets    ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, outPipe)
       : terminal ? (openTerminal(outPipe) ? 0 : -1)
                  : ::pipe2(outPipe, O_CLOEXEC)) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe or terminal: " << std::strerror(errno);
    return {};
  }
  size_t filler = 0;
  if (o.stdoutMode == RunOptions::Stdout::kFullNonBlocking) {
    // O_NONBLOCK belongs to the pipe's open file, which the child shares.
    const int size = ::fcntl(outPipe[1], F_GETPIPE_SZ);
    const std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '#');
    if (size <= 0 || ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        ::write(outPipe[1], bytes.data(), bytes.size()) != size ||
        ::write(outPipe[1], "#", 1) != -1) {
      ADD_FAILURE() << "filling the pipe: " << std::strerror(errno);
    }
    filler = bytes.size();
  }
  if (o.stdoutMode == RunOptions::Stdout::kNeverRead) {
    // Filled through a non-blocking moment; the child gets it blocking.
    const int size = ::fcntl(outPipe[1], F_GETPIPE_SZ);
    const std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '#');
    if (size <= 0 || ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        ::write(outPipe[1], bytes.data(), bytes.size()) != size ||
        ::fcntl(outPipe[1], F_SETFL, 0) != 0) {
      ADD_FAILURE() << "filling the pipe: " << std::strerror(errno);
    }
  }
  if (o.stdoutMode == RunOptions::Stdout::kBrokenPipe) {
    // No reader left: every write to standard output fails with EPIPE.
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::vector<std::string> argStore = testWrapper();
  const int seconds = o.timeoutSeconds * (argStore.empty() ? 1 : 10);
  argStore.push_back(o.binary);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = o.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return {};
  }
  if (pid == 0) startProgram(o, outPipe[1], errPipe[1], argv.data(), envp.data());
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Watchdog watchdog(pid, seconds);
  RunResult r;
  if (o.whileRunning) o.whileRunning(pid);
  // Held unread until the child has ended.
  const UniqueFd unread(o.stdoutMode == RunOptions::Stdout::kNeverRead ? outPipe[0] : -1);
  drainBoth(unread.valid() ? -1 : outPipe[0], errPipe[0], packets, r);
  if (filler > 0) {
    EXPECT_EQ(r.out.substr(0, filler), std::string(filler, '#')) << "the filler came back changed";
    r.out.erase(0, std::min(filler, r.out.size()));
  }
  // Waited for without reaping, so that the watchdog cannot kill another
  // process that got its number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const bool fired = watchdog.stop();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  const bool timedOut = fired && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_FALSE(timedOut) << o.binary << " did not end within " << seconds << " s and was killed";
  return r;
}

std::string logMessage(const std::string& out) {
  static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  if (out.size() < 21 || out.back() != '\n' || !std::regex_search(out, kStamp)) {
    return "<malformed log line: " + out + ">";
  }
  return out.substr(20, out.size() - 21);
}

RunOptions Interposer::with(const std::string& rules, RunOptions o, bool logCalls) const {
  o.env.push_back(std::string("LD_PRELOAD=") + KEYSPLIT_FAULT_LIBRARY);
  o.env.push_back("KEYSPLIT_FAULTS=" + rules);
  if (logCalls) o.env.push_back("KEYSPLIT_CALL_LOG=" + log());
  return o;
}

std::vector<std::string> Interposer::calls() const {
  std::vector<std::string> lines;
  if (!pathExists(log())) return lines;
  const std::string text = readFile(log());
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool Interposer::opened(const std::string& path) const {
  for (const std::string& c : calls()) {
    if (c == "open " + path || c.starts_with("open " + path + " -> ")) return true;
  }
  return false;
}

void Interposer::forget() const { ::unlink(log().c_str()); }

std::vector<std::string> splitterCalls(const std::vector<std::string>& calls,
                                       const std::string& dir) {
  std::vector<std::string> kept;
  for (const std::string& line : calls) {
    const CallLine c = parseCall(line);
    if (c.path.starts_with(dir + "/") &&
        (c.word == "open" || c.word == "write" || c.word == "close"))
      kept.push_back(line);
  }
  return kept;
}

void expectSameCalls(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  const size_t at = static_cast<size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  if (at == got.size() && at == want.size()) return;
  const auto show = [&](const std::vector<std::string>& v) {
    return at < v.size() ? "\"" + v[at] + "\"" : std::string("nothing more");
  };
  ADD_FAILURE() << "call " << at + 1 << " of " << want.size() << " expected: " << show(want)
                << "\n  recorded: " << show(got) << " (of " << got.size() << ")"
                << (at > 0 ? "\n  after: \"" + want[at - 1] + "\"" : std::string());
}
