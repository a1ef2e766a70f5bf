// keysplit-tree: runs keysplit in many working directories at once.

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "line_escape.h"
#include "options.h"
#include "tree_run.h"
#include "write_whole.h"

namespace {

// How long an answer or a refusal may wait for its reader.
constexpr int kPatienceMs = 5000;

bool put(int fd, std::string_view text) {
  struct iovec piece = {const_cast<char*>(text.data()), text.size()};
  return writeWhole(fd, &piece, 1, kPatienceMs);
}

// Ends the process by `sig`, as a stopped program does, so that its parent
// sees it stopped: a shell loop around keysplit-tree then stops too, as
// one around any other command does. The status is the fallback should the
// signal not end it.
[[noreturn]] void dieOf(int sig, int status) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(sig);
  ::_exit(status);
}

int run(int argc, char** argv) {
  const ParsedCommandLine parsed =
      parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::kHelp:
      return put(STDOUT_FILENO, kTreeHelp) ? 0 : kTreeRefused;
    case ParsedCommandLine::Outcome::kVersion:
      return put(STDOUT_FILENO, "keysplit-tree " KEYSPLIT_VERSION "\n") ? 0 : kTreeRefused;
    case ParsedCommandLine::Outcome::kRefused: {
      std::string line = "keysplit-tree: ";
      appendEscaped(line, parsed.refusal);
      (void)put(STDERR_FILENO, line + "\n");
      return kTreeRefused;
    }
    case ParsedCommandLine::Outcome::kRun:
      break;
  }
  const TreeEnd end = runTree(parsed.options);
  if (end.stopSignal != 0) dieOf(end.stopSignal, end.status);
  return end.status;
}

}  // namespace

int main(int argc, char** argv) {
  // An answer or a refusal into a closed pipe fails with a status, never a
  // signal; the run sets itself up the same way.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The lists written before the runs still name every directory.
    (void)put(STDERR_FILENO, std::string("keysplit-tree: ") + std::strerror(ENOMEM) + "\n");
    return kTreeRefused;
  }
}
