#include "supervisor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "forked_run.h"
#include "unique_fd.h"

namespace {

// More than any log line: what a run writes beyond it is read and dropped,
// so that it cannot hold its pipe, nor grow keysplit-tree's memory.
constexpr size_t kMaxOutput = 1 << 20;
constexpr uint64_t kSignalTag = ~uint64_t{0};

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One run under way.
struct Slot {
  bool busy = false;
  size_t dir = 0;
  pid_t pid = 0;
  UniqueFd out;  // the read end of its standard output
  std::string output;
  bool outputEnded = false;
  std::optional<siginfo_t> exit;  // once reaped
  int64_t deadline = 0;           // when the time limit stops it; 0 for none
  int64_t killAt = 0;             // when SIGKILL follows a SIGTERM; 0 for none
  bool timedOut = false;
  int stoppedBy = 0;        // the stop signal passed on to it
  bool outputLost = false;  // its pipe could not be read: its line is lost
};

std::string withoutFinalLineFeed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

RunEnd endOf(const Slot& slot, const SupervisorSettings& settings) {
  const siginfo_t& info = *slot.exit;
  const bool exited = info.si_code == CLD_EXITED;
  RunEnd end;
  // A run whose line could not be read is not reported as a success: it is
  // listed as failed and runs again, which redoes the same work.
  end.succeeded = exited && info.si_status == 0 && !slot.outputLost;
  if (exited && info.si_status == kRunNotStarted) {
    end.line = "(" + slot.output + ")";
    return end;
  }
  if (!slot.output.empty()) {
    end.line = withoutFinalLineFeed(slot.output);
    return end;
  }
  char name[32];
  if (exited) {
    end.line = "(no log line, exit status " + std::to_string(info.si_status) + ")";
  } else if (slot.timedOut) {
    end.line = "(stopped after the " + settings.timeoutText + " s limit)";
  } else if (slot.stoppedBy != 0) {
    end.line = std::string("(stopped by ") + signalName(slot.stoppedBy, name) + ")";
  } else {
    end.line = std::string("(no log line, killed by ") + signalName(info.si_status, name) + ")";
  }
  return end;
}

class Loop {
 public:
  Loop(SignalChannel& signals, const SupervisorSettings& settings, const NameTable& dirs,
       const std::function<void(size_t, const RunEnd&)>& ended,
       const std::function<void(const RunCounts&)>& tick)
      : signals_(signals),
        settings_(settings),
        dirs_(dirs),
        ended_(ended),
        tick_(tick),
        slots_(std::max<size_t>(1, std::min(settings.jobs, dirs.size()))),
        cap_(slots_.size()) {}

  RunsStarted run() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kSignalTag;
    if (!epoll_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.fd(), &event) != 0) {
      const std::string reason = std::string("(cannot start: epoll: ") + std::strerror(errno) + ")";
      for (; next_ < dirs_.size(); ++next_) report(next_, {reason, false});
      return {next_, {}};
    }
    int64_t nextTick = settings_.tickNs > 0 ? nowNs() + settings_.tickNs : 0;
    for (;;) {
      const bool starting = signals_.stopSignal() == 0 && halt_.empty();
      if (starting) startRuns();
      if (running_ == 0 && (!starting || next_ == dirs_.size())) break;
      const int64_t now = nowNs();
      if (nextTick != 0 && now >= nextTick) {
        tick();
        nextTick = now + settings_.tickNs;
      }
      wait(nextTick);
      act(nowNs());
    }
    return {next_, halt_};
  }

 private:
  // Starts runs until `cap_` are under way or none is left to start.
  void startRuns() {
    while (running_ < cap_ && next_ < dirs_.size()) {
      Slot* slot = nullptr;
      for (Slot& s : slots_) {
        if (!s.busy) {
          slot = &s;
          break;
        }
      }
      const std::optional<std::string> failure = start(*slot, next_);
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

  // Forks the run of directory `dir` into `slot`; the failed call and its
  // reason when it could not, with errno kept.
  std::optional<std::string> start(Slot& slot, size_t dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return failed("fcntl");
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(&slot - slots_.data());
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, readEnd.get(), &event) != 0) {
      return failed("epoll_ctl");
    }
    const RunSetup setup = {parent_, &signals_.originalMask(), settings_.devNull};
    path_ = dirs_[dir];
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, readEnd.get(), nullptr);
      errno = err;
      return failed("fork");
    }
    if (pid == 0) becomeRun(setup, path_.c_str(), writeEnd.get());
    writeEnd.reset();
    slot.busy = true;
    slot.dir = dir;
    slot.pid = pid;
    slot.out = std::move(readEnd);
    slot.output.clear();
    slot.outputEnded = false;
    slot.exit.reset();
    slot.timedOut = false;
    slot.stoppedBy = 0;
    slot.outputLost = false;
    slot.killAt = 0;
    slot.deadline = settings_.timeoutNs > 0 ? nowNs() + settings_.timeoutNs : 0;
    ++running_;
    return std::nullopt;
  }

  static std::optional<std::string> failed(const char* call) {
    const int err = errno;
    std::string text = std::string(call) + ": " + std::strerror(err);
    errno = err;
    return text;
  }

  // Waits for a pipe, a signal or the nearest deadline, and handles what
  // came.
  void wait(int64_t nextTick) {
    int64_t until = nextTick;
    const auto sooner = [&until](int64_t t) {
      if (t != 0 && (until == 0 || t < until)) until = t;
    };
    for (const Slot& s : slots_) {
      if (!s.busy || s.exit) continue;
      sooner(s.deadline);
      sooner(s.killAt);
    }
    sooner(stopKillAt_);
    int timeoutMs = -1;
    if (until != 0) {
      const int64_t left = until - nowNs();
      timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 60'000));
    }
    struct epoll_event events[16];
    const int n = ::epoll_wait(epoll_.get(), events, 16, timeoutMs);
    if (n < 0) {
      if (errno != EINTR) giveUp(std::string("epoll_wait: ") + std::strerror(errno));
      return;
    }
    bool childEnded = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kSignalTag) {
        int stops = 0;
        childEnded |= signals_.drain(stops);
        if (stops > 0) stop(stops);
      } else {
        readOutput(slots_[events[i].data.u64], false);
      }
    }
    if (childEnded) reap();
    finishEnded();
  }

  // Reads what the run has written so far; notes the end of its output.
  void readOutput(Slot& slot, bool toTheEnd) {
    if (!slot.busy || slot.outputEnded) return;
    // Small: a page of stack each fork makes the parent copy again.
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(slot.out.get(), buffer, sizeof buffer);
      if (n > 0) {
        const size_t room = kMaxOutput - std::min(kMaxOutput, slot.output.size());
        slot.output.append(buffer, std::min(room, static_cast<size_t>(n)));
        // What a pipe held fits a buffer or two; while the run goes on,
        // epoll says when there is more.
        if (!toTheEnd && static_cast<size_t>(n) < sizeof buffer) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The end, or a pipe that cannot be read: either way nothing more comes.
      if (n < 0) {
        slot.output = "(cannot read its output: " + std::string(std::strerror(errno)) + ")";
        slot.outputLost = true;
      }
      // Taken out of the epoll set by hand: a run just forked may still hold
      // a copy of it, which would keep it there after the close.
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, slot.out.get(), nullptr);
      slot.out.reset();
      slot.outputEnded = true;
      return;
    }
  }

  // Collects every run that has ended, and what it had still written.
  void reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (info.si_pid == 0) return;
      for (Slot& s : slots_) {
        if (s.busy && !s.exit && s.pid == info.si_pid) {
          s.exit = info;
          // Its pipe had no other writer: what is left in it, and its end,
          // can be read now.
          readOutput(s, true);
          break;
        }
      }
    }
  }

  // Reports every run that has both ended and closed its output.
  void finishEnded() {
    for (Slot& s : slots_) {
      if (!s.busy || !s.exit || !s.outputEnded) continue;
      s.busy = false;
      --running_;
      if (cap_ < slots_.size()) ++cap_;
      report(s.dir, endOf(s, settings_));
      tick();
    }
  }

  // Sends the time limit's and the stop's signals that are due.
  void act(int64_t now) {
    for (Slot& s : slots_) {
      if (!s.busy || s.exit) continue;
      if (s.deadline != 0 && now >= s.deadline && !s.timedOut && s.stoppedBy == 0) {
        s.timedOut = true;
        s.deadline = 0;
        ::kill(s.pid, SIGTERM);
        s.killAt = now + kTimeoutGraceNs;
      }
      if ((s.killAt != 0 && now >= s.killAt) || (stopKillAt_ != 0 && now >= stopKillAt_)) {
        s.killAt = 0;
        ::kill(s.pid, SIGKILL);
      }
    }
  }

  // The stop signal is passed on to every run under way; a second stop
  // signal kills them.
  void stop(int stops) {
    stopsSeen_ += stops;
    const int sig = signals_.stopSignal();
    for (Slot& s : slots_) {
      if (!s.busy || s.exit) continue;
      if (s.stoppedBy == 0 && !s.timedOut) {
        s.stoppedBy = sig;
        ::kill(s.pid, sig);
      }
      if (stopsSeen_ > 1) ::kill(s.pid, SIGKILL);
    }
    if (stopKillAt_ == 0) stopKillAt_ = nowNs() + kStopGraceNs;
  }

  // The loop cannot wait any more (epoll itself failed): every run still
  // going is killed and waited for here, so that none is left behind.
  void giveUp(std::string why) {
    for (Slot& s : slots_) {
      if (!s.busy) continue;
      if (!s.exit) {
        ::kill(s.pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        s.exit = info;
      }
      if (!s.outputEnded) {
        readOutput(s, true);
        s.outputEnded = true;
        s.out.reset();
      }
    }
    finishEnded();
    halt_ = std::move(why);
  }

  void report(size_t dir, const RunEnd& end) {
    ++counts_.done;
    if (!end.succeeded) ++counts_.failed;
    ended_(dir, end);
  }

  void tick() {
    if (!tick_) return;
    counts_.running = running_;
    tick_(counts_);
  }

  SignalChannel& signals_;
  const SupervisorSettings& settings_;
  const NameTable& dirs_;
  std::string path_;  // the name of the run being forked, where the fork copies it
  const std::function<void(size_t, const RunEnd&)>& ended_;
  const std::function<void(const RunCounts&)>& tick_;
  std::vector<Slot> slots_;
  size_t cap_;
  size_t running_ = 0;
  size_t next_ = 0;
  int stopsSeen_ = 0;
  int64_t stopKillAt_ = 0;
  std::string halt_;  // why the loop had to stop starting runs, if it did
  RunCounts counts_;
  UniqueFd epoll_;
  const pid_t parent_ = ::getpid();
};

}  // namespace

RunsStarted Supervisor::runAll(const NameTable& dirs,
                               const std::function<void(size_t, const RunEnd&)>& ended,
                               const std::function<void(const RunCounts&)>& tick) {
  if (dirs.size() == 0) return {};
  return Loop(signals_, settings_, dirs, ended, tick).run();
}
