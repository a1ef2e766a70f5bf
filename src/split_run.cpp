#include "split_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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

// The inputs: the paths that TXT_DIR joined with "*.TXT" matches. They are
// handed over only when the search succeeds, so running out of memory in it
// releases whatever it had found.
Error findInputs(std::string_view inputDir, std::vector<std::string>& files) {
  std::vector<std::string> found;
  if (Error err = globPaths(joinPath(inputDir, "*.TXT"), found)) return err;
  files = std::move(found);
  return {};
}

// Writes the line `format` filled with `values` and returns the failed run's
// status. Should memory be too short even for that line, "Cannot allocate
// memory" alone still makes one, and the status is 1 all the same.
template <size_t N, typename... Values>
int fail(MessageFormat<N> format, const Values&... values) noexcept {
  try {
    logInfo(fillMessage(format, values...));
  } catch (const std::bad_alloc&) {
    logInfo(std::strerror(ENOMEM));
  }
  return 1;
}

}  // namespace

// Each step of the run reports its failure in its own line. Running out of
// memory is one more failure of the step it happens in: std::bad_alloc comes
// up from wherever an allocation failed, and by the time it is caught here,
// unwinding has released everything the step held, so the line has room.
// Every line is written holding no file.
int runSplit() {
  try {
    if (Error err = loadEnvFile(".env")) return fail(kEnvFileFailed, err.message);
  } catch (const std::bad_alloc&) {
    return fail(kEnvFileFailed, std::strerror(ENOMEM));
  }

  // Not copied: nothing changes the environment from here on.
  const char* txtDir = std::getenv("TXT_DIR");
  if (!txtDir || !*txtDir) return fail(kTxtDirUnset);
  const std::string_view inputDir = txtDir;

  std::vector<std::string> files;
  try {
    if (Error err = findInputs(inputDir, files)) return fail(kSearchFailed, err.message);
  } catch (const std::bad_alloc&) {
    return fail(kSearchFailed, std::strerror(ENOMEM));
  }
  if (files.empty()) return fail(kNothingFound, inputDir);

  // Consecutive inputs of one directory share its handle and its lock; the
  // handle is let go before the next directory's is taken, so descriptors
  // do not grow with the directories a pattern names.
  InputDirectory directory;
  for (const std::string& inputFile : files) {
    try {
      if (Error err = processFile(directory, inputFile)) {
        directory.close();
        return fail(kInputFailed, inputFile, err.message);
      }
    } catch (const std::bad_alloc&) {
      directory.close();
      return fail(kInputFailed, inputFile, std::strerror(ENOMEM));
    }
  }
  directory.close();
  logInfo(kSuccess);
  return 0;
}
