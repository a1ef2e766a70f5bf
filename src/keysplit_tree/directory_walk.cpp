#include "directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tree_messages.h"
#include "unique_fd.h"

namespace {

// Directories held open at once below the top, at most. A deeper directory
// is reached again from the deepest one still open, name by name.
constexpr size_t kOpenLevels = 8;

// A directory entry that must not be followed, opened as a directory: a
// symbolic link, or anything but a directory, fails.
constexpr int kBelowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The reason given for a directory that is one of those above it (a bind
// mount of an ancestor), which would otherwise be walked for ever.
constexpr const char* kLoop = kFileSystemLoop.text.data();
// The reason given when a directory on the way down is no longer the one
// that was walked through.
constexpr const char* kMoved = kMovedDuringSearch.text.data();

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One directory on the path from the top to where the walk is.
struct Level {
  std::string shown;  // the directory's name in the results
  std::string name;   // its entry in the level above
  dev_t dev = 0;      // its identity, checked when it is reopened
  ino_t ino = 0;
  UniqueFd fd;                       // closed when deep levels need the room
  std::vector<std::string> subdirs;  // entries still to walk into
};

std::string below(const std::string& shown, const std::string& name) {
  return shown.ends_with('/') ? shown + name : shown + "/" + name;
}

class Walk {
 public:
  Walk(WalkResult& result, const std::function<bool()>& stopRequested)
      : result_(result), stopRequested_(stopRequested) {}

  void run(int top, const std::string& shown) {
    UniqueFd fd(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return fail(shown, errno);
    if (!enter(std::move(fd), shown, "")) return;
    while (!levels_.empty()) {
      if (stopRequested_()) {
        for (const Level& level : levels_) {
          for (const std::string& name : level.subdirs)
            result_.unsearched.push_back(below(level.shown, name));
        }
        return;
      }
      Level& here = levels_.back();
      if (here.subdirs.empty()) {
        levels_.pop_back();
        continue;
      }
      const std::string name = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      const std::string shownBelow = below(here.shown, name);
      const int parent = reopen(levels_.size() - 1);
      if (parent < 0) continue;
      UniqueFd child(::openat(parent, name.c_str(), kBelowFlags));
      if (!child.valid()) {
        // Gone, or no longer a directory: nothing to walk into any more.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) fail(shownBelow, errno);
        continue;
      }
      enter(std::move(child), shownBelow, name);
    }
  }

 private:
  void fail(const std::string& shown, int errnum) { fail(shown, std::strerror(errnum)); }
  void fail(const std::string& shown, const char* reason) {
    result_.failures.push_back({shown, reason});
  }

  // Lists the directory open at `fd` and makes it the deepest level; false
  // when it could not be listed, which is then a failure of its own.
  bool enter(UniqueFd fd, const std::string& shown, const std::string& name) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      fail(shown, errno);
      return false;
    }
    for (const Level& above : levels_) {
      if (above.dev == st.st_dev && above.ino == st.st_ino) {
        fail(shown, kLoop);
        return false;
      }
    }
    Level level;
    level.shown = shown;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    bool marked = false;
    if (!list(fd.get(), shown, marked, level.subdirs)) return false;
    if (marked) result_.working.push_back(shown);
    level.fd = std::move(fd);
    levels_.push_back(std::move(level));
    // The top stays open; below it, only the deepest levels.
    if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - kOpenLevels - 1].fd.reset();
    return true;
  }

  // Reads the entries of the directory at `fd` (which stays open): whether
  // one is named ".env", and the names of its subdirectories.
  bool list(int fd, const std::string& shown, bool& marked, std::vector<std::string>& subdirs) {
    const int listing = ::dup(fd);
    if (listing < 0) {
      fail(shown, errno);
      return false;
    }
    DirStream dir(::fdopendir(listing));
    if (!dir) {
      const int err = errno;
      ::close(listing);
      fail(shown, err);
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (std::strcmp(name, ".env") == 0) marked = true;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) subdirs.emplace_back(name);
    }
    if (errno != 0) {
      fail(shown, errno);
      subdirs.clear();
      return false;
    }
    return true;
  }

  // The descriptor of level `i`, opened again from the deepest open level
  // above it when it had been closed; -1 when that fails, which fails the
  // directories it still had to walk into.
  int reopen(size_t i) {
    if (levels_[i].fd.valid()) return levels_[i].fd.get();
    size_t open = i;
    while (!levels_[open].fd.valid()) --open;
    for (size_t k = open + 1; k <= i; ++k) {
      Level& level = levels_[k];
      UniqueFd fd(::openat(levels_[k - 1].fd.get(), level.name.c_str(), kBelowFlags));
      struct stat st;
      const char* reason = nullptr;
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        reason = std::strerror(errno);
      } else if (st.st_dev != level.dev || st.st_ino != level.ino) {
        reason = kMoved;
      }
      if (reason) {
        // Everything still to walk below level k is out of reach.
        for (size_t j = k; j <= i; ++j) {
          for (const std::string& name : levels_[j].subdirs)
            fail(below(levels_[j].shown, name), reason);
          levels_[j].subdirs.clear();
        }
        return -1;
      }
      level.fd = std::move(fd);
      // Only the deepest levels stay open on the way down, too.
      if (k > kOpenLevels) levels_[k - kOpenLevels].fd.reset();
    }
    return levels_[i].fd.get();
  }

  WalkResult& result_;
  const std::function<bool()>& stopRequested_;
  std::vector<Level> levels_;
};

}  // namespace

void walkTree(int top, const std::string& shown, WalkResult& result,
              const std::function<bool()>& stopRequested) {
  Walk(result, stopRequested).run(top, shown);
  std::sort(result.working.begin(), result.working.end());
  std::sort(result.unsearched.begin(), result.unsearched.end());
  std::sort(result.failures.begin(), result.failures.end(),
            [](const SearchFailure& a, const SearchFailure& b) { return a.dir < b.dir; });
}
