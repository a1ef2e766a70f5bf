#include "log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace {

std::tm sampleTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;  // January
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  return t;
}

// The bytes the pieces of the line for `message` hold, in order.
std::string joined(std::string_view message, const std::tm& when) {
  const LogLine line = makeLogLine(message, when);
  std::string bytes;
  for (const struct iovec& piece : logLinePieces(line)) {
    bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  }
  return bytes;
}

}  // namespace

TEST(LogLineTest, TimestampIsIsoDateAndTime) {
  const struct {
    const char* what;
    int year, month, day, hour, minute, second;
    const char* want;
  } cases[] = {
      {"fields of one digit, zero-padded", 2026, 1, 5, 7, 3, 9, "2026-01-05 07:03:09"},
      // A 24-hour clock: midnight, noon and the afternoon tell it from a
      // 12-hour one.
      {"midnight", 2026, 1, 5, 0, 3, 9, "2026-01-05 00:03:09"},
      {"noon", 2026, 1, 5, 12, 3, 9, "2026-01-05 12:03:09"},
      {"afternoon", 2026, 1, 5, 17, 3, 9, "2026-01-05 17:03:09"},
      {"the largest fields, a leap second", 9999, 12, 31, 23, 59, 60, "9999-12-31 23:59:60"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(joined("m", t), std::string(c.want) + " m\n") << c.what;
  }
}

TEST(LogLineTest, PiecesAreStampBlankMessageLineFeed) {
  const std::string message = "  msg\n";
  const LogLine line = makeLogLine(message, sampleTime());
  const auto pieces = logLinePieces(line);
  const auto text = [](const struct iovec& v) {
    return std::string(static_cast<const char*>(v.iov_base), v.iov_len);
  };
  EXPECT_EQ(text(pieces[0]), "2026-01-05 07:03:09");
  EXPECT_EQ(text(pieces[1]), " ");
  EXPECT_EQ(text(pieces[2]), "msg");
  EXPECT_EQ(text(pieces[3]), "\n");
  // The message is not copied: the line points into it.
  EXPECT_EQ(pieces[2].iov_base, message.data() + 2);
}

TEST(LogLineTest, MessageIsTrimmedOfUnicodeWhiteSpace) {
  const struct {
    std::string message;
    std::string want;
  } cases[] = {
      {"- Archivos procesados correctamente.\n", "- Archivos procesados correctamente."},
      {" \t\r\v\f msg \n\n", "msg"},
      {"\xc2\x85\xc2\xa0msg\xe2\x80\x83\xe3\x80\x80", "msg"},  // U+0085 U+00A0 U+2003 U+3000
      {"a\nb\r\nc\n", "a\nb\r\nc"},                            // breaks inside stay
      {"\xa0msg\x85", "\xa0msg\x85"},                          // lone bytes are not spaces
      {"\xe2\x80\x8bmsg", "\xe2\x80\x8bmsg"},                  // U+200B is not white space
      {"", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(c.message, sampleTime()), "2026-01-05 07:03:09 " + c.want + "\n");
  }
  for (const std::string& space : unicodeWhiteSpaceBeyondAscii()) {
    std::string message = space;
    message.append("m").append(space).append("g").append(space).append("\n");
    EXPECT_EQ(joined(message, sampleTime()), "2026-01-05 07:03:09 m" + space + "g\n")
        << testing::PrintToString(space);
  }
}

// The line needs no memory of its own: with no room for a copy of the
// message it still goes out whole. The limit belongs to a child process,
// whose standard output is a file.
TEST(LogLineTest, WrittenWhenNoMemoryIsLeftForTheLine) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  const std::string message(8 << 20, 'm');
  TempDir tmp;
  const std::string out = tmp / "out";
  ChildLimits roomForNoCopy;
  roomForNoCopy.addressSpaceRoom = 1 << 20;
  EXPECT_EQ(runInChild(roomForNoCopy,
                       [&] {
                         const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 2;
                         logInfo(message);
                         return 0;
                       }),
            0);
  const std::string line = readFile(out);
  ASSERT_EQ(line.size(), 20 + message.size() + 1);
  EXPECT_EQ(line[19], ' ');
  EXPECT_TRUE(line.compare(20, message.size(), message) == 0 && line.back() == '\n');
}
