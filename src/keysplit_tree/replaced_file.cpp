#include "replaced_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "random_seed.h"
#include "unique_fd.h"

namespace {

// Six characters of [A-Za-z0-9] drawn afresh, as mktemp makes them.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = randomSeed();
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix += kChars[bits % 62];
  return suffix;
}

Error writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    if (n == 0) return systemError("write", path, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error replaceFile(const std::string& target, std::string_view bytes) {
  std::string temporary;
  UniqueFd fd;
  // A name that exists already is someone else's: another is drawn.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temporary = target + "." + randomSuffix();
    fd = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return systemError("open", temporary, errno);
  }
  if (!fd.valid()) return systemError("open", temporary, EEXIST);
  Error err = writeAll(fd.get(), temporary, bytes);
  // A file system that cannot flush (EINVAL) has nothing to wait for.
  if (!err && ::fsync(fd.get()) != 0 && errno != EINVAL)
    err = systemError("fsync", temporary, errno);
  if (const int closeErr = fd.close(); !err && closeErr != 0) {
    err = systemError("close", temporary, closeErr);
  }
  if (!err && ::rename(temporary.c_str(), target.c_str()) != 0) {
    err = systemError("rename", temporary, errno);
  }
  if (err) (void)::unlink(temporary.c_str());
  return err;
}

std::string nameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += name;
    list += '\0';
  }
  return list;
}
