#include "buffered_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

// After a failed write every later write fails with the same cause, even
// once the file would take more (its size limit raised), and what the
// buffer holds stays unwritten: the file keeps exactly what went through
// before the failure. The limit belongs to a child process.
TEST(BufferedWriterTest, FailureIsStickyAndKeepsTheBuffer) {
  const std::string big(2 * kLoad, 'b');
  const struct {
    const char* what;
    rlim_t limit;                    // on the file's size, until the failure
    std::vector<std::string> lines;  // appended in turn until one fails
    bool failsAtFlush;               // or at the last append
    std::string kept;                // what the file holds afterwards
  } cases[] = {
      {"a full load handed over",
       100,
       {"short", std::string(kLoad, 'a')},
       false,
       ("short\n" + std::string(kLoad, 'a')).substr(0, 100)},
      {"a line written directly", 100, {big}, false, big.substr(0, 100)},
      {"the line feed after a line written directly", big.size(), {big}, false, big},
      {"the write-out", 100, {std::string(200, 'a')}, true, std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string path = tmp / "out";
    ChildLimits limits;
    limits.fileSize = c.limit;
    EXPECT_EQ(runInChild(limits,
                         [&] {
                           char buffer[kLoad];
                           BufferedWriter w(openOut(path), "out", buffer);
                           Error first;
                           for (const std::string& line : c.lines) first = w.appendLine(line);
                           if (c.failsAtFlush) {
                             if (first) return 2;
                             first = w.flush();
                           }
                           if (first.message != "write out: File too large") return 3;
                           struct rlimit raised;
                           if (::getrlimit(RLIMIT_FSIZE, &raised) != 0) return kLimitsNotSet;
                           raised.rlim_cur = raised.rlim_max;
                           if (::setrlimit(RLIMIT_FSIZE, &raised) != 0) return kLimitsNotSet;
                           return w.appendLine("x").message == first.message &&
                                          w.flush().message == first.message
                                      ? 0
                                      : 4;
                         }),
              0);
    expectSameFiles({{"out", readFile(path)}}, {{"out", c.kept}});
  }
}
