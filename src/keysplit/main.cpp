// keysplit: splits the *.TXT record files of TXT_DIR by their first field.

#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string_view>

#include "process_setup.h"
#include "split_run.h"
#include "write_whole.h"

namespace {

// Typed to ask what the tool is, a command must not run it: a run in that
// directory would empty its outputs. Exactly one argument, one of these
// words, answers; any other arguments are ignored, as they always were.
constexpr std::string_view kUsage =
    "Usage: keysplit\n"
    "Run in a directory that holds .env: copies each line of every *.TXT file\n"
    "in the directory TXT_DIR names into TR_<first field>.txt beside it, then\n"
    "writes one log line and exits 0 (all done) or 1 (the first failure).\n"
    "keysplit --help and keysplit --version answer without a run.\n"
    "See keysplit(1): man keysplit\n";
constexpr std::string_view kVersion = "keysplit " KEYSPLIT_VERSION "\n";

// How long the answer may wait for a full standard output, as a log line may.
constexpr int kPatienceMs = 5000;

// The status after answering --help or --version, if `argv` asks one: 0
// once the whole text is written, 1 when standard output would not take it.
std::optional<int> answerQuestion(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view arg = argv[1];
  std::string_view text;
  if (arg == "--help") {
    text = kUsage;
  } else if (arg == "--version") {
    text = kVersion;
  } else {
    return std::nullopt;
  }
  // A closed pipe must give a status, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  struct iovec piece = {const_cast<char*>(text.data()), text.size()};
  return writeWhole(STDOUT_FILENO, &piece, 1, kPatienceMs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answerQuestion(argc, argv)) return *status;
  setUpProcess();
  return runSplit();
}
