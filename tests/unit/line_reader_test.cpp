#include "line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"
#include "unique_fd.h"

namespace {

struct ReadResult {
  std::vector<std::string> lines;
  std::string error;
};

// Every line of `bytes`, taken `batch` lines at a time and copied only once
// the whole batch is out, so that a line spoilt by a later one shows.
ReadResult readAll(const std::string& bytes, size_t batch = 1) {
  TempDir tmp;
  writeFile(tmp / "in", bytes);
  UniqueFd fd(::open((tmp / "in").c_str(), O_RDONLY));
  LineReader reader(fd.get(), "in");
  ReadResult r;
  std::vector<std::string_view> lines(batch);
  while (size_t n = reader.nextLines(lines.data(), batch)) {
    EXPECT_LE(n, batch);
    r.lines.insert(r.lines.end(), lines.begin(), lines.begin() + static_cast<ptrdiff_t>(n));
  }
  r.error = reader.error().message;
  return r;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LineReaderTest, LineEnds) {
  const struct {
    std::string in;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r", {"a"}},
      {"\r", {""}},
      {"a\r\r\n", {"a\r"}},
      {"\ra\rb\n", {"\ra\rb"}},
      {"a\r\rb", {"a\r\rb"}},
      {std::string("a\0b\n\xff\n", 6), {std::string("a\0b", 3), "\xff"}},
  };
  for (const auto& c : cases) {
    ReadResult r = readAll(c.in);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, c.want) << "input of " << c.in.size() << " bytes";
  }
}

TEST(LineReaderTest, LongestLine) {
  const std::string max(LineReader::kMaxLineLength, 'x');
  const std::string over = max + "x";
  const std::string tooLong = "line too long";
  const struct {
    std::string in;
    size_t goodLines;
    bool fails;
  } cases[] = {
      {max + "\n", 1, false},
      {max, 1, false},
      {max.substr(1) + "\r\n", 1, false},
      // A carriage return before the line feed counts toward the limit, and
      // so does one at the very end of the input.
      {max + "\r\n", 0, true},
      {max + "\r", 0, true},
      {over + "\n", 0, true},
      {over, 0, true},
      {"a\nb\n" + over + "\nc\n", 2, true},
  };
  for (const auto& c : cases) {
    ReadResult r = readAll(c.in);
    EXPECT_EQ(r.lines.size(), c.goodLines) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(r.error, c.fails ? tooLong : "") << "input of " << c.in.size() << " bytes";
  }
}

TEST(LineReaderTest, LinesAcrossReadsMatchASimpleSplit) {
  // Several megabytes of lines of random lengths, some of them near the
  // limit, so lines straddle every read and buffer compaction.
  std::mt19937 rng(7);
  std::string in;
  Lines want;
  while (in.size() < size_t{3} * 1024 * 1024) {
    size_t len = rng() % 8 == 0 ? LineReader::kMaxLineLength - rng() % 3 : rng() % 300;
    std::string line(len, static_cast<char>('a' + rng() % 26));
    want.push_back(line);
    in += line;
    in += rng() % 2 || len == LineReader::kMaxLineLength ? "\n" : "\r\n";
  }
  for (size_t batch : {1, 2, 64}) {
    ReadResult r = readAll(in, batch);
    EXPECT_EQ(r.error, "") << "batches of " << batch;
    EXPECT_TRUE(r.lines == want) << "batches of " << batch;
  }
}

TEST(LineReaderTest, ReadFailureNamesThePath) {
  TempDir tmp;
  UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY));
  LineReader reader(fd.get(), "dir/SUB.TXT");
  std::string_view line;
  EXPECT_EQ(reader.nextLines(&line, 1), 0u);
  EXPECT_EQ(reader.error().message, "read dir/SUB.TXT: Is a directory");
}
