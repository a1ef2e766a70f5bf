// The signals keysplit-tree acts on, taken through a descriptor that its one
// loop waits on with the runs' pipes, instead of through handlers.
#pragma once

#include <signal.h>

#include "error.h"
#include "unique_fd.h"

class SignalChannel {
 public:
  // Blocks SIGCHLD, SIGINT, SIGTERM and SIGHUP and opens the descriptor that
  // delivers them. SIGCHLD gets its default action back, in case an ignored
  // one was inherited, which would leave no run to wait for. A stop signal
  // that the process was started ignoring stays ignored.
  Error open();

  // The descriptor to wait on; readable when a signal is waiting.
  int fd() const { return fd_.get(); }

  // The signal mask the process had before open(), which the runs get back.
  const sigset_t& originalMask() const { return originalMask_; }

  // Reads every signal waiting, without blocking. Returns whether SIGCHLD
  // came; `stops` counts the stop signals that came, and stopSignal() is the
  // first of all.
  bool drain(int& stops);

  // The first SIGINT, SIGTERM or SIGHUP received, or 0.
  int stopSignal() const { return stopSignal_; }

 private:
  UniqueFd fd_;
  sigset_t originalMask_{};
  int stopSignal_ = 0;
};

// "SIGTERM" and the like, or "signal N" for one without a name.
const char* signalName(int signal, char (&buffer)[32]);
