#include "write_whole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A pipe whose writing end does not block and holds one page: a large
// write goes in in parts, and a full pipe answers EAGAIN.
struct SmallPipe {
  SmallPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    reader = UniqueFd(fds[0]);
    writer = UniqueFd(fds[1]);
    ok = ::fcntl(fds[1], F_SETPIPE_SZ, 4096) > 0 && ::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0;
  }
  UniqueFd reader, writer;
  bool ok = false;
};

// `size` bytes that differ from their neighbours, so that a piece sent
// again from its start, or a byte lost, shows.
std::string counting(size_t size, int from) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s += static_cast<char>((from + i) % 251);
  return s;
}

std::vector<struct iovec> piecesOf(std::vector<std::string>& texts) {
  std::vector<struct iovec> pieces;
  pieces.reserve(texts.size());
  for (std::string& t : texts) pieces.push_back({t.data(), t.size()});
  return pieces;
}

// Pieces of every size, empty ones among them, a pipe's room several times
// over in all: writes are partial, end in the middle of a piece or on its
// edge, and meet a full pipe that the reader empties later.
TEST(WriteWholeTest, PiecesArriveWholeAndInOrderThroughPartialWrites) {
  SmallPipe pipe;
  ASSERT_TRUE(pipe.ok);
  std::vector<std::string> texts = {
      "", "ab", "", counting(4095, 1), counting(4096, 2), "", counting(10000, 3), "e\n"};
  std::vector<struct iovec> pieces = piecesOf(texts);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(pipe.reader.get(), buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool whole =
      writeWhole(pipe.writer.get(), pieces.data(), static_cast<int>(pieces.size()), 5000);
  pipe.writer.reset();
  reader.join();
  EXPECT_TRUE(whole);
  std::string want;
  for (const std::string& t : texts) want += t;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes arrived changed or out of order";
}

// A full pipe that nobody reads: the write gives up once its patience has
// run out, with EAGAIN, and not long after.
TEST(WriteWholeTest, GivesUpWhenThePatienceRunsOut) {
  SmallPipe pipe;
  ASSERT_TRUE(pipe.ok);
  std::string text(20000, 'x');
  struct iovec piece = {text.data(), text.size()};
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(writeWhole(pipe.writer.get(), &piece, 1, 200));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

// Any other failure ends the write at once, with its errno.
TEST(WriteWholeTest, OtherFailuresEndTheWriteAtOnce) {
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  std::string text = "line\n";
  struct iovec piece = {text.data(), text.size()};
  EXPECT_FALSE(writeWhole(full.get(), &piece, 1, 5000));
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
