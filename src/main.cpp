// keysplit: splits the *.TXT record files of TXT_DIR by their first field.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "env_file.h"
#include "file_path.h"
#include "log_line.h"
#include "messages.h"
#include "path_glob.h"
#include "record_splitter.h"

namespace {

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

// The inputs: the paths that TXT_DIR joined with "*.TXT" matches.
Error findInputs(std::string_view inputDir, std::vector<std::string>& files) {
  std::string pattern;
  try {
    pattern = joinPath(inputDir, "*.TXT");
  } catch (const std::bad_alloc&) {
    return makeError(std::strerror(ENOMEM));
  }
  return globPaths(pattern, files);
}

int run() {
  setUpProcess();

  if (Error err = loadEnvFile(".env")) logFatal(fillMessage(kEnvFileFailedMessage, err.message));

  const char* txtDir = std::getenv("TXT_DIR");
  if (!txtDir || !*txtDir) logFatal(kTxtDirUnsetMessage);
  const std::string inputDir = txtDir;

  std::vector<std::string> files;
  if (Error err = findInputs(inputDir, files)) {
    logFatal(fillMessage(kSearchFailedMessage, err.message));
  }
  if (files.empty()) logFatal(fillMessage(kNothingFoundMessage, inputDir));

  for (const std::string& inputFile : files) {
    if (Error err = processFile(inputFile)) {
      logFatal(fillMessage(kInputFailedMessage, inputFile, err.message));
    }
  }
  logInfo(kSuccessMessage);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // Each step reports running out of memory in its own line. Only a
    // message too large for the memory left gets here, and the run still
    // ends with a line and status 1.
    logFatal(std::strerror(ENOMEM));
  }
}
