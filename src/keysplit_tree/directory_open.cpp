/*
 * Tries the whole name in one openat when links may be followed and it is shorter than PATH_MAX.
 * Otherwise, or on ENAMETOOLONG, it walks down from the root or `base`, opening each directory
 * relative to the one before. The first failure ends the walk with a reason.
 */
#include "directory_open.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kLinkRefused = "a symbolic link in its path, not followed";

// The next component of `path` from `at` on, moving `at` past it; empty at
// the end.
std::string_view nextComponent(std::string_view path, size_t& at) {
  while (at < path.size() && path[at] == '/') ++at;
  const size_t start = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(start, at - start);
}

// Takes ownership of `fd`; a number below `lowest` is replaced by a close-on-exec duplicate.
UniqueFd above(UniqueFd fd, int lowest) {
  if (!fd.valid() || fd.get() >= lowest) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
}

}  // namespace

UniqueFd openDirectory(int base, std::string_view path, bool follow, int access, int lowest,
                       std::string& reason) {
  const int flags = access | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  if (follow && path.size() < PATH_MAX) {
    const std::string name(path.empty() ? "." : path);
    UniqueFd fd = above(UniqueFd(::openat(base, name.c_str(), flags)), lowest);
    if (fd.valid()) return fd;
    if (errno != ENAMETOOLONG) {
      reason = std::strerror(errno);
      return {};
    }
  }
  UniqueFd at = above(UniqueFd(::openat(base, path.starts_with('/') ? "/" : ".", flags)), lowest);
  if (!at.valid()) {
    reason = std::strerror(errno);
    return {};
  }
  size_t pos = 0;
  // Repeated and trailing slashes yield no empty part: "/a//b/" gives "a", then "b".
  for (std::string_view part = nextComponent(path, pos); !part.empty();
       part = nextComponent(path, pos)) {
    const std::string name(part);
    // O_NOFOLLOW guards only a name's last component, hence one component per call.
    UniqueFd next = above(
        UniqueFd(::openat(at.get(), name.c_str(), flags | (follow ? 0 : O_NOFOLLOW))), lowest);
    if (!next.valid()) {
      // Saved first, since fstatat may overwrite errno.
      const int err = errno;
      struct stat st;
      // ENOTDIR also comes from a plain file, so the entry itself is checked.
      if (!follow && (err == ENOTDIR || err == ELOOP) &&
          ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        reason = kLinkRefused;
      } else {
        reason = std::strerror(err);
      }
      return {};
    }
    at = std::move(next);
  }
  return at;
}
