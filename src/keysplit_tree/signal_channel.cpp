#include "signal_channel.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tree_messages.h"

Error SignalChannel::open() {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  // A blocked signal is queued even while ignored, so one that the process
  // was started ignoring (under nohup, say) must stay out of the set, or
  // the descriptor would deliver it as a stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&handled, sig);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, &originalMask_) != 0) {
    return makeError(fillMessage(kCannotBlockSignals, std::strerror(errno)));
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCHLD, &action, nullptr);
  fd_ = UniqueFd(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_.valid()) return makeError(fillMessage(kCannotTakeSignals, std::strerror(errno)));
  return {};
}

bool SignalChannel::drain(int& stops) {
  bool childEnded = false;
  signalfd_siginfo info[8];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
      const int sig = static_cast<int>(info[i].ssi_signo);
      if (sig == SIGCHLD) {
        childEnded = true;
      } else {
        ++stops;
        if (stopSignal_ == 0) stopSignal_ = sig;
      }
    }
    // Fewer than asked for: nothing more is waiting.
    if (static_cast<size_t>(n) < sizeof info) break;
  }
  return childEnded;
}

const char* signalName(int signal, char (&buffer)[32]) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev) {
    std::snprintf(buffer, sizeof buffer, "SIG%s", abbrev);
  } else {
    std::snprintf(buffer, sizeof buffer, "signal %d", signal);
  }
  return buffer;
}
