#include "read_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ReadOpenTest, OpensFilesFifosAndDirectories) {
  TempDir tmp;
  writeFile(tmp / "plain", "text\n");
  UniqueFd fd;
  struct stat st;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "plain", "plain", fd, st).message, "");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readAll(fd.get()), "text\n");

  // A FIFO without a writer opens at once and reads as empty.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  UniqueFd fifo;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "fifo", "fifo", fifo, st).message, "");
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(readAll(fifo.get()), "");

  // A directory is opened; its status tells the caller not to read it.
  UniqueFd dir;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp.path(), "dir", dir, st).message, "");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(ReadOpenTest, ReadsBlockAgainOnceOpen) {
  // A writer that comes later is waited for: the reads do not end early.
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  UniqueFd fifo;
  struct stat st;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "fifo", "fifo", fifo, st).message, "");
  UniqueFd writer(::open((tmp / "fifo").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  const int flags = ::fcntl(fifo.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  writer.reset();
  EXPECT_EQ(readAll(fifo.get()), "x");
}

// Devices and sockets are refused from a look at what the name leads to,
// before anything opens them: a socket cannot be opened at all (an open
// says "No such device or address"), and a device's open runs its driver.
TEST(ReadOpenTest, RefusesDevicesAndSocketsWithoutOpeningThem) {
  TempDir tmp;
  makeSocket(tmp / "socket");
  ASSERT_EQ(::symlink((tmp / "socket").c_str(), (tmp / "to-socket").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "to-zero").c_str()), 0);
  for (const std::string& name : {tmp / "socket", tmp / "to-socket", tmp / "to-zero",
                                  std::string("/dev/null"), std::string("/dev/ptmx")}) {
    SCOPED_TRACE(name);
    UniqueFd fd;
    struct stat st;
    EXPECT_EQ(openForReading(AT_FDCWD, name, "shown", fd, st).message,
              "open shown: not a regular file or FIFO");
    EXPECT_FALSE(fd.valid());
  }
}

TEST(ReadOpenTest, FailureNamesThePath) {
  TempDir tmp;
  UniqueFd fd;
  struct stat st;
  const Error err = openForReading(AT_FDCWD, tmp / "missing", "shown/missing", fd, st);
  EXPECT_EQ(err.message, "open shown/missing: No such file or directory");
  EXPECT_FALSE(fd.valid());
}

// Without /proc (a static binary in a minimal container) the name is opened
// a second time, and files are read as with it. A mount namespace of the
// child's own, with an empty tmpfs over /proc, makes that world.
TEST(ReadOpenTest, WithoutProcTheNameIsOpenedAgain) {
  TempDir tmp;
  writeFile(tmp / "plain", "text\n");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  const PrivateMounts noProc({tmpfsMount("/proc", "16k")});
  if (!noProc.refused().empty()) {
    GTEST_SKIP() << "no mount namespace with /proc hidden here: " << noProc.refused();
  }
  const int status = noProc.run([&] {
    if (::access("/proc/self", F_OK) == 0) return 4;  // /proc is still there
    UniqueFd fd;
    struct stat st;
    if (openForReading(AT_FDCWD, tmp / "plain", "plain", fd, st) || !S_ISREG(st.st_mode) ||
        readAll(fd.get()) != "text\n") {
      return 1;
    }
    if (openForReading(AT_FDCWD, tmp / "fifo", "fifo", fd, st) || readAll(fd.get()) != "") return 2;
    if (openForReading(AT_FDCWD, "/dev/zero", "zero", fd, st).message !=
        "open zero: not a regular file or FIFO") {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
