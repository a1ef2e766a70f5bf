/*
 * Makes the directories, files, sockets and FIFOs the tests work on, reads directories back for
 * comparison, and runs test bodies in child processes under resource limits or private mounts.
 * Names pass from listDir() through walk() or readFiles() into a Tree, which expectSameFiles()
 * holds against the wanted one. A file, socket or FIFO that cannot be made aborts the program,
 * whereas trouble in reading back is recorded as a test failure and the reading goes on.
 * PrivateMounts keeps a forked holder alive whose mount namespace others reach through /proc, and
 * its run() enters that namespace in a runInChild() child, so the test process stays in its own.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template would start at the root directory.
  // mkdtemp() then replaces the X's in place, which is why it gets the string's own buffer.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/keysplit-test-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor; what could
  // not be removed is left behind silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path;
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so each round resumes at `done`. Empty `bytes` skip
    // the loop and leave an empty file.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void makeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The path must fit with its terminating NUL, which the memcpy below copies too: on Linux
  // sun_path has 108 bytes, so 107 is the longest path accepted.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "cannot make a socket at " << path;
    std::abort();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (bound != 0) {
    ADD_FAILURE() << "cannot bind a socket to " << path << ": " << std::strerror(errno);
    std::abort();
  }
}

// On Linux, opening a FIFO with O_RDWR does not wait for a peer. While the caller keeps the
// returned descriptor, the FIFO has both a reader and a writer, so other opens do not block and a
// reader sees no end of file.
UniqueFd holdNewFifo(const std::string& path) {
  UniqueFd fd;
  if (::mkfifo(path.c_str(), 0644) == 0) fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    ADD_FAILURE() << "cannot make and hold a FIFO at " << path << ": " << std::strerror(errno);
    std::abort();
  }
  return fd;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    // An unreadable file yields an empty string besides the recorded failure, so a caller that
    // must tell it from an empty file has to look at the test's failures.
    return {};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ADD_FAILURE() << "cannot read " << path;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling symbolic link exists here. Any error, not just a
  // missing name, gives false.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like an empty one, with no failure recorded.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir() promises no order; sorting makes the results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string under(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : std::string(dir).append("/").append(name);
}

// Adds everything below `root`/`rel` to `entries`, keyed by the path relative to `root`: from ""
// the name "in" gives "in", and the recursion then gives "in/A.TXT". The root itself gets no
// entry.
void walk(const std::string& root, const std::string& rel, Tree& entries) {
  for (const std::string& name : listDir(under(root, rel))) {
    const std::string path = under(rel, name);
    const std::string full = under(root, path);
    struct stat st;
    // Links are recorded by their target and not followed, so a link to a directory cannot lead
    // the walk out of the tree or round in a circle.
    if (::lstat(full.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << full << ": " << std::strerror(errno);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      entries[path] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      entries[path] = "<dir>";
      walk(root, path, entries);
    } else if (S_ISREG(st.st_mode)) {
      entries[path] = readFile(full);
    } else {
      entries[path] = S_ISFIFO(st.st_mode) ? "<fifo>" : "<other>";
    }
  }
}

}  // namespace

Tree readTree(const std::string& root) {
  Tree entries;
  walk(root, "", entries);
  return entries;
}

Tree readFiles(const std::string& dir, const std::string& prefix) {
  Tree files;
  for (const std::string& name : listDir(dir)) {
    struct stat st;
    // Only regular files count; a link, FIFO or directory with the prefix is passed over. Keys are
    // bare names, without `dir`.
    if (name.starts_with(prefix) && ::lstat(under(dir, name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      files[name] = readFile(under(dir, name));
    }
  }
  return files;
}

void expectSameFiles(const Tree& got, const Tree& want) {
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: \"" << name << "\"";
    } else if (it->second != bytes) {
      // Where one content is the start of the other, this is the shorter length: got "ab", want
      // "abc" gives 2. It never exceeds either size, so the substr() calls below cannot throw, and
      // one of them prints an empty string.
      const auto at =
          std::mismatch(bytes.begin(), bytes.end(), it->second.begin(), it->second.end()).first -
          bytes.begin();
      ADD_FAILURE() << "\"" << name << "\" holds " << it->second.size() << " bytes, want "
                    << bytes.size() << "; first difference at byte " << at << ": "
                    << ::testing::PrintToString(it->second.substr(at, 40)) << ", want "
                    << ::testing::PrintToString(bytes.substr(at, 40));
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.contains(name)) ADD_FAILURE() << "unexpected: \"" << name << "\"";
  }
}

// Changes the calling process itself, so it belongs in a child such as runInChild() forks. It
// stops at the first limit that cannot be set, leaving the earlier ones in force.
bool applyLimits(const ChildLimits& limits) {
  const auto set = [](int resource, rlim_t soft, rlim_t hard) {
    const struct rlimit l = {soft, hard};
    return ::setrlimit(resource, &l) == 0;
  };
  // Past the limit a write raises SIGXFSZ, which by default kills the process; when it is ignored,
  // the write fails with EFBIG instead. Only the soft limit changes here, so the process can raise
  // it again.
  if (limits.fileSize) {
    ::signal(SIGXFSZ, limits.ignoreSigxfsz ? SIG_IGN : SIG_DFL);
    struct rlimit now;
    if (::getrlimit(RLIMIT_FSIZE, &now) != 0 || !set(RLIMIT_FSIZE, *limits.fileSize, now.rlim_max))
      return false;
  }
  if (limits.openFiles && !set(RLIMIT_NOFILE, limits.openFiles->first, limits.openFiles->second))
    return false;
  if (limits.addressSpace && !set(RLIMIT_AS, *limits.addressSpace, *limits.addressSpace))
    return false;
  // Room is counted on top of what is mapped now: 1,000 pages of 4,096 bytes and a room of
  // 1,048,576 make a limit of 5,144,576. mappedPages() needs a free descriptor under the limit set
  // above, or this returns false.
  if (limits.addressSpaceRoom) {
    const long pages = mappedPages();
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         *limits.addressSpaceRoom;
    if (pages < 0 || !set(RLIMIT_AS, limit, limit)) return false;
  }
  return !limits.stackSize || set(RLIMIT_STACK, *limits.stackSize, *limits.stackSize);
}

int runInChild(const ChildLimits& limits, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit() skips the exit handlers and stdio buffers copied from the test, which would otherwise
  // run or be flushed twice. Only the low eight bits of the result reach the parent, so a body
  // returning 256 reads as 0.
  if (pid == 0) ::_exit(applyLimits(limits) ? body() : kLimitsNotSet);
  int status = 0;
  // A child ended by a signal gives -1, which no exit status can be.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

long mappedPages() {
  char text[64] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The first field of statm is the total mapped size in pages, and strtol() stops at the space
  // after it. The zeroed last byte of `text` ends the string.
  return n > 0 ? std::strtol(text, nullptr, 10) : -1;
}

Mount tmpfsMount(const std::string& target, const std::string& size) {
  return {"tmpfs", target, "tmpfs", "size=" + size, 0};
}

Mount bindMount(const std::string& source, const std::string& target) {
  // A bind mount has no type or options; the constructor turns the empty strings into null
  // pointers for mount().
  return {source, target, "", "", MS_BIND};
}

PrivateMounts::PrivateMounts(const std::vector<Mount>& mounts) {
  // `report` carries the holder's one Answer to the test. `release` carries no data: its end of
  // file, once every write end is closed, tells the holder to go.
  int report[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    refused_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    refused_ = std::string("pipe: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // What the holder says: 0, or the errno of the step it names.
  struct Answer {
    int error;
    int step;  // -2 unshare, -1 making the mounts private, else the mount's index
  };
  holder_ = ::fork();
  if (holder_ == 0) {
    // Nothing of the test's but its two pipes: a FIFO's writer held here,
    // say, would keep its reader from ever seeing the end.
    const unsigned low = static_cast<unsigned>(std::min(report[1], release[0]));
    // Closing all but these two also drops the holder's own copy of the release pipe's write end;
    // with that open, its read below would never see the end of file.
    const unsigned high = static_cast<unsigned>(std::max(report[1], release[0]));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    // Never outlives the test, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Answer a{0, -2};
    bool made = ::unshare(CLONE_NEWNS) == 0;
    if (made) {
      a.step = -1;
      // Without this, mounts made under a shared mount would spread back to the namespace the test
      // runs in.
      made = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    // `made` stops the loop at the first failure, so a.step still names the failing step and errno
    // is still its own.
    for (size_t i = 0; made && i < mounts.size(); ++i) {
      const Mount& m = mounts[i];
      a.step = static_cast<int>(i);
      made = ::mount(m.source.c_str(), m.target.c_str(), m.type.empty() ? nullptr : m.type.c_str(),
                     m.flags, m.options.empty() ? nullptr : m.options.c_str()) == 0;
    }
    if (!made) a.error = errno;
    if (::write(report[1], &a, sizeof a) != sizeof a || !made) ::_exit(1);
    char end;
    while (::read(release[0], &end, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  release_ = release[1];
  // The test closed its write end above, so a holder that dies before answering gives end of file
  // here rather than a wait without end.
  Answer a{0, 0};
  if (holder_ < 0) {
    refused_ = std::string("fork: ") + std::strerror(errno);
  } else if (::read(report[0], &a, sizeof a) != sizeof a) {
    refused_ = "the namespace's holder ended without a word";
  } else if (a.error != 0) {
    const std::string step = a.step == -2 ? std::string("unshare")
                             : a.step == -1
                                 ? std::string("making the mounts private")
                                 : "mounting " + mounts[static_cast<size_t>(a.step)].target;
    refused_ = step + ": " + std::strerror(a.error);
  }
  ::close(report[0]);
}

PrivateMounts::~PrivateMounts() {
  if (release_ >= 0) ::close(release_);
  // A child forked since, and not gone yet, holds the release pipe too: the
  // holder is ended rather than waited on for its end of file.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string PrivateMounts::path(const std::string& absolute) const {
  // Resolves `absolute` as the holder sees it, without entering its namespace; it must begin with
  // "/" and works only while the holder lives.
  return "/proc/" + std::to_string(holder_) + "/root" + absolute;
}

bool PrivateMounts::enter() const {
  if (!refused_.empty()) return false;
  // Entering a mount namespace moves the working directory to its root.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNS) == 0;
  ::close(fd);
  // The saved path is looked up anew inside the namespace, so if a mount covers it, the process
  // ends up in the mounted directory.
  return entered && ::chdir(cwd) == 0;
}

int PrivateMounts::run(const std::function<int()>& body) const {
  // kLimitsNotSet also stands for a namespace that could not be entered; the body has not run
  // then.
  return runInChild({}, [&] { return enter() ? body() : kLimitsNotSet; });
}

const std::vector<std::string>& unicodeWhiteSpaceBeyondAscii() {
  // Each entry is a character's whole UTF-8 sequence of two or three bytes, so it has to be
  // matched as a string, not as a single char.
  static const std::vector<std::string> kSpaces = {
      "\xc2\x85",      // U+0085 next line
      "\xc2\xa0",      // U+00A0 no-break space
      "\xe1\x9a\x80",  // U+1680 ogham space mark
      "\xe2\x80\x80",  // U+2000 en quad, through
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
      "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a",  // U+200A hair space
      "\xe2\x80\xa8",  // U+2028 line separator
      "\xe2\x80\xa9",  // U+2029 paragraph separator
      "\xe2\x80\xaf",  // U+202F narrow no-break space
      "\xe2\x81\x9f",  // U+205F medium mathematical space
      "\xe3\x80\x80",  // U+3000 ideographic space
  };
  return kSpaces;
}
