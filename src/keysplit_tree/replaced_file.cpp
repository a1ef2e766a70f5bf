#include "replaced_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "random_seed.h"
#include "unique_fd.h"
#include "write_whole.h"

namespace {

// Six characters of [A-Za-z0-9] drawn afresh, as mktemp makes them.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = randomSeed();
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix += kChars[bits % 62];
  return suffix;
}

// A file to write, a regular one: it never makes a write wait.
constexpr int kPatienceMs = 0;

// A new file of its own beside `target`, and its name.
Error createBeside(const std::string& target, UniqueFd& fd, std::string& temporary) {
  // A name that exists already is someone else's: another is drawn.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temporary = target + "." + randomSuffix();
    fd = UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return systemError("open", temporary, errno);
  }
  if (!fd.valid()) return systemError("open", temporary, EEXIST);
  return {};
}

}  // namespace

Error checkReplaceable(const std::string& target) {
  std::string temporary;
  UniqueFd fd;
  if (Error err = createBeside(target, fd, temporary)) return err;
  fd.reset();
  if (::unlink(temporary.c_str()) != 0) return systemError("unlink", temporary, errno);
  return {};
}

Error replaceFile(const std::string& target, std::string_view bytes) {
  std::string temporary;
  UniqueFd fd;
  if (Error err = createBeside(target, fd, temporary)) return err;
  struct iovec piece = {const_cast<char*>(bytes.data()), bytes.size()};
  Error err;
  if (!writeWhole(fd.get(), &piece, 1, kPatienceMs)) err = systemError("write", temporary, errno);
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

void appendToList(std::string& list, std::string_view name) {
  list += name;
  list += '\0';
}
