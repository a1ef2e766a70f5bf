#include "env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "env_parser.h"
#include "process_environment.h"
#include "read_open.h"
#include "unique_fd.h"

namespace {

Error readWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd;
  struct stat st;
  if (Error err = openForReading(AT_FDCWD, path, path, fd, st)) return err;
  // Reading a directory fails with EISDIR on every file system; said
  // without trying.
  if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
  // On the heap: a run may be given a small stack.
  constexpr size_t kChunk = 65536;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    out.append(buf.get(), static_cast<size_t>(n));
  }
}

}  // namespace

Error loadEnvFile(const std::string& path) {
  std::string text;
  if (Error err = readWholeFile(path, text)) return err;
  EnvEntries entries;
  if (Error err = parseEnvText(text, entries)) return err;
  addMissingVariables(entries);
  return {};
}
