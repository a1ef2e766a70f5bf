#include "supervisor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "clock.h"
#include "unique_fd.h"

namespace {

// More than any log line: what a run writes beyond it is read and dropped,
// so that it cannot hold its pipe, nor grow keysplit-tree's memory.
constexpr size_t kMaxOutput = 1 << 20;
// A request larger than this might not fit an empty pipe at once; such a
// directory goes to a new worker, forked with it.
constexpr size_t kMaxRequest = 32 << 10;
// How long a worker told to go has to exit before it is killed.
constexpr int64_t kRetireGraceNs = 2'000'000'000;

// What an epoll event is about: a worker's pipe (its slot times four plus
// the pipe), the signals, or a queue of lines waiting for room.
constexpr uint64_t kOutputPipe = 0;
constexpr uint64_t kResultsPipe = 1;
constexpr uint64_t kSignalTag = ~uint64_t{0};
constexpr uint64_t kLinesTag = ~uint64_t{0} - 1;

// A run under way, replaced whole when the next one starts.
struct Run {
  enum class Phase {
    kRunning,   // as started
    kTimedOut,  // past its limit: sent SIGTERM, SIGKILL at killAt
    kStopping,  // keysplit-tree was stopped: sent the stop signal
  };
  size_t dir = 0;
  Phase phase = Phase::kRunning;
  int64_t deadline = 0;  // when the time limit stops it; 0 for none
  int64_t killAt = 0;    // when SIGKILL follows a SIGTERM; 0 for none
  int stoppedBy = 0;     // the stop signal passed on to it
  std::string output;    // what it has written so far
  bool outputLost = false;
  std::optional<uint32_t> reported;  // the worker's word once the run ended
};

// A worker process: its pid, its pipes, and the run it has, if any.
struct Worker {
  pid_t pid = 0;
  UniqueFd requests;              // write end: the next directories
  UniqueFd results;               // read end: a word for each run that ended
  UniqueFd output;                // read end of its standard output
  size_t runs = 0;                // directories handed to it
  bool retiring = false;          // it takes no more directories
  int64_t killAt = 0;             // when a retiring worker that lingers is killed
  std::optional<siginfo_t> exit;  // once reaped
  std::optional<Run> run;
};

std::optional<std::string> failed(const char* call) {
  const int err = errno;
  std::string text = std::string(call) + ": " + std::strerror(err);
  errno = err;
  return text;
}

class Loop {
 public:
  Loop(SignalChannel& signals, const SupervisorSettings& settings, size_t count,
       const std::function<RunTarget(size_t)>& targetOf, const SupervisorHooks& hooks)
      : signals_(signals),
        settings_(settings),
        count_(count),
        targetOf_(targetOf),
        hooks_(hooks),
        slots_(std::max<size_t>(1, std::min(settings.jobs, count))),
        cap_(slots_.size()) {}

  RunsStarted run() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    if (!epoll_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.fd(), &event) != 0) {
      const std::string reason = std::string("(cannot start: epoll: ") + std::strerror(errno) + ")";
      for (; next_ < count_; ++next_) report(next_, {reason, false});
      return {next_, {}};
    }
    int64_t nextTick = settings_.tickNs > 0 ? monotonicNs() + settings_.tickNs : 0;
    for (;;) {
      const bool starting = signals_.stopSignal() == 0 && halt_.empty();
      if (starting) startRuns();
      if (running_ == 0 && (!starting || next_ == count_)) {
        retireIdle();
        if (alive() == 0) break;
      }
      const int64_t now = monotonicNs();
      if (nextTick != 0 && now >= nextTick) {
        tick();
        nextTick = now + settings_.tickNs;
      }
      const int n = wait(nextTick);
      handle(n);
      act(monotonicNs());
    }
    return {next_, halt_};
  }

 private:
  size_t alive() const {
    return static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const Worker& w) { return w.pid != 0; }));
  }

  // Hands out directories until `cap_` runs are under way or none is left.
  void startRuns() {
    while (running_ < cap_ && next_ < count_) {
      Worker* idle = nullptr;
      Worker* empty = nullptr;
      for (Worker& w : slots_) {
        if (w.pid != 0 && !w.retiring && !w.run && !w.exit && !idle) idle = &w;
        if (w.pid == 0 && !empty) empty = &w;
      }
      if (idle && give(*idle, next_)) {
        ++next_;
        continue;
      }
      if (idle) continue;  // it was retired instead: look again
      if (!empty) return;  // every slot busy, or a worker on its way out
      const std::optional<std::string> failure = fork(*empty, next_);
      if (!failure) {
        ++next_;
        continue;
      }
      // Out of processes or descriptors for now: the runs under way will
      // give theirs back, and the next start waits for one of them.
      if (running_ > 0 && (errno == EAGAIN || errno == ENOMEM || errno == EMFILE ||
                           errno == ENFILE || errno == ENOSPC)) {
        cap_ = running_;
        return;
      }
      report(next_, {"(cannot start: " + *failure + ")", false});
      ++next_;
    }
  }

  void beginRun(Worker& w, size_t dir) {
    Run run;
    run.dir = dir;
    run.deadline = settings_.timeoutNs > 0 ? monotonicNs() + settings_.timeoutNs : 0;
    w.run = std::move(run);
    ++w.runs;
    ++running_;
  }

  // Sends directory `dir` to the idle worker `w`; false when it could not
  // take it whole, which retires it.
  bool give(Worker& w, size_t dir) {
    const std::string request = encodeRequest(targetOf_(dir));
    if (request.size() <= kMaxRequest) {
      ssize_t n;
      while ((n = ::write(w.requests.get(), request.data(), request.size())) < 0 &&
             errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(request.size())) {
        beginRun(w, dir);
        return true;
      }
    }
    retire(w);
    return false;
  }

  // Tells `w` to go: at the end of its requests it exits.
  void retire(Worker& w) {
    w.retiring = true;
    w.requests.reset();
    if (!w.run && w.killAt == 0) w.killAt = monotonicNs() + kRetireGraceNs;
  }

  void retireIdle() {
    for (Worker& w : slots_) {
      if (w.pid != 0 && !w.run && !w.retiring) retire(w);
    }
  }

  bool watch(int fd, uint64_t tag) {
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Forks a worker into the empty slot `w` with directory `dir` as its
  // first; the failed call and its reason when it could not, errno kept.
  std::optional<std::string> fork(Worker& w, size_t dir) {
    const size_t slot = static_cast<size_t>(&w - slots_.data());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
    UniqueFd outputRead(fds[0]), outputWrite(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
    UniqueFd resultsRead(fds[0]), resultsWrite(fds[1]);
    UniqueFd requestsRead, requestsWrite;
    if (settings_.runsPerWorker > 1) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
      requestsRead = UniqueFd(fds[0]);
      requestsWrite = UniqueFd(fds[1]);
      if (::fcntl(requestsWrite.get(), F_SETFL, O_NONBLOCK) != 0) return failed("fcntl");
    }
    if (::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK) != 0 ||
        ::fcntl(resultsRead.get(), F_SETFL, O_NONBLOCK) != 0) {
      return failed("fcntl");
    }
    if (!watch(outputRead.get(), slot * 4 + kOutputPipe)) return failed("epoll_ctl");
    if (!watch(resultsRead.get(), slot * 4 + kResultsPipe)) {
      const int err = errno;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, outputRead.get(), nullptr);
      errno = err;
      return failed("epoll_ctl");
    }
    const WorkerSetup setup = {parent_,           &signals_.originalMask(),
                               settings_.devNull, settings_.top,
                               settings_.cwd,     settings_.runsPerWorker};
    const WorkerPipes pipes = {requestsRead.get(), resultsWrite.get(), outputWrite.get()};
    // Copied where the fork copies it: the names live in memory that forks
    // leave out.
    const RunTarget first = targetOf_(dir);
    // Safe without an exec only while keysplit-tree has one thread (worker.h).
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, outputRead.get(), nullptr);
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, resultsRead.get(), nullptr);
      errno = err;
      return failed("fork");
    }
    if (pid == 0) becomeWorker(setup, pipes, first);
    w = Worker{};
    w.pid = pid;
    w.requests = std::move(requestsWrite);
    w.results = std::move(resultsRead);
    w.output = std::move(outputRead);
    beginRun(w, dir);
    return std::nullopt;
  }

  // Waits for a pipe, a signal, room for lines, or the nearest deadline;
  // the events that came are in events_.
  int wait(int64_t nextTick) {
    int64_t until = nextTick;
    const auto sooner = [&until](int64_t t) {
      if (t != 0 && (until == 0 || t < until)) until = t;
    };
    for (const Worker& w : slots_) {
      sooner(w.killAt);
      if (!w.run || w.run->reported) continue;
      sooner(w.run->deadline);
      sooner(w.run->killAt);
    }
    sooner(stopKillAt_);
    watchLines();
    int timeoutMs = -1;
    if (until != 0) {
      const int64_t left = until - monotonicNs();
      timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 60'000));
    }
    const int n = ::epoll_wait(epoll_.get(), events_, kEvents, timeoutMs);
    if (n < 0 && errno != EINTR) giveUp(std::string("epoll_wait: ") + std::strerror(errno));
    return std::max(n, 0);
  }

  // The queues of lines that wait for room are in the epoll set, and only
  // they: one that has room when nothing waits would wake the loop for ever.
  void watchLines() {
    std::vector<int> fds;
    if (hooks_.outputWaits) hooks_.outputWaits(fds);
    for (const int fd : watchedLines_) {
      if (std::find(fds.begin(), fds.end(), fd) == fds.end()) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    for (const int fd : fds) {
      if (std::find(watchedLines_.begin(), watchedLines_.end(), fd) != watchedLines_.end())
        continue;
      struct epoll_event event {};
      event.events = EPOLLOUT;
      event.data.u64 = kLinesTag;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }
    watchedLines_ = std::move(fds);
  }

  // Acts on what came: signals, pipes, room for lines; then on the runs and
  // workers that have ended.
  void handle(int n) {
    bool childEnded = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events_[i].data.u64;
      if (tag == kSignalTag) {
        int stops = 0;
        childEnded |= signals_.drain(stops);
        if (stops > 0) stop(stops);
      } else if (tag == kLinesTag) {
        if (hooks_.outputReady) hooks_.outputReady();
      } else if (tag % 4 == kOutputPipe) {
        readOutput(slots_[tag / 4], false);
      } else {
        readResults(slots_[tag / 4]);
      }
    }
    if (childEnded) reap();
    finishRuns();
  }

  // Reads what the worker's run has written so far; notes the pipe's end.
  // With `toTheEnd`, reads until the end or until the pipe is empty.
  void readOutput(Worker& w, bool toTheEnd) {
    if (!w.output.valid()) return;
    // Small: a page of stack each fork makes the parent copy again.
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(w.output.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (w.run && !w.run->outputLost) {
          std::string& out = w.run->output;
          const size_t room = kMaxOutput - std::min(kMaxOutput, out.size());
          out.append(buffer, std::min(room, static_cast<size_t>(n)));
        }
        // What a pipe held fits a buffer or two; while the run goes on,
        // epoll says when there is more.
        if (!toTheEnd && static_cast<size_t>(n) < sizeof buffer) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The end, or a pipe that cannot be read: either way nothing more comes,
      // and a worker whose lines cannot be read takes no more directories.
      if (n < 0) {
        if (w.run) {
          w.run->output = std::strerror(errno);
          w.run->outputLost = true;
        }
        if (!w.retiring) retire(w);
      }
      close(w.output);
      return;
    }
  }

  void readResults(Worker& w) {
    if (!w.results.valid()) return;
    for (;;) {
      uint32_t words[4];
      const ssize_t n = ::read(w.results.get(), words, sizeof words);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // A worker whose ends cannot be read is of no more use: killed, its
        // run ends as lost, and a new worker takes the next directory.
        if (n < 0 && !w.exit) {
          if (w.run && !w.run->reported) {
            w.run->output = std::strerror(errno);
            w.run->outputLost = true;
          }
          ::kill(w.pid, SIGKILL);
        }
        close(w.results);
        return;
      }
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof words[0]; ++i) {
        if ((words[i] & kRetiring) != 0) retire(w);
        if (w.run && !w.run->reported) w.run->reported = words[i];
      }
    }
  }

  // Taken out of the epoll set by hand: a worker just forked may still hold
  // a copy of it, which would keep it there after the close.
  void close(UniqueFd& fd) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    fd.reset();
  }

  // Collects every worker that has ended, with what it had still written.
  void reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (info.si_pid == 0) return;
      for (Worker& w : slots_) {
        if (w.pid == info.si_pid && !w.exit) {
          w.exit = info;
          // Its pipes had no other writer: what is left in them, and their
          // ends, can be read now.
          readResults(w);
          readOutput(w, true);
          break;
        }
      }
    }
  }

  // Reports every run that has ended, and frees the slot of every worker
  // that has.
  void finishRuns() {
    for (Worker& w : slots_) {
      if (w.run && w.run->reported) {
        // Everything the run wrote was in the pipe before its end was.
        readOutput(w, true);
        RunFacts facts;
        facts.code = static_cast<int>(*w.run->reported & 0xff);
        end(w, facts);
      }
      if (!w.exit) continue;
      if (w.run) {
        RunFacts facts;
        facts.killed = w.exit->si_code != CLD_EXITED;
        facts.code = w.exit->si_status;
        end(w, facts);
      }
      close(w.output);
      close(w.results);
      w = Worker{};
    }
  }

  void end(Worker& w, RunFacts& facts) {
    Run& run = *w.run;
    facts.output = std::move(run.output);
    facts.outputLost = run.outputLost;
    facts.timedOut = run.phase == Run::Phase::kTimedOut;
    facts.stoppedBy = run.stoppedBy;
    const size_t dir = run.dir;
    w.run.reset();
    --running_;
    if (cap_ < slots_.size()) ++cap_;
    if (w.retiring && w.killAt == 0) w.killAt = monotonicNs() + kRetireGraceNs;
    report(dir, endOf(facts, settings_.timeoutText));
    tick();
  }

  // Sends the time limit's and the stop's signals that are due.
  void act(int64_t now) {
    for (Worker& w : slots_) {
      if (w.pid == 0 || w.exit) continue;
      if (w.killAt != 0 && now >= w.killAt) {
        w.killAt = 0;
        ::kill(w.pid, SIGKILL);
      }
      if (!w.run || w.run->reported) continue;
      Run& run = *w.run;
      if (run.deadline != 0 && now >= run.deadline && run.phase == Run::Phase::kRunning) {
        run.phase = Run::Phase::kTimedOut;
        run.deadline = 0;
        ::kill(w.pid, SIGTERM);
        run.killAt = now + settings_.timeoutGraceNs;
      }
      if ((run.killAt != 0 && now >= run.killAt) || (stopKillAt_ != 0 && now >= stopKillAt_)) {
        run.killAt = 0;
        ::kill(w.pid, SIGKILL);
      }
    }
  }

  // The stop signal is passed on to every run under way; a second stop
  // signal kills them. Idle workers are told to go.
  void stop(int stops) {
    stopsSeen_ += stops;
    const int sig = signals_.stopSignal();
    for (Worker& w : slots_) {
      if (w.pid == 0 || w.exit) continue;
      if (!w.run || w.run->reported) {
        if (!w.retiring) retire(w);
        continue;
      }
      if (w.run->phase == Run::Phase::kRunning) {
        w.run->phase = Run::Phase::kStopping;
        w.run->stoppedBy = sig;
        ::kill(w.pid, sig);
      }
      if (stopsSeen_ > 1) ::kill(w.pid, SIGKILL);
    }
    if (stopKillAt_ == 0) stopKillAt_ = monotonicNs() + settings_.stopGraceNs;
  }

  // The loop cannot wait any more (epoll itself failed): every worker is
  // killed and waited for here, so that none is left behind.
  void giveUp(std::string why) {
    for (Worker& w : slots_) {
      if (w.pid == 0) continue;
      if (!w.exit) {
        ::kill(w.pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        w.exit = info;
      }
      readResults(w);
      readOutput(w, true);
    }
    finishRuns();
    halt_ = std::move(why);
  }

  void report(size_t dir, const RunEnd& end) {
    ++counts_.done;
    if (!end.succeeded) ++counts_.failed;
    hooks_.ended(dir, end);
  }

  void tick() {
    if (!hooks_.tick) return;
    counts_.running = running_;
    hooks_.tick(counts_);
  }

  static constexpr int kEvents = 16;

  SignalChannel& signals_;
  const SupervisorSettings& settings_;
  const size_t count_;
  const std::function<RunTarget(size_t)>& targetOf_;
  const SupervisorHooks& hooks_;
  std::vector<Worker> slots_;
  size_t cap_;
  size_t running_ = 0;
  size_t next_ = 0;
  int stopsSeen_ = 0;
  int64_t stopKillAt_ = 0;
  std::string halt_;  // why the loop had to stop starting runs, if it did
  RunCounts counts_;
  UniqueFd epoll_;
  std::vector<int> watchedLines_;
  struct epoll_event events_[kEvents];
  const pid_t parent_ = ::getpid();
};

}  // namespace

RunsStarted runAll(SignalChannel& signals, const SupervisorSettings& settings, size_t count,
                   const std::function<RunTarget(size_t)>& targetOf, const SupervisorHooks& hooks) {
  if (count == 0) return {};
  return Loop(signals, settings, count, targetOf, hooks).run();
}
