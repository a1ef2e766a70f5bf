#include "log_line.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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
  EXPECT_EQ(joined("m", sampleTime()), "2026-01-05 07:03:09 m\n");
  // A 24-hour clock: midnight, noon and the afternoon tell it from a 12-hour one.
  const struct {
    int hour;
    const char* want;
  } hours[] = {{0, "00"}, {12, "12"}, {13, "13"}, {17, "17"}, {23, "23"}};
  for (const auto& h : hours) {
    std::tm t = sampleTime();
    t.tm_hour = h.hour;
    EXPECT_EQ(joined("m", t), std::string("2026-01-05 ") + h.want + ":03:09 m\n");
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

TEST(LogLineTest, TimestampFields) {
  std::tm late = sampleTime();
  late.tm_year = 9999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 60;  // a leap second
  EXPECT_EQ(joined("m", late), "9999-12-31 23:59:60 m\n");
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
// message it still goes out whole. The limit belongs to a child process.
TEST(LogLineTest, WrittenWhenNoMemoryIsLeftForTheLine) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  const std::string message(8 << 20, 'm');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // Room for what is mapped now and a little more, not for another copy.
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) ::_exit(2);
    std::fclose(statm);
    const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
    struct rlimit limit = {room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    logInfo(message);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(out.size(), 20 + message.size() + 1);
  EXPECT_EQ(out[19], ' ');
  EXPECT_TRUE(out.compare(20, message.size(), message) == 0 && out.back() == '\n');
}
