/*
 * Checks the grouping of counts and that a ProgressLine writes to a terminal but not to a pipe.
 * For each kind, a queue and a ProgressLine share one descriptor, a line is drawn and cleared, and
 * the other end is read to compare the exact bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "progress_line.h"
#include "unique_fd.h"

namespace {

TEST(TreeProgressLineTest, CountsAreGroupedByThousands) {
  EXPECT_EQ(groupedCount(0), "0");
  EXPECT_EQ(groupedCount(999), "999");
  EXPECT_EQ(groupedCount(1000), "1,000");
  EXPECT_EQ(groupedCount(1234567), "1,234,567");
}

// Reads until nothing is left. The descriptor must not block: the writing end is still open, so an
// empty pipe gives EAGAIN, not an end of file.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Nothing at all on a pipe; drawn in place and cleared on a terminal.
TEST(TreeProgressLineTest, OnlyOnATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  OutputQueue pipeQueue;
  pipeQueue.attachInherited(fds[1]);
  ProgressLine onPipe(pipeQueue, fds[1]);
  EXPECT_FALSE(onPipe.shown());
  onPipe.draw(1, 2, 0, 1, true);
  onPipe.clear();
  EXPECT_EQ(drain(fds[0]), "");

  int master = -1, slave = -1;
  // The pipe's checks have already run when this skips the rest.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no terminal can be made here (openpty: " << std::strerror(errno)
                 << "; a chroot needs /dev/pts mounted)";
  }
  UniqueFd m(master), s(slave);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  OutputQueue terminalQueue;
  terminalQueue.attachInherited(slave);
  ProgressLine onTerminal(terminalQueue, slave);
  EXPECT_TRUE(onTerminal.shown());
  onTerminal.draw(1200, 3400, 5, 2, true);
  onTerminal.clear();
  // The first three numbers drawn are done, total and failed, the fourth is running. ESC [K erases
  // to the end of the line.
  EXPECT_EQ(drain(master),
            "\rkeysplit-tree: 1,200 of 3,400 done, 5 failed, 2 running, 0:00\x1b[K\r\x1b[K");
}

}  // namespace
