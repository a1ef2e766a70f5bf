#include "buffered_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "test_util.h"

namespace {

constexpr size_t kLoad = BufferedWriter::kBufferSize;

off_t sizeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_size;
}

UniqueFd openOut(const std::string& path, int flags = O_RDWR | O_CREAT | O_TRUNC) {
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  EXPECT_TRUE(fd.valid());
  return fd;
}

}  // namespace

TEST(BufferedWriterTest, HandsOverWholeLoadsOnly) {
  TempDir tmp;
  char buffer[kLoad];
  const std::string path = tmp / "out";
  BufferedWriter w(openOut(path), path, buffer);
  const std::string line(99, 'a');  // 100 bytes with its line feed
  std::string all;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(w.appendLine(line).message, "");
    all += line + "\n";
  }
  EXPECT_EQ(sizeOf(path), 0);  // 4,000 bytes still fit
  ASSERT_EQ(w.appendLine(line).message, "");
  all += line + "\n";
  EXPECT_EQ(sizeOf(path), static_cast<off_t>(kLoad));  // the line was split across loads
  ASSERT_EQ(w.flush().message, "");
  EXPECT_EQ(readFile(path), all);
}

TEST(BufferedWriterTest, ExactFitStaysBufferedUntilTheNextText) {
  TempDir tmp;
  char buffer[kLoad];
  const std::string path = tmp / "out";
  BufferedWriter w(openOut(path), path, buffer);
  ASSERT_EQ(w.appendLine(std::string(kLoad - 1, 'a')).message, "");
  EXPECT_EQ(sizeOf(path), 0);
  ASSERT_EQ(w.appendLine("").message, "");
  EXPECT_EQ(sizeOf(path), static_cast<off_t>(kLoad));
  ASSERT_EQ(w.flush().message, "");
  EXPECT_EQ(readFile(path), std::string(kLoad - 1, 'a') + "\n\n");

  // After a full buffer is handed over, a rest of exactly one buffer is kept,
  // not written directly: only larger rests are.
  const off_t before = sizeOf(path);
  ASSERT_EQ(w.appendLine("x").message, "");
  const std::string fillsTwo(2 * kLoad - 3, 'b');  // 2 bytes used + this + "\n"
  ASSERT_EQ(w.appendLine(fillsTwo).message, "");
  EXPECT_EQ(sizeOf(path), before + static_cast<off_t>(kLoad));
  ASSERT_EQ(w.appendLine("").message, "");
  EXPECT_EQ(sizeOf(path), before + static_cast<off_t>(2 * kLoad));
  ASSERT_EQ(w.flush().message, "");
  EXPECT_EQ(readFile(path), std::string(kLoad - 1, 'a') + "\n\nx\n" + fillsTwo + "\n\n");
}

TEST(BufferedWriterTest, LargeTextGoesStraightToTheFile) {
  TempDir tmp;
  char buffer[kLoad];
  const std::string path = tmp / "out";
  BufferedWriter w(openOut(path), path, buffer);
  const std::string big(3 * kLoad, 'b');
  // With an empty buffer the whole text, line feed included, is written.
  ASSERT_EQ(w.appendLine(big).message, "");
  EXPECT_EQ(sizeOf(path), static_cast<off_t>(big.size() + 1));
  // With a partly filled buffer it is first filled up and handed over, then
  // the rest, still larger than a buffer, goes straight through.
  ASSERT_EQ(w.appendLine("x").message, "");
  ASSERT_EQ(w.appendLine(big).message, "");
  EXPECT_EQ(sizeOf(path), static_cast<off_t>(2 * big.size() + 4));
  // A text just one byte over what is left: one full load, the line feed stays.
  ASSERT_EQ(w.appendLine("y").message, "");
  ASSERT_EQ(w.appendLine(std::string(kLoad - 2, 'z')).message, "");
  EXPECT_EQ(sizeOf(path), static_cast<off_t>(2 * big.size() + 4 + kLoad));
  ASSERT_EQ(w.flush().message, "");
  EXPECT_EQ(readFile(path), big + "\nx\n" + big + "\ny\n" + std::string(kLoad - 2, 'z') + "\n");
}

TEST(BufferedWriterTest, FailureIsStickyAndKeepsTheBuffer) {
  TempDir tmp;
  char buffer[kLoad];
  const std::string path = tmp / "out";
  writeFile(path, "");
  // A descriptor open for reading only makes every write fail.
  BufferedWriter w(openOut(path, O_RDONLY), "some/out.txt", buffer);
  const std::string want = "write some/out.txt: Bad file descriptor";
  ASSERT_EQ(w.appendLine("short").message, "");  // buffered, nothing written yet
  EXPECT_EQ(w.appendLine(std::string(kLoad, 'a')).message, want);
  EXPECT_EQ(w.appendLine("fits easily").message, want);
  EXPECT_EQ(w.flush().message, want);

  char directBuffer[kLoad];
  BufferedWriter direct(openOut(path, O_RDONLY), "d.txt", directBuffer);
  EXPECT_EQ(direct.appendLine(std::string(2 * kLoad, 'a')).message,
            "write d.txt: Bad file descriptor");
}

TEST(BufferedWriterTest, LimitRightAfterADirectlyWrittenLine) {
  // The file size limit falls between a large line and its line feed: the
  // one write of both is cut short there, and writing the line feed that is
  // left fails. Limits belong to a child process.
  TempDir tmp;
  char buffer[kLoad];
  const std::string path = tmp / "out";
  const std::string big(2 * kLoad, 'b');
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {big.size(), big.size()};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    BufferedWriter w(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666)), "out",
                     buffer);
    Error first = w.appendLine(big);
    Error again = w.appendLine("x");
    const bool ok = first.message == "write out: File too large" && again.message == first.message;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(path), big);
}

TEST(BufferedWriterTest, FailedWriterFailsAgainWhenTheFileWouldTakeMore) {
  // A file size limit stops the first load; once the limit is raised the
  // file would take it, but the writer keeps its failure and its buffer.
  // Limits belong to a child process.
  TempDir tmp;
  const std::string path = tmp / "out";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    char buffer[kLoad];
    BufferedWriter w(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666)), "out",
                     buffer);
    if (w.appendLine(std::string(200, 'a')) || !w.flush()) ::_exit(3);
    const Error first = w.flush();
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const Error again = w.flush();
    const Error append = w.appendLine("b");
    const bool ok = first.message == "write out: File too large" &&
                    again.message == first.message && append.message == first.message;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(path), std::string(100, 'a'));
}
