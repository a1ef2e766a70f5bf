// Runs of the real binary while someone else acts on its files: a directory
// replaced under a run, leases that file servers take for their clients, an
// output renamed over while its open waits, and a standard output whose
// reader is behind.
//
// Every case checks the exact log line, the status, a silent standard error
// and, where files are at stake, the whole tree of the scratch directory.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "run_keysplit.h"
#include "test_util.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;

// What /proc shows of one open file: its flags and the mount and inode it
// refers to. Empty when the descriptor is gone.
struct OpenFile {
  long flags = 0;
  long mountId = -1;
  long inode = -1;
};

std::optional<OpenFile> fdInfo(const std::string& path) {
  // Plain reads: a descriptor closed under the read makes it fail with
  // ENOENT, which a stream would throw.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const auto field = [&](const char* name, int base) {
    const char* at = std::strstr(buf, name);
    return at ? std::strtol(at + std::strlen(name), nullptr, base) : -1;
  };
  OpenFile f{field("flags:", 8), field("mnt_id:", 10), field("ino:", 10)};
  if (f.flags < 0 || f.mountId < 0 || f.inode < 0) return std::nullopt;
  return f;
}

// Polls until process `pid` holds `file` open for reading only.
//
// Until it runs the binary, the child holds what it inherited, among it this
// test's descriptor of the FIFO, open for reading and writing. Taking the
// name from /proc/<pid>/fd and the flags from /proc/<pid>/fdinfo would be
// two looks at what may be two files: between them the child closes its
// inherited descriptors and runs the binary, which opens its first files
// (.env, the input's directory) under the same numbers, read-only. Which
// file a descriptor is and how it is open therefore come from one read of
// its fdinfo, the file told by its mount and inode.
bool waitUntilOpenForReading(pid_t pid, const std::string& file) {
  std::optional<OpenFile> wanted;
  if (const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    wanted = fdInfo("/proc/self/fdinfo/" + std::to_string(fd));
    ::close(fd);
  }
  if (!wanted) {
    ADD_FAILURE() << "no mount and inode in /proc/self/fdinfo for " << file;
    return false;
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (DIR* d = ::opendir(fds.c_str())) {
      bool found = false;
      while (const dirent* e = ::readdir(d)) {
        const std::optional<OpenFile> f = fdInfo(fds + "/" + e->d_name);
        // An O_PATH descriptor has the access bits of O_RDONLY but reads nothing.
        if (f && f->mountId == wanted->mountId && f->inode == wanted->inode &&
            (f->flags & O_ACCMODE) == O_RDONLY && (f->flags & O_PATH) == 0) {
          found = true;
        }
      }
      ::closedir(d);
      if (found) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A process of its own that holds a lease on a file, as a file server does
// for a client, and gives it back a moment after the kernel tells it that
// someone opens the file. `onBreak` runs in that process just before.
class LeaseHolder {
 public:
  // `type` is F_RDLCK (broken by an open for writing) or F_WRLCK (broken by
  // any open).
  LeaseHolder(const std::string& path, int type, const std::function<void()>& onBreak = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The break arrives as SIGIO, taken here by sigtimedwait.
      ::sigprocmask(SIG_BLOCK, &io, nullptr);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(2);
      const timespec patience = {20, 0};
      if (::sigtimedwait(&io, nullptr, &patience) != SIGIO) ::_exit(3);
      // Long enough that the opener is surely waiting for the lease.
      std::this_thread::sleep_for(200ms);
      if (onBreak) onBreak();
      ::_exit(::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 4);
    }
    ::close(ready[1]);
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool held() const { return held_; }

  // True when the lease was broken and given back.
  bool givenBack() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
    status_ = status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  int status_ = -1;
};

class ConfinementTest : public ::testing::Test, public Workspace {};

// While the run waits for the lines of a FIFO input, the input directory is
// renamed and a symbolic link to another directory put in its place. The
// outputs still land beside the input that is being read.
TEST_F(ConfinementTest, ReplacingTheDirectoryDuringARunChangesNothing) {
  put("in/A.TXT", "a;1\n");
  mkdirs("elsewhere");
  // The lines come only after the swap.
  UniqueFd fifo = holdNewFifo(dir / "in/B.TXT");
  bool swapped = false;
  RunOptions o;
  o.timeoutSeconds = 20;
  o.whileRunning = [&](pid_t pid) {
    if (waitUntilOpenForReading(pid, dir / "in/B.TXT") &&
        ::rename((dir / "in").c_str(), (dir / "in.orig").c_str()) == 0 &&
        ::symlink((dir / "elsewhere").c_str(), (dir / "in").c_str()) == 0) {
      swapped = true;
    }
    const std::string lines = "b;1\nb;2\n";
    EXPECT_EQ(::write(fifo.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    fifo.reset();
  };
  expectSuccess(run("in", o));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(readTree(dir.path()), (Tree{
                                      {".env", get(".env")},
                                      {"elsewhere", "<dir>"},
                                      {"in", "-> " + (dir / "elsewhere")},
                                      {"in.orig", "<dir>"},
                                      {"in.orig/A.TXT", "a;1\n"},
                                      {"in.orig/B.TXT", "<fifo>"},
                                      {"in.orig/TR_a.txt", "a;1\n"},
                                      {"in.orig/TR_b.txt", "b;1\nb;2\n"},
                                  }));
}

// A first run is held in its read of a FIFO input, its earlier input done,
// when new data arrives for that earlier input. A second run of the same
// working directory, and one of another whose TXT_DIR names the same input
// directory, end at once and change nothing: unlocked, they would empty the
// first run's outputs under it and write their own lines into them.
TEST_F(ConfinementTest, OneRunPerInputDirectory) {
  put("in/A.TXT", "a;1\n");
  // The lines come only after the other runs.
  UniqueFd fifo = holdNewFifo(dir / "in/B.TXT");
  const std::string in = dir / "in";
  Workspace other;
  other.put(".env", "TXT_DIR=" + in + "\n");
  const std::string kBusy = ": another run is working in this directory";
  RunOptions first;
  first.timeoutSeconds = 30;
  first.whileRunning = [&](pid_t pid) {
    if (waitUntilOpenForReading(pid, dir / "in/B.TXT")) {
      put("in/A.TXT", "a;2\n");
      const auto here = readTree(dir.path());
      const auto there = readTree(other.dir.path());
      RunOptions quick;  // ends at once, or never
      quick.timeoutSeconds = 5;
      expectFatal(run("in", quick), "Error - procesando archivo in/A.TXT: lock in" + kBusy);
      other.expectFatal(other.run(nullptr, quick),
                        "Error - procesando archivo " + in + "/A.TXT: lock " + in + kBusy);
      EXPECT_EQ(readTree(dir.path()), here);
      EXPECT_EQ(readTree(other.dir.path()), there);
    } else {
      ADD_FAILURE() << "the first run never read its FIFO";
    }
    const std::string lines = "b;1\n";
    EXPECT_EQ(::write(fifo.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    fifo.reset();
  };
  expectSuccess(run("in", first));
  EXPECT_EQ(readTree(dir.path()), (Tree{
                                      {".env", get(".env")},
                                      {"in", "<dir>"},
                                      {"in/A.TXT", "a;2\n"},
                                      {"in/B.TXT", "<fifo>"},
                                      {"in/TR_a.txt", "a;1\n"},
                                      {"in/TR_b.txt", "b;1\n"},
                                  }));
  // Once it has ended, the next run goes ahead; the FIFO without a writer
  // is an empty input now, which is read at once.
  RunOptions quick;
  quick.timeoutSeconds = 5;
  expectSuccess(run("in", quick));
  EXPECT_EQ(outputs(), (Outputs{{"TR_a.txt", "a;2\n"}, {"TR_b.txt", "b;1\n"}}));
}

// A lease makes a non-blocking open fail at once: the run tries the open of
// an input or .env again until the holder has given the lease back, while a
// plain open of an output waits for that, and the run goes on.
TEST_F(ConfinementTest, LeasesAreWaitedOut) {
  const struct {
    const char* what;
    const char* leased;
    int type;
  } cases[] = {
      {"read lease on an output that exists", "in/TR_k.txt", F_RDLCK},
      {"write lease on an input", "in/A.TXT", F_WRLCK},
      {"write lease on .env", ".env", F_WRLCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    w.put("in/A.TXT", "k;1\nk;2\n");
    w.put("in/TR_k.txt", "from an earlier run\n");
    const std::string env = "TXT_DIR=in\n";
    w.put(".env", env);
    LeaseHolder holder(w.dir / c.leased, c.type);
    ASSERT_TRUE(holder.held());
    w.expectSuccess(w.run(nullptr));
    EXPECT_TRUE(holder.givenBack());
    EXPECT_EQ(readTree(w.dir.path()), (Tree{
                                          {".env", env},
                                          {"in", "<dir>"},
                                          {"in/A.TXT", "k;1\nk;2\n"},
                                          {"in/TR_k.txt", "k;1\nk;2\n"},
                                      }));
  }
}

// The output's open waits for a lease; meanwhile its holder renames another
// file over the output's name. What the open then gets has no name left:
// writing it would lose the lines while the run reported success.
TEST_F(ConfinementTest, OutputRenamedOverWhileItsOpenWaits) {
  put("in/A.TXT", "k;1\n");
  put("in/TR_k.txt", "old\n");
  put("theirs", "theirs\n");
  const std::string from = dir / "theirs", to = dir / "in/TR_k.txt";
  LeaseHolder holder(to, F_RDLCK, [&] { (void)::rename(from.c_str(), to.c_str()); });
  ASSERT_TRUE(holder.held());
  expectFatal(run("in"),
              "Error - procesando archivo in/A.TXT: al crear el archivo TR_k.txt: open "
              "in/TR_k.txt: changed while being opened");
  EXPECT_TRUE(holder.givenBack());
  EXPECT_EQ(readTree(dir.path()), (Tree{
                                      {".env", get(".env")},
                                      {"in", "<dir>"},
                                      {"in/A.TXT", "k;1\n"},
                                      {"in/TR_k.txt", "theirs\n"},
                                  }));
}

// Standard output is a non-blocking pipe that is full when the run starts;
// its reader catches up a moment later. The line arrives whole, also one
// longer than the whole pipe, and the status is the run's own.
TEST_F(ConfinementTest, NonBlockingStandardOutputThatIsBehind) {
  put("in/A.TXT", "k;1\n");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kFullNonBlocking;
  o.whileRunning = [](pid_t) { std::this_thread::sleep_for(300ms); };
  expectSuccess(run("in", o));
  EXPECT_EQ(get("in/TR_k.txt"), "k;1\n");

  // 100,000 bytes of TXT_DIR, shown as set in the line: more than the pipe
  // holds even when empty, so it goes out in several writes.
  std::string missing = "missing";
  while (missing.size() < 100000) missing += "/" + std::string(200, 'd');
  expectFatal(run(missing.c_str(), o),
              "Error - No se encontraron archivos .txt en la carpeta: " + missing);
}

// A reader that never catches up: the line is given up after a few seconds
// and the run ends with its own status.
TEST_F(ConfinementTest, StandardOutputThatNeverDrains) {
  put("in/A.TXT", "k;1\n");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kFullNonBlocking;
  // A little above the 5 seconds the line is given.
  o.timeoutSeconds = 10;
  std::chrono::steady_clock::duration took{};
  o.whileRunning = [&](pid_t pid) {
    // Waits for the end without reaping, so the status stays to be read.
    const auto start = std::chrono::steady_clock::now();
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    took = std::chrono::steady_clock::now() - start;
  };
  const RunResult r = run("in", o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(get("in/TR_k.txt"), "k;1\n");
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
}

}  // namespace
