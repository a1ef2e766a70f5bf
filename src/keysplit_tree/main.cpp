// keysplit-tree: runs keysplit in many working directories at once.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "line_escape.h"
#include "options.h"
#include "tree_run.h"

namespace {

bool put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
  return runTree(parsed.options);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The lists written before the runs still name every directory.
    (void)(put(STDERR_FILENO, "keysplit-tree: ") && put(STDERR_FILENO, std::strerror(ENOMEM)) &&
           put(STDERR_FILENO, "\n"));
    return kTreeRefused;
  }
}
