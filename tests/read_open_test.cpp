/*
 * Covers openForReading on a plain file, on FIFOs with and without a writer, and on a missing
 * path, taking an empty message as success and draining the descriptor through readAll to compare
 * bytes.
 */
#include "read_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

// Ends on a read error just as on end of file, so a short result may mean either.
std::string readAll(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ReadOpenTest, OpensFilesAndFifos) {
  TempDir tmp;
  writeFile(tmp / "plain", "text\n");
  UniqueFd fd;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "plain", "plain", fd).message, "");
  EXPECT_EQ(readAll(fd.get()), "text\n");

  // A FIFO without a writer opens at once and reads as empty.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  UniqueFd fifo;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "fifo", "fifo", fifo).message, "");
  EXPECT_EQ(readAll(fifo.get()), "");
}

TEST(ReadOpenTest, ReadsBlockAgainOnceOpen) {
  // A writer that comes later is waited for: the reads do not end early.
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  UniqueFd fifo;
  ASSERT_EQ(openForReading(AT_FDCWD, tmp / "fifo", "fifo", fifo).message, "");
  // This blocking open returns at once only because `fifo` already holds the read end.
  UniqueFd writer(::open((tmp / "fifo").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  const int flags = ::fcntl(fifo.get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  // Closing the only writer gives readAll its end of file; otherwise it would wait forever after
  // "x".
  writer.reset();
  EXPECT_EQ(readAll(fifo.get()), "x");
}

TEST(ReadOpenTest, FailureNamesThePath) {
  TempDir tmp;
  UniqueFd fd;
  const Error err = openForReading(AT_FDCWD, tmp / "missing", "shown/missing", fd);
  EXPECT_EQ(err.message, "open shown/missing: No such file or directory");
  EXPECT_FALSE(fd.valid());
}

}  // namespace
