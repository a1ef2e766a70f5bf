// keysplit: splits the *.TXT record files of TXT_DIR by their first field.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env_file.h"
#include "file_path.h"
#include "input_directory.h"
#include "log_line.h"
#include "messages.h"
#include "path_glob.h"
#include "record_splitter.h"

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
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A closed standard descriptor would be handed out by the next open, and an
// output file could then receive the log line; hold such slots with
// /dev/null instead.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int filler = ::open("/dev/null", O_RDWR);
    if (filler < 0) std::_Exit(1);
    if (filler != fd) {
      // Lower slots are open, so open() returned the lowest free one: fd.
      ::close(filler);
      std::_Exit(1);
    }
  }
}

// Every output of one input stays open until that input is done, so the
// number of keys an input may hold is what the hard limit on open files
// allows. Failure leaves the soft limit, which is then the bound.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// What the whole process needs before it touches a file: standard
// descriptors that an output cannot take over, signals that turn into
// failed writes instead of ending the run without its line, and every
// descriptor the hard limit allows.
void setUpProcess() {
  holdStandardDescriptors();
  // A closed pipe on standard output must not kill the run, and neither may a
  // file size limit: the write fails instead, and the run reports it in its
  // log line with its own exit status.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  raiseOpenFileLimit();
}

// The inputs: the paths that TXT_DIR joined with "*.TXT" matches. They are
// handed over only when the search succeeds, so running out of memory in it
// releases whatever it had found.
Error findInputs(std::string_view inputDir, std::vector<std::string>& files) {
  std::vector<std::string> found;
  if (Error err = globPaths(joinPath(inputDir, "*.TXT"), found)) return err;
  files = std::move(found);
  return {};
}

// Ends the run with the line `format` filled with `values`. Should memory be
// too short even for that line, "Cannot allocate memory" alone still makes
// one, and the status is 1 all the same.
template <size_t N, typename... Values>
[[noreturn]] void fail(MessageFormat<N> format, const Values&... values) noexcept {
  try {
    logFatal(fillMessage(format, values...));
  } catch (const std::bad_alloc&) {
    logFatal(std::strerror(ENOMEM));
  }
}

// Each step of the run reports its failure in its own line. Running out of
// memory is one more failure of the step it happens in: std::bad_alloc comes
// up from wherever an allocation failed, and by the time it is caught here,
// unwinding has released everything the step held, so the line has room.
int run() {
  setUpProcess();

  try {
    if (Error err = loadEnvFile(".env")) fail(kEnvFileFailed, err.message);
  } catch (const std::bad_alloc&) {
    fail(kEnvFileFailed, std::strerror(ENOMEM));
  }

  // Not copied: nothing changes the environment from here on.
  const char* txtDir = std::getenv("TXT_DIR");
  if (!txtDir || !*txtDir) fail(kTxtDirUnset);
  const std::string_view inputDir = txtDir;

  std::vector<std::string> files;
  try {
    if (Error err = findInputs(inputDir, files)) fail(kSearchFailed, err.message);
  } catch (const std::bad_alloc&) {
    fail(kSearchFailed, std::strerror(ENOMEM));
  }
  if (files.empty()) fail(kNothingFound, inputDir);

  // Consecutive inputs of one directory share its handle and its lock; the
  // handle is let go before the next directory's is taken, so descriptors
  // do not grow with the directories a pattern names. The line is written
  // holding no file, as every line is.
  InputDirectory directory;
  for (const std::string& inputFile : files) {
    try {
      if (Error err = processFile(directory, inputFile)) {
        directory.close();
        fail(kInputFailed, inputFile, err.message);
      }
    } catch (const std::bad_alloc&) {
      directory.close();
      fail(kInputFailed, inputFile, std::strerror(ENOMEM));
    }
  }
  directory.close();
  logInfo(kSuccess);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answerQuestion(argc, argv)) return *status;
  return run();
}
