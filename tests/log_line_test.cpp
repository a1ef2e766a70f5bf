#include "log_line.h"

#include <gtest/gtest.h>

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

}  // namespace

TEST(LogLineTest, TimestampIsIsoDateAndTime) {
  EXPECT_EQ(formatTimestamp(sampleTime()), "2026-01-05 07:03:09");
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
    EXPECT_EQ(formatLogLine(c.message, sampleTime()), "2026-01-05 07:03:09 " + c.want + "\n");
  }
}
