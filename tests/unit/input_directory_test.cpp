#include "input_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_util.h"

namespace {

std::string busy(const std::string& dir) {
  return "lock " + dir + ": another run is working in this directory";
}

TEST(InputDirectoryTest, OpenFailureNamesThePathAsShown) {
  TempDir tmp;
  writeFile(tmp / "file", "");
  InputDirectory d;
  EXPECT_EQ(d.open(tmp / "missing", "shown/A.TXT").message,
            "open shown/A.TXT: No such file or directory");
  EXPECT_EQ(d.open(tmp / "file", "shown/A.TXT").message, "open shown/A.TXT: Not a directory");
  EXPECT_EQ(d.fd(), -1);
  EXPECT_FALSE(d.holds(tmp / "file"));
}

// The lock belongs to one handle: another handle on the same directory, as
// another run would have, is refused until the first lets go, whether it
// closes or moves on to another directory.
TEST(InputDirectoryTest, OneHolderAtATime) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "one").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "two").c_str(), 0755), 0);
  InputDirectory first, second;
  ASSERT_EQ(first.open(tmp / "one", "x").message, "");
  ASSERT_EQ(first.lock().message, "");
  EXPECT_TRUE(first.holds(tmp / "one"));
  EXPECT_FALSE(first.holds(tmp / "two"));

  ASSERT_EQ(second.open(tmp / "one", "x").message, "");
  EXPECT_EQ(second.lock().message, busy(tmp / "one"));
  EXPECT_FALSE(second.holds(tmp / "one"));
  EXPECT_EQ(second.fd(), -1);

  ASSERT_EQ(first.open(tmp / "two", "x").message, "");
  ASSERT_EQ(first.lock().message, "");
  ASSERT_EQ(second.open(tmp / "one", "x").message, "");
  EXPECT_EQ(second.lock().message, "");
  ASSERT_EQ(second.open(tmp / "two", "x").message, "");
  EXPECT_EQ(second.lock().message, busy(tmp / "two"));

  first.close();
  EXPECT_EQ(first.fd(), -1);
  ASSERT_EQ(second.open(tmp / "two", "x").message, "");
  EXPECT_EQ(second.lock().message, "");
}

}  // namespace
